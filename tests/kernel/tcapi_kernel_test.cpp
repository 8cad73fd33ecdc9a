// Saves through tcapi in kernel mode, inside the appliance namespace: what
// the web API accepts is what the kernel ends up holding, and what it refuses
// leaves the kernel as it was.
#include <filesystem>

#include "kernel_env.h"
#include "tcgen.h"

namespace kerneltest {
namespace {

using TcapiKernel = KernelTest;

const char kTwoRules[] =
    R"({"adapter":"br0","rules":[)"
    R"({"enabled":true,"protocol":"tcp","minrate":100,"maxrate":1000,"port_type":"SELF",)"
    R"("port_num":"80,443","port_direction":"dest","source":"10.211.2.0/24","ip_direction":"dest"},)"
    R"({"enabled":true,"protocol":"udp","minrate":200,"maxrate":0,"port_type":"ALL"}]})";

TEST_F(TcapiKernel, SavedRulesBecomeTheDevicesClassesAndFilters) {
  const RunResult save = Call(kRules, "save", kTwoRules);
  ASSERT_EQ(save.exitCode, 0) << save.out << save.err;
  const std::string tree = Tree();
  // Parent and default class, one class per rule (100/1000 KB/s, 200 KB/s up to
  // the bound); two ports of the first rule, the second for IPv4 and IPv6.
  const std::pair<const char*, size_t> parts[] = {
      {"class htb", 4},
      {"class htb 1:10 parent 1:1 leaf 10: prio 0 rate 800Kbit ceil 8Mbit", 1},
      {"flowid 1:10", 2},
      {"class htb 1:11 parent 1:1 leaf 11: prio 0 rate 1600Kbit ceil 1Gbit", 1},
      {"flowid 1:11", 2}};
  for (const auto& p : parts) EXPECT_EQ(Count(tree, p.first), p.second) << p.first << "\n" << tree;
}

// The generator's golden batches, one after the other on one device as a
// bare tc reads them: each replaces the tree before it, no line fails and
// tc has nothing to warn about (such as a derived HTB quantum).
TEST_F(TcapiKernel, TheKernelTakesEveryGoldenBatch) {
  for (const auto& golden :
       std::filesystem::directory_iterator(TC_SOURCE_DIR "/tests/tcgen/testdata/golden")) {
    const RunResult r = InR("tc -batch " + golden.path().string());
    EXPECT_EQ(std::to_string(r.exitCode) + r.err, "0") << golden.path();  // status, warnings
  }
}

// A download save over two bridges where tc refuses the second: br1 is
// listed by the appliance but gone from the kernel, as when a bridge is taken
// down during a save. br0, changed first, goes back to its last good batch,
// or to the kernel's default qdisc when it had none, and nothing is stored.
// No rules bring the default qdisc back too.
TEST_F(TcapiKernel, RefusedSavesAndEmptyRuleSetsLeaveAKnownTree) {
  const std::string pristine = Tree();
  const std::string download =
      R"({"direction":"download","rules":[{"enabled":true,"protocol":"tcp","minrate":100,)"
      R"("maxrate":500,"port_type":"SELF","port_num":"22"}]})";
  const struct {
    const char* what;
    bool rulesBefore, refused;
    std::string params, out;
  } cases[] = {
      {"second bridge refused", true, true, download,
       "{\"error\":{\"code\":1201},\"success\":false}\n"},
      {"second bridge refused, first save", false, true, download,
       "{\"error\":{\"code\":1201},\"success\":false}\n"},
      {"no rules", true, false, R"({"adapter":"br0","rules":[]})",
       "{\"data\":null,\"success\":true}\n"},
  };
  for (const auto& c : cases) {
    const tcsupport::TempDir two = MakeRoot({"br0", "br1"});
    auto files = [&two] {
      std::string text;
      for (const char* f :
           {"run/tc/br0.tc", "etc/tc/br0.rules", "run/tc/br1.tc", "etc/tc/br1.rules"})
        text += tcsupport::PathExists(two.Join(f)) ? tcsupport::ReadFile(two.Join(f)) : "-\n";
      return text;
    };
    if (c.rulesBefore) {
      ASSERT_EQ(Call(kRules, "save", kTwoRules, &two).exitCode, 0) << c.what;
    }
    const std::string tree = c.refused && c.rulesBefore ? Tree() : pristine, before = files();
    const RunResult save = Call(c.refused ? kRouterRules : kRules, "save", c.params, &two);
    EXPECT_EQ(save.out, c.out) << c.what << ": " << save.err;
    EXPECT_EQ(Tree(), tree) << c.what;
    EXPECT_EQ(files() == before, c.refused) << c.what << "\n" << files();
  }
}

// tc gives up on the last line of a batch, after it has replaced the
// device's tree: the device goes back to its last good batch.
TEST_F(TcapiKernel, ABatchRefusedHalfwayLeavesTheLastGoodTree) {
  ASSERT_EQ(Call(kRules, "save", kTwoRules).exitCode, 0);
  const std::string tree = Tree(), kept = tcsupport::ReadFile(root().Join("run/tc/br0.tc"));
  const std::string batch = "qdisc del dev br0 root\nqdisc add dev br0 root bogus\n";
  EXPECT_NE(tcgen::Apply("br0", batch, tcgen::ApplyMode::kKernel), 0);
  EXPECT_EQ(Tree(), tree);
  EXPECT_EQ(tcsupport::ReadFile(root().Join("run/tc/br0.tc")), kept);
}

TEST_F(TcapiKernel, TheLargestSaveValidationAcceptsIsApplied) {
  // 100 rules, each with 1023 characters of distinct ports (0 to 282), for
  // TCP and UDP over IPv4 and IPv6.
  std::string ports;
  for (int port = 0;; ++port) {
    const std::string item = (port ? "," : "") + std::to_string(port);
    if (ports.size() + item.size() > 1023) break;
    ports += item;
  }
  std::string rules;
  for (int i = 0; i < 100; ++i) {
    rules += std::string(i ? "," : "") +
             R"({"enabled":true,"protocol":"all","minrate":1,"maxrate":0,"port_type":"SELF",)" +
             R"("port_direction":"dest","port_num":")" + ports + R"("})";
  }
  const RunResult save = Call(kRules, "save", R"({"adapter":"br0","rules":[)" + rules + "]}");
  ASSERT_EQ(save.exitCode, 0) << save.out << save.err;
  EXPECT_EQ(Count(Tc("class show dev br0"), "class htb"), 102u);
  // One table entry per port, shared by both protocols and families, in the
  // IPv4 prio of the first and the last rule (the whole tree prints too long
  // for the output the helper keeps).
  for (const char* prio : {"1", "199"}) {
    EXPECT_EQ(Count(Tc(std::string("filter show dev br0 prio ") + prio), "flowid 1:"), 283u)
        << prio;
  }
}

}  // namespace
}  // namespace kerneltest
