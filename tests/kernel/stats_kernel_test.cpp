// Live statistics of saved rules: traffic that matches one rule shows up in
// that rule's figures and nobody else's.
#include <stdlib.h>

#include <map>

#include "golden_cases.h"
#include "kernel_fixture.h"
#include "orvi_fw_tc.h"
#include "traffic.h"

namespace kerneltest {
namespace {

using tctest::kUdp;

// position -> bytes, read in the namespace this thread is in (or the one
// ORVI_TC_NETNS names).
std::map<int, uint64_t> BytesByPosition() {
  std::map<int, uint64_t> out;
  ORVIFwTcStats* stats = nullptr;
  if (ORVIFwTcStatsGet("/etc/tc", "br0", &stats) != 0) return out;
  for (int i = 0; stats->live && i < stats->count; ++i)
    out[stats->items[i].position] = stats->items[i].bytes;
  ORVIFwTcStatsFree(stats);
  return out;
}

using Stats = KernelTest;

TEST_F(Stats, TrafficOfRuleTwoCountsForRuleTwoOnly) {
  tctest::RuleSet set("br0", 125000,
                      {{1, "all", "SELF:7001:dest", kUdp, 100, 0, 1},
                       {1, "all", "SELF:7002:dest", kUdp, 100, 0, 1}});
  TcRuleFile* file = ORVIFwTcRuleOpen("/etc/tc", "br0");
  ASSERT_NE(file, nullptr);
  for (const TcRule* rule : set.dev().rules) ASSERT_EQ(ORVIFwTcRuleWrite(file, rule), 0);
  ASSERT_EQ(ORVIFwTcRuleClose("/etc/tc", file, "br0"), 0);
  setenv("ORVI_TC_APPLY", "kernel", 1);

  std::map<int, uint64_t> before;
  {
    InNamespace in(topo().R());
    ASSERT_TRUE(in.ok());
    ASSERT_EQ(ORVIFwTcRuleReload("/etc/tc"), 0);
    before = BytesByPosition();
  }
  std::string error;
  ASSERT_TRUE(SendUdp(topo(), Addr::kL4, 7002, 0, 50, &error)) << error;
  std::map<int, uint64_t> after;
  {
    InNamespace in(topo().R());
    after = BytesByPosition();
  }
  // The same figures from outside, through the namespace's name.
  setenv("ORVI_TC_NETNS", topo().R().c_str(), 1);
  std::map<int, uint64_t> outside = BytesByPosition();
  unsetenv("ORVI_TC_NETNS");
  unsetenv("ORVI_TC_APPLY");

  ASSERT_EQ(before.size(), 3u);  // other traffic, rules 1 and 2
  ASSERT_EQ(after.size(), 3u);
  EXPECT_GE(after[2], before[2] + 50 * 100);  // 50 datagrams of 100 bytes, with headers
  EXPECT_EQ(after[1], before[1]);
  EXPECT_EQ(outside[2], after[2]);
  EXPECT_EQ(outside[1], after[1]);
}

}  // namespace
}  // namespace kerneltest
