// The host's own endpoints on a demo appliance root (plan mode): what the
// rule editor page is told about interfaces, bounds, router mode and traffic.
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "host_api.h"
#include "host_test_util.h"
#include "orvi_fw_tc.h"
#include "trial.h"

namespace {

using tcapi::HostRequest;

std::string Summary(const tcapi::HostAnswer& a) {
  std::string s = std::to_string(a.status);
  if (a.body["success"].asBool()) s += " " + tcapi::CompactJson(a.body["data"]);
  if (!a.allow.empty()) s += " Allow: " + a.allow;
  return s;
}

TEST(HostApi, AnswersEachEndpoint) {
  std::string error;
  std::unique_ptr<tcapi::Module> module = tcapi::Module::Load(hosttest::TestModule(), &error);
  ASSERT_TRUE(module) << error;
  const tcapi::HostApi api(*module);
  const std::string plan =
      R"("live":false,"other":null,"reason":"plan mode: rules are planned in run/tc, not applied to the kernel","rules":[])";
  const struct {
    const char* request;  // method, name, then the query's key=value pairs
    bool router;
    std::string expected;                  // status, then the compact data of a success
    std::vector<std::string> stored = {};  // adapters with a (rule-less) rule file
  } cases[] = {
      {"GET mode", true,
       R"(200 {"directions":[{"bound_kbps":5000,"devices":["wan0"],"direction":"upload"},)"
       R"({"bound_kbps":1250000,"devices":["br0","br1"],"direction":"download"}],"router":true})"},
      {"GET mode", false, R"(200 {"directions":[],"router":false})"},
      {"GET stats adapter=eth0", true, R"(200 {"devices":["eth0"],)" + plan + "}"},
      {"GET stats direction=download", true, R"(200 {"devices":["br0","br1"],)" + plan + "}"},
      {"GET stats direction=upload", true, R"(200 {"devices":["wan0"],)" + plan + "}"},
      {"GET stats direction=upload", false, "409"},
      {"GET stats adapter=eth9", true, "404"},
      {"GET stats adapter=../etc", true, "404"},
      {"GET stats", true, "400"},
      {"GET stats adapter=eth0 direction=upload", true, "400"},
      {"GET stats direction=sideways", true, "400"},
      {"GET status", true,
       R"(200 {"check_interval_s":null,"devices":[],"kernel":false,"trial":null})"},
      // Two adapters whose rules go to one device.
      {"GET status",
       true,
       R"(200 {"check_interval_s":null,"devices":[{"adapters":["upload","wan0"],"device":"wan0",)"
       R"("reason":"plan mode: rules are planned in run/tc, not applied to the kernel",)"
       R"("state":"not_applied"}],"kernel":false,"trial":null})",
       {"upload", "wan0"}},
      {"POST reapply", true, "400"},
      {"POST trial", true, "503"},  // not offered without serve's trials
      {"POST mode", true, "405 Allow: GET, HEAD"},
      {"GET reapply", true, "405 Allow: POST"},
      {"GET modes", true, "404"},
  };
  for (const auto& c : cases) {
    tcsupport::TempDir root = tcsupport::MakeDemoRoot();
    tcsupport::WriteFile(root.Join("etc/orviinfo.conf"),
                         c.router ? "support_net_topology=yes\nnet_topology=router\n"
                                    "wan_interface=wan0\ntc_bandwidth_wan0=5000\n"
                                  : "support_net_topology=yes\nnet_topology=bridge\n");
    setenv("ORVI_ROOT", root.path().c_str(), 1);
    if (!c.stored.empty()) std::filesystem::create_directories(root.Join("etc/tc"));
    for (const std::string& adapter : c.stored) {
      TcRuleFile* file = ORVIFwTcRuleOpen("/etc/tc", adapter.c_str());
      ASSERT_NE(file, nullptr) << adapter;
      ASSERT_EQ(ORVIFwTcRuleClose("/etc/tc", file, adapter.c_str()), 0);
    }
    HostRequest request;
    std::istringstream in(c.request);
    in >> request.method >> request.name;
    for (std::string pair; in >> pair;)
      request.query[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
    EXPECT_EQ(Summary(api.Handle(request)), c.expected) << c.request;
  }
  unsetenv("ORVI_ROOT");
}

TEST(HostApi, InterfacesCarryTheBoundOfTheRuleStore) {
  std::string error;
  std::unique_ptr<tcapi::Module> module = tcapi::Module::Load(hosttest::TestModule(), &error);
  ASSERT_TRUE(module) << error;
  tcsupport::TempDir root = tcsupport::MakeDemoRoot();
  // An override wins over the link speed; no speed counts as 10 Gbit/s.
  tcsupport::WriteFile(root.Join("etc/orviinfo.conf"), "tc_bandwidth_eth1=700\n");
  setenv("ORVI_ROOT", root.path().c_str(), 1);
  tcapi::HostAnswer a = tcapi::HostApi(*module).Handle(HostRequest{"GET", "interfaces", {}, {}});
  unsetenv("ORVI_ROOT");
  std::string bounds;
  for (const Json::Value& itf : a.body["data"]["interfaces"])
    bounds += itf["id"].asString() + "=" + itf["bound_kbps"].asString() + " ";
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(bounds, "br0=1250000 br1=1250000 eth0=125000 eth1=700 gbr=1250000 wan0=125000 ");
}

// Trials on a demo root (plan mode) through the real module: the module
// judges every save, a refused one leaves no trial, one trial at a time.
TEST(HostApi, TrialsSaveThroughTheModuleAndPutTheRulesBack) {
  std::string error;
  std::unique_ptr<tcapi::Module> module =
      tcapi::Module::Load(tcsupport::LibDir() + "/ORVI.Core.Network.TrafficControl.so", &error);
  ASSERT_TRUE(module) << error;
  tcsupport::TempDir root = tcsupport::MakeDemoRoot();
  setenv("ORVI_ROOT", root.path().c_str(), 1);
  tcapi::TrialSaves trials(*module, root.Join("etc/tcapi/trial.json"));
  trials.Start();
  const tcapi::HostApi api(*module, tcapi::HostServices{nullptr, &trials});
  auto post = [&api](const char* name, const std::string& body) {
    Json::Value parsed;
    std::string why;
    EXPECT_TRUE(tcapi::ParseParams(body, &parsed, &why)) << body;
    tcapi::HostAnswer a = api.Handle(HostRequest{"POST", name, {}, parsed});
    return std::to_string(a.status) + " " + tcapi::CompactJson(a.body["data"]) +
           tcapi::CompactJson(a.body["error"]["code"]);
  };
  const std::string rule =
      R"({"enabled":true,"protocol":"tcp","minrate":10,"maxrate":20,"port_type":"ALL"})";
  const std::string eth0 = R"("params":{"adapter":"eth0","rules":[)" + rule + "]}";
  const std::string pending = R"(200 {"trial":{"api":"ORVI.Core.Network.TrafficControl.Rules",)"
                              R"("remaining_s":60,"target":"eth0","timeout_s":60}}null)";
  const struct {
    const char* name;
    std::string body;
    std::string answer;  // status, data, error code
  } cases[] = {
      {"trial", R"({"api":"Filters",)" + eth0 + "}", "400 nullnull"},
      {"trial", R"({"api":"Rules"})", "400 nullnull"},
      {"trial", R"({"api":"Rules",)" + eth0 + R"(,"timeout":0})", "400 nullnull"},
      {"trial", R"({"api":"Rules",)" + eth0 + R"(,"timeout":3601})", "400 nullnull"},
      {"trial", R"({"api":"Rules",)" + eth0 + R"(,"timeout":"60"})", "400 nullnull"},
      {"trial", R"({"api":"Rules","params":{"adapter":"eth9","rules":[]}})", "200 null4311"},
      {"trial",
       R"({"api":"Rules","params":{"adapter":"eth0","rules":[{"enabled":true,"protocol":"tcp",)"
       R"("minrate":50,"maxrate":20,"port_type":"ALL"}]}})",
       "200 null101"},
      {"trial", R"({"api":"RouterRules","params":{"direction":"sideways","rules":[]}})",
       "200 null1200"},
      {"trial/confirm", "{}", "409 nullnull"},
      {"trial", R"({"api":"Rules",)" + eth0 + "}", pending},
      {"trial", R"({"api":"RouterRules","params":{"direction":"upload","rules":[]}})",
       "409 nullnull"},
      {"trial/undo", "{}", "200 nullnull"},
      {"trial/undo", "{}", "409 nullnull"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(post(c.name, c.body), c.answer) << c.name << " " << c.body;
  }
  // Undone: eth0 has no rules again, and nothing is left pending on disk.
  const tcsupport::RunResult load = tcsupport::RunTcapi(
      {"call", hosttest::RulesApi(), "load", R"({"adapter":"eth0"})"}, root.path());
  EXPECT_EQ(load.out, "{\"data\":{\"rules\":[],\"total\":0},\"success\":true}\n");
  EXPECT_TRUE(tcapi::TrialSaves::Pending(root.Join("etc/tcapi/trial.json")).isNull());
  unsetenv("ORVI_ROOT");
}

}  // namespace
