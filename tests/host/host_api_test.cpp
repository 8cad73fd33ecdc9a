// The host's own endpoints on a demo appliance root (plan mode): what the
// rule editor page is told about interfaces, bounds, router mode and traffic.
#include <stdlib.h>

#include "host_api.h"
#include "host_test_util.h"

namespace {

using tcapi::HostRequest;

struct HostCase {
  const char* method;
  const char* name;
  std::map<std::string, std::string> query;
  bool router;
  std::string expected;  // status, then the compact data of a success
};

std::string Summary(const tcapi::HostAnswer& a) {
  std::string s = std::to_string(a.status);
  if (a.body["success"].asBool()) s += " " + tcapi::CompactJson(a.body["data"]);
  return s;
}

TEST(HostApi, AnswersEachEndpoint) {
  std::string error;
  std::unique_ptr<tcapi::Module> module = tcapi::Module::Load(hosttest::TestModule(), &error);
  ASSERT_TRUE(module) << error;
  const tcapi::HostApi api(*module);
  const std::string plan =
      R"("live":false,"other":null,"reason":"plan mode: rules are planned in run/tc, not applied to the kernel","rules":[])";
  const HostCase cases[] = {
      {"GET",
       "mode",
       {},
       true,
       R"(200 {"directions":[{"bound_kbps":5000,"devices":["wan0"],"direction":"upload"},)"
       R"({"bound_kbps":1250000,"devices":["br0","br1"],"direction":"download"}],"router":true})"},
      {"GET", "mode", {}, false, R"(200 {"directions":[],"router":false})"},
      {"GET", "stats", {{"adapter", "eth0"}}, true, R"(200 {"devices":["eth0"],)" + plan + "}"},
      {"GET",
       "stats",
       {{"direction", "download"}},
       true,
       R"(200 {"devices":["br0","br1"],)" + plan + "}"},
      {"GET", "stats", {{"direction", "upload"}}, true, R"(200 {"devices":["wan0"],)" + plan + "}"},
      {"GET", "stats", {{"direction", "upload"}}, false, "409"},
      {"GET", "stats", {{"adapter", "eth9"}}, true, "404"},
      {"GET", "stats", {{"adapter", "../etc"}}, true, "404"},
      {"GET", "stats", {}, true, "400"},
      {"GET", "stats", {{"adapter", "eth0"}, {"direction", "upload"}}, true, "400"},
      {"GET", "stats", {{"direction", "sideways"}}, true, "400"},
      {"POST", "mode", {}, true, "405"},
      {"GET", "modes", {}, true, "404"},
  };
  for (const HostCase& c : cases) {
    tcsupport::TempDir root = tcsupport::MakeDemoRoot();
    tcsupport::WriteFile(root.Join("etc/orviinfo.conf"),
                         c.router ? "support_net_topology=yes\nnet_topology=router\n"
                                    "wan_interface=wan0\ntc_bandwidth_wan0=5000\n"
                                  : "support_net_topology=yes\nnet_topology=bridge\n");
    setenv("ORVI_ROOT", root.path().c_str(), 1);
    HostRequest request{c.method, c.name, c.query, Json::Value()};
    EXPECT_EQ(Summary(api.Handle(request)), c.expected) << c.method << " " << c.name;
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

}  // namespace
