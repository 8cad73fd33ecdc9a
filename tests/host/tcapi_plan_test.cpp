// tcapi plan: the batch that a save's reload planned for an adapter's device
// is the batch that plan prints for the live rules, byte for byte.
#include "host_test_util.h"

namespace {

TEST(TcapiPlan, PrintsWhatTheSavePlannedForEachDevice) {
  tcsupport::TempDir root = tcsupport::MakeDemoRoot();
  const std::string rules =
      R"("rules":[{"enabled":true,"protocol":"tcp","minrate":100,"maxrate":1000,)"
      R"("port_type":"SELF","port_num":"80,443","port_direction":"dest","source":"10.1.0.0/16",)"
      R"("ip_direction":"src"},{"enabled":false,"protocol":"udp","minrate":10,"maxrate":0,)"
      R"("port_type":"ALL"}]})";
  const struct {
    const char* api;
    const char* params;
    const char* adapter;
    const char* device;  // where the reload planned it
  } cases[] = {{hosttest::RulesApi(), R"({"adapter":"eth1",)", "eth1", "eth1"},
               {hosttest::RouterRulesApi(), R"({"direction":"upload",)", "upload", "wan0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adapter);
    tcsupport::RunResult save =
        tcsupport::RunTcapi({"call", c.api, "save", c.params + rules}, root.path());
    ASSERT_EQ(save.exitCode, 0) << save.out << save.err;
    tcsupport::RunResult plan = tcsupport::RunTcapi({"plan", c.adapter}, root.path());
    EXPECT_EQ(plan.exitCode, 0) << plan.err;
    EXPECT_EQ(plan.out, tcsupport::ReadFile(root.Join(std::string("run/tc/") + c.device + ".tc")));
    EXPECT_THAT(plan.out, ::testing::HasSubstr(std::string("dev ") + c.device + " "));
    EXPECT_THAT(plan.out, ::testing::HasSubstr("rate 100kbps ceil 1000kbps"));
    // The disabled rule is stored but shapes nothing.
    EXPECT_THAT(plan.out, ::testing::Not(::testing::HasSubstr("rate 10kbps")));
  }
}

TEST(TcapiPlan, RefusesWhatTheReloadWouldRefuse) {
  tcsupport::TempDir root = tcsupport::MakeDemoRoot();
  hosttest::ExpectOneLineFailure(tcsupport::RunTcapi({"plan"}, root.path()), "ADAPTER");
  for (const char* adapter : {"eth9", "../x"}) {
    tcsupport::RunResult r = tcsupport::RunTcapi({"plan", adapter}, root.path());
    EXPECT_EQ(r.exitCode, 1) << adapter;
    EXPECT_EQ(r.out, "") << adapter;
    EXPECT_THAT(r.err, ::testing::MatchesRegex("tcapi: [^\n]*\n")) << adapter;
  }
}

}  // namespace
