// The host's own endpoints on a demo appliance root (plan mode): interfaces,
// bounds, router mode, traffic and trial saves as the rule editor page sees them.
#include <stdlib.h>

#include <sstream>

#include "host_api.h"
#include "host_test_util.h"
#include "orvi_fw_tc.h"
#include "trial.h"

namespace {

using tcapi::HostRequest;

// "<status> <data of a success, or error code>"
std::string Summary(const tcapi::HostAnswer& a) {
  const Json::Value& shown = a.body["success"].asBool() ? a.body["data"] : a.body["error"]["code"];
  return std::to_string(a.status) + " " + tcapi::CompactJson(shown);
}

TEST(HostApi, AnswersEachEndpoint) {
  std::string error;
  std::unique_ptr<tcapi::Module> module = tcapi::Module::Load(hosttest::TestModule(), &error);
  ASSERT_TRUE(module) << error;
  const tcapi::HostApi api(*module);
  const std::string plan =
      R"("live":false,"other":null,"reason":"plan mode: rules are planned in run/tc, not applied to the kernel","rules":[])";
  const std::string router =
      "support_net_topology=yes\nnet_topology=router\n"
      "wan_interface=wan0\ntc_bandwidth_wan0=5000\n";
  const std::string bridge = "support_net_topology=yes\nnet_topology=bridge\n";
  const struct {
    const char* request;  // method, name, then the query's key=value pairs
    std::string keys;     // the key file
    std::string expected;
    std::vector<std::string> stored = {};  // adapters with a (rule-less) rule file
  } cases[] = {
      // clang-format off
      {"GET mode", router, R"(200 {"directions":[{"bound_kbps":5000,"devices":["wan0"],"direction":"upload"},)" R"({"bound_kbps":1250000,"devices":["br0","br1"],"direction":"download"}],"router":true})"},
      {"GET mode", bridge, R"(200 {"directions":[],"router":false})"},
      {"GET stats adapter=eth0", router, R"(200 {"devices":["eth0"],)" + plan + "}"},
      {"GET stats direction=download", router, R"(200 {"devices":["br0","br1"],)" + plan + "}"},
      {"GET stats direction=upload", bridge, "409 null"},
      {"GET stats adapter=eth9", router, "404 null"},
      {"GET stats adapter=eth0 direction=upload", router, "400 null"},
      {"GET status", router, R"(200 {"check_interval_s":null,"devices":[],"kernel":false,"trial":null})"},
      // Two adapters whose rules go to one device.
      {"GET status", router, R"(200 {"check_interval_s":null,"devices":[{"adapters":["upload","wan0"],"device":"wan0",)" R"("reason":"plan mode: rules are planned in run/tc, not applied to the kernel",)" R"("state":"not_applied"}],"kernel":false,"trial":null})", {"upload", "wan0"}},
      // An override wins over the link speed; no speed counts as 10 Gbit/s.
      {"GET interfaces", "tc_bandwidth_eth1=700\n", R"(200 {"interfaces":[{"bound_kbps":1250000,"bridge":true,"id":"br0","speed_mbps":-1,"up":true},)" R"({"bound_kbps":1250000,"bridge":true,"id":"br1","speed_mbps":-1,"up":true},)" R"({"bound_kbps":125000,"bridge":false,"id":"eth0","speed_mbps":1000,"up":true},)" R"({"bound_kbps":700,"bridge":false,"id":"eth1","speed_mbps":1000,"up":true},)" R"({"bound_kbps":1250000,"bridge":true,"id":"gbr","speed_mbps":-1,"up":true},)" R"({"bound_kbps":125000,"bridge":false,"id":"wan0","speed_mbps":1000,"up":true}]})"},
      {"POST reapply", router, "400 null"},
      {"POST trial", router, "503 null"},  // not offered without serve's trials
      // clang-format on
  };
  for (const auto& c : cases) {
    tcsupport::TempDir root = tcsupport::MakeDemoRoot();
    tcsupport::WriteFile(root.Join("etc/orviinfo.conf"), c.keys);
    setenv("ORVI_ROOT", root.path().c_str(), 1);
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
  tcapi::TrialSaves unkept(*module, root.Join("none/sub/trial.json"));
  trials.Start();
  unkept.Start();
  const std::string rule =
      R"({"enabled":true,"protocol":"tcp","minrate":10,"maxrate":20,"port_type":"ALL"})";
  const std::string eth0 = R"("params":{"adapter":"eth0","rules":[)" + rule + "]}";
  const std::string pending = R"(200 {"trial":{"api":"ORVI.Core.Network.TrafficControl.Rules",)"
                              R"("remaining_s":60,"target":"eth0","timeout_s":60}})";
  const struct {
    const char* name;
    std::string body;
    std::string answer;                  // "<status> <data or error code>"
    tcapi::TrialSaves* saves = nullptr;  // the kept ones when null
  } cases[] = {
      // clang-format off
      {"trial", R"({"api":"Filters",)" + eth0 + "}", "400 null"},
      {"trial", R"({"api":"Rules"})", "400 null"},
      {"trial", R"({"api":"Rules",)" + eth0 + R"(,"timeout":0})", "400 null"},
      {"trial", R"({"api":"Rules",)" + eth0 + R"(,"timeout":3601})", "400 null"},
      {"trial", R"({"api":"Rules",)" + eth0 + R"(,"timeout":"60"})", "400 null"},
      {"trial", R"({"api":"Rules","params":{"adapter":"eth9","rules":[]}})", "200 4311"},
      {"trial", R"({"api":"RouterRules","params":{"direction":"sideways","rules":[]}})", "200 1200"},
      {"trial", R"({"api":"Rules",)" + eth0 + "}", "500 null", &unkept},
      {"trial/confirm", "{}", "409 null"},
      {"trial", R"({"api":"Rules",)" + eth0 + "}", pending},
      {"trial", R"({"api":"RouterRules","params":{"direction":"upload","rules":[]}})", "409 null"},
      {"trial/undo", "{}", "200 null"},
      {"trial/undo", "{}", "409 null"},
      {"trial", R"({"api":"Rules",)" + eth0 + "}", pending},
      {"trial/confirm", "{}", "200 null"},
      // clang-format on
  };
  testing::internal::CaptureStderr();
  std::string unkeptWhy;
  for (const auto& c : cases) {
    const tcapi::HostApi api(*module, tcapi::HostServices{nullptr, c.saves ? c.saves : &trials});
    Json::Value body;
    EXPECT_TRUE(tcsupport::ParseJson(c.body, &body)) << c.body;
    const tcapi::HostAnswer a = api.Handle(HostRequest{"POST", c.name, {}, body});
    EXPECT_EQ(Summary(a), c.answer) << c.name << " " << c.body;
    if (c.saves) unkeptWhy = a.body["error"]["message"].asString();
  }
  const std::string log = testing::internal::GetCapturedStderr();
  // Where the trial could not be kept is named, and nothing was saved then.
  EXPECT_THAT(unkeptWhy, ::testing::EndsWith("none/sub: No such file or directory"));
  // The undo put eth0's empty list back; the confirmed trial's rule stays.
  EXPECT_THAT(log,
              ::testing::HasSubstr("the rules of eth0 from before the trial are back (0 rules)"));
  const tcsupport::RunResult load = tcsupport::RunTcapi(
      {"call", hosttest::RulesApi(), "load", R"({"adapter":"eth0"})"}, root.path());
  EXPECT_EQ(load.json["data"]["total"], 1) << load.out;
  EXPECT_TRUE(tcapi::TrialSaves::Pending(root.Join("etc/tcapi/trial.json")).isNull());
  unsetenv("ORVI_ROOT");
}

}  // namespace
