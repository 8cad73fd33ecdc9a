// The helpers other integration tests judge the product by: a fault here
// would show up as a hang or a misleading result somewhere else.
#include <gtest/gtest.h>
#include <signal.h>

#include "tc_support.h"

namespace {

TEST(Support, RunReportsStatusOutputsAndEnvironmentAndStopsAHang) {
  const tcsupport::RunResult r =
      tcsupport::Run({"/bin/sh", "-c", "cat; echo \"$A\"; echo \"$HOME-x\" >&2; exit 3"},
                     {{"A", "a b"}, {"HOME", "h"}}, "in\n");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "in\na b\n");
  EXPECT_EQ(r.err, "h-x\n");
  const tcsupport::RunResult slow =
      tcsupport::Run({"/bin/sleep", "30"}, {}, "", std::chrono::milliseconds(100));
  EXPECT_TRUE(slow.timedOut);
  EXPECT_EQ(slow.termSignal, SIGKILL);
  EXPECT_EQ(slow.exitCode, -1);
  EXPECT_THROW(tcsupport::Run({"/nonexistent/program"}), std::runtime_error);
}

// Output is valid only when it holds exactly one JSON value.
TEST(Support, ParseJsonTable) {
  const std::pair<const char*, bool> cases[] = {
      {"{\"a\":1}\n", true}, {"[]", true},     {"", false},
      {"  \n", false},       {"{} {}", false}, {"{\"a\":1,\"a\":2}", false}};
  for (const auto& c : cases) {
    Json::Value v;
    EXPECT_EQ(tcsupport::ParseJson(c.first, &v), c.second) << c.first;
    EXPECT_EQ(v.isNull(), !c.second) << c.first;
  }
}

}  // namespace
