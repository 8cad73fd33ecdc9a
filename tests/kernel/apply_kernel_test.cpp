// Batches applied to R's bridge br0 by this process, read back with tc.
#include <memory>
#include <thread>

#include "golden_cases.h"
#include "kernel_env.h"
#include "olibc.h"
#include "tcgen.h"

namespace kerneltest {
namespace {

using tctest::kTcp;
using tctest::RuleSet;

using ApplyKernel = KernelTest;

// The generator's golden batches, one after the other on one device as a
// bare tc reads them: each replaces the tree before it, no line fails and
// tc has nothing to warn about (such as a derived HTB quantum).
TEST_F(ApplyKernel, TheKernelTakesEveryGoldenBatch) {
  for (const tctest::GoldenCase& c : tctest::GoldenCases()) {
    const RunResult r = Exec(r_, {TcPath(), "-batch", tctest::GoldenPath(TC_SOURCE_DIR, c.name)});
    EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

// A refused batch leaves the device on the last good tree, or on the
// kernel's default qdisc when there was none; no rules bring that back too.
TEST_F(ApplyKernel, RefusedBatchesAndEmptyRuleSetsLeaveAKnownTree) {
  const std::string pristine = Tree(), lastGood = root().Join("run/tc/br0.tc");
  RuleSet good("br0", 125000, {{1, "all", "SYS:https", kTcp, 100, 2000, 1}});
  RuleSet other("br0", 125000, {{1, "all", "SELF:22:dest", kTcp, 100, 500, 1}});
  RuleSet empty("br0", 125000, {});
  // tc gives up in the last line, after it has replaced the device's tree.
  const std::string bad =
      tcgen::Generate(other.dev()) + "class add dev br0 parent 1:1 classid 1:ff htb rate bogus\n";
  ASSERT_EQ(tcgen::Apply("br0", tcgen::Generate(good.dev()), tcgen::ApplyMode::kKernel), 0);
  const std::string goodTree = Tree();
  ASSERT_EQ(Count(goodTree, "class htb"), 3u) << goodTree;
  ASSERT_EQ(Exec(r_, {TcPath(), "qdisc", "del", "dev", "br0", "root"}).exitCode, 0);
  tcsupport::RemoveTree(lastGood);
  const struct {
    const char* what;
    bool treeBefore;
    std::string batch;
    bool ok;
  } cases[] = {
      {"refused first batch", false, bad, false},
      {"no rules, bare device", false, tcgen::Generate(empty.dev()), true},
      {"refused after a tree", true, bad, false},
      {"no rules after a tree", true, tcgen::Generate(empty.dev()), true},
  };
  for (const auto& c : cases) {
    if (c.treeBefore) {
      ASSERT_EQ(tcgen::Apply("br0", tcgen::Generate(good.dev()), tcgen::ApplyMode::kKernel), 0);
    }
    OLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(tcgen::Apply("br0", c.batch, tcgen::ApplyMode::kKernel) == 0, c.ok) << c.what;
    EXPECT_EQ(OLIBCErrGet(), c.ok ? 0 : ORVI_TC_ERR_APPLY) << c.what;
    EXPECT_EQ(Tree(), c.treeBefore && !c.ok ? goodTree : pristine) << c.what;
    const std::string kept = c.ok ? c.batch : c.treeBefore ? tcgen::Generate(good.dev()) : "";
    EXPECT_EQ(tcsupport::PathExists(lastGood) ? tcsupport::ReadFile(lastGood) : "", kept) << c.what;
  }
}

TEST_F(ApplyKernel, ConcurrentAppliesKeepKernelAndLastGoodBatchTogether) {
  // Rule sets of 1..4 rules, applied from four threads at once; afterwards
  // the kernel's tree and the kept batch must come from the same set.
  std::vector<std::unique_ptr<RuleSet>> sets;
  for (int n = 1; n <= 4; ++n) {
    sets.emplace_back(new RuleSet("br0", 125000, {}));
    for (int i = 0; i < n; ++i) {
      const std::string ports = "SELF:" + std::to_string(1000 + i) + ":dest";
      sets.back()->Add({1, "all", ports.c_str(), kTcp, 100, 1000, 1});
    }
  }
  std::vector<int> results(sets.size(), -1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sets.size(); ++i) {
    threads.emplace_back([&, i] {
      const std::string batch = tcgen::Generate(sets[i]->dev());
      for (int round = 0; round < 3 && results[i] != 1; ++round)
        results[i] = tcgen::Apply("br0", batch, tcgen::ApplyMode::kKernel) == 0 ? 0 : 1;
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], 0) << "set " << i;
  const size_t rules = Count(Tree(), "class htb") - 2;
  ASSERT_GE(rules, 1u);
  ASSERT_LE(rules, sets.size());
  EXPECT_EQ(tcsupport::ReadFile(root().Join("run/tc/br0.tc")),
            tcgen::Generate(sets[rules - 1]->dev()));
}

}  // namespace
}  // namespace kerneltest
