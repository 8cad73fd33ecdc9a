// The tc batch generator: whole batches against golden files, Check's
// refusals and limits, port range blocks, and plan-mode writes.
#include <regex>

#include <gtest/gtest.h>

#include "golden_cases.h"
#include "olibc.h"
#include "tcgen_detail.h"
#include "tmp_root.h"

namespace {

using namespace tctest;

RuleDef Rule(const std::string& source, const char* ports, int protocol = kTcp, int minrate = 1,
             int maxrate = 0) {
  return RuleDef{1, source, ports, protocol, minrate, maxrate, 1};
}

TEST(Generate, BatchesMatchTheGoldenFiles) {
  for (const auto& [name, rules] : GoldenCases()) {
    RuleSet set("br0", 125000, rules);
    ASSERT_EQ(tcgen::Check(set.dev()), 0) << name;
    EXPECT_EQ(tcgen::Generate(set.dev()), TestData("golden/" + std::string(name) + ".tc")) << name;
  }
}

// A bogus bandwidth override must not produce numbers tc cannot parse: rates
// are clamped, bursts stay within 32 bits.
TEST(Generate, HugeBoundsStayWithinTcLimits) {
  RuleSet set("eth0", 5000000000000LL, {Rule("all", "ALL")});
  ASSERT_EQ(tcgen::Check(set.dev()), 0);
  const std::string batch = tcgen::Generate(set.dev());
  const std::regex number("(burst|ceil) (\\d+)");
  std::vector<std::string> ceils;
  for (std::sregex_iterator m(batch.begin(), batch.end(), number), end; m != end; ++m) {
    EXPECT_LE(std::stoull((*m)[2]), 0xffffffffULL) << batch;
    if ((*m)[1] == "ceil") ceils.push_back((*m)[2]);
  }
  EXPECT_EQ(ceils, std::vector<std::string>(3, "1000000000")) << batch;
}

// What cannot become a batch is refused with the code of the field at fault;
// a disabled rule is not examined. A device tc cannot name, or one without a
// bound, gets no batch at all. A MAC source needs an Ethernet device (link
// type 1), or one whose root does not say.
TEST(Check, RefusesWithTheFieldsCode) {
  TmpRoot root;
  root.Write("sys/class/net/eth0/type", "1\n");
  root.Write("sys/class/net/ppp0/type", "512\n");
  root.Write("sys/class/net/nul0/type", "0\n");
  struct Case {
    RuleDef rule;
    int code;
    std::string device = "br0";
    long long bound = 125000;
  };
  std::vector<Case> cases = {
      {Rule("all", "SYS:ssh", kUdp), ORVI_TC_ERR_PORTS},  // a TCP-only service
      {Rule("all", "ALL", 4), ORVI_TC_ERR_FORMAT},
      {Rule("all", "ALL", kTcp, 0), ORVI_TC_ERR_RATE},
      {Rule("all", "ALL", kTcp, 500, 400), ORVI_TC_ERR_RATE},
      {Rule("all", "ALL"), OLIBC_ERR_INVAL, "br0", 0},
      {Rule("aa:bb:cc:dd:ee:ff", "ALL"), ORVI_TC_ERR_SOURCE, "ppp0"},
      {Rule("aa:bb:cc:dd:ee:ff", "ALL"), ORVI_TC_ERR_SOURCE, "nul0"},
  };
  for (const std::string& s :
       std::vector<std::string>{"10.0.0.300", "::g", "10.0.0.0/33", "2001:db8::/129", "10.0.0.0/",
                                "10.0.0.0/+8", "all ", "10.0.0.1\n", std::string(127, 'a'),
                                std::string(128, '1'), "", "aa:bb:cc:dd:ee", "aa:bb-cc:dd:ee:ff"})
    cases.push_back({Rule(s, "ALL"), ORVI_TC_ERR_SOURCE});
  for (const char* ports :
       {"SYS:nosuch:src", "SYS:ssh,,http", "SELF:80,,443:dest", "SELF:65536:dest", "SELF:80a:dest",
        "SELF:2000-1000:dest", "SELF:80,1000-2000", "SELF:1000-", "SELF:80:", "TCP:80:src",
        static_cast<const char*>(nullptr)})
    cases.push_back({Rule("all", ports), ORVI_TC_ERR_PORTS});
  for (const char* dev : {"-help", "", "abcdefghijklmnop", "br 0", "eth0/1", "..", "eth#0"})
    cases.push_back({Rule("all", "ALL"), OLIBC_ERR_INVAL, dev});
  for (const auto& c : cases) {
    const std::string what = c.device + " " + c.rule.source + " " +
                             (c.rule.ports ? c.rule.ports : "(null)") + " " +
                             std::to_string(c.rule.protocol);
    RuleSet set(c.device, c.bound, {c.rule});
    OLIBCErrSetEx(0, "", 0);
    EXPECT_LT(tcgen::Check(set.dev()), 0) << what;
    EXPECT_EQ(OLIBCErrGet(), c.code) << what;
    set.Last().enabled = 0;
    EXPECT_EQ(tcgen::Check(set.dev()) == 0, c.code != OLIBC_ERR_INVAL) << what;
    EXPECT_EQ(tcgen::Generate(set.dev()).empty(), c.code == OLIBC_ERR_INVAL) << what;
  }
  for (const auto& [dev, source] : {std::pair{"eth0", "aa:bb:cc:dd:ee:ff"},
                                    {"new0", "aa:bb:cc:dd:ee:ff"},
                                    {"ppp0", "10.0.0.1"}})
    EXPECT_EQ(tcgen::Check(RuleSet(dev, 125000, {Rule(source, "ALL")}).dev()), 0) << dev;
}

TEST(Check, LimitsLieFarAboveWhatSavesProduce) {
  // The longest port list a save can hold: 1023 characters of distinct ports.
  std::string longest = "SELF:0";
  for (int port = 1; longest.size() + std::to_string(port).size() + 1 <= 5 + 1023; ++port)
    longest += "," + std::to_string(port);
  longest += ":dest";
  const struct {
    size_t rules;
    const char* ports;
    bool ok;
  } cases[] = {
      {200, longest.c_str(), true},  // the longest lists of two adapters' saves on one device
      {1000, "ALL", true},
      {1001, "ALL", false},           // rules are numbered into classes, prios and tables
      {400, longest.c_str(), false},  // over 100,000 filters
  };
  for (const auto& c : cases) {
    RuleSet set("br0", 125000, std::vector<RuleDef>(c.rules, Rule("all", c.ports, kAll)));
    OLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(tcgen::Check(set.dev()) == 0, c.ok) << c.rules << " x " << c.ports;
    EXPECT_EQ(OLIBCErrGet(), c.ok ? 0 : ORVI_TC_ERR_TOOMANY) << c.rules << " x " << c.ports;
  }
}

TEST(SplitPortRange, CoversRangesExactlyWithFewestAlignedBlocks) {
  // Every port near each end is inside one block when lo <= p <= hi, else none.
  for (uint32_t base : {0u, 65465u}) {
    for (uint32_t lo = base; lo <= base + 70; ++lo) {
      for (uint32_t hi = lo; hi <= base + 70; ++hi) {
        const auto blocks = tcgen::detail::SplitPortRange(lo, hi);
        for (uint32_t p = base ? base - 70 : 0; p <= std::min(base + 140, 65535u); ++p) {
          int hits = 0;
          for (const auto& b : blocks) {
            ASSERT_EQ(b.value & static_cast<uint16_t>(~b.mask), 0) << lo << "-" << hi;
            hits += (p & b.mask) == b.value;
          }
          ASSERT_EQ(hits, (p >= lo && p <= hi) ? 1 : 0)
              << "port " << p << " in " << lo << "-" << hi;
        }
      }
    }
  }
  const struct {
    uint32_t lo, hi;
    size_t blocks;
  } cases[] = {{0, 65535, 1}, {1, 65534, 30}, {1024, 2047, 1}, {1000, 2000, 8},
               {80, 80, 1},   {5, 4, 0},      {0, 65536, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(tcgen::detail::SplitPortRange(c.lo, c.hi).size(), c.blocks) << c.lo << "-" << c.hi;
  }
}

// Plan mode refuses what it cannot write before touching any file.
TEST(ApplyPlan, RefusesBeforeTouchingAnyFile) {
  TmpRoot root;
  const struct {
    const char* device;
    const char* batch;
    int error;
  } refused[] = {
      {"../x", "x\n", OLIBC_ERR_INVAL}, {"br1", "", OLIBC_ERR_INVAL}, {"br2", "x\n", OLIBC_ERR_IO}};
  for (const auto& c : refused) {
    if (c.error == OLIBC_ERR_IO) root.Write("run", "a file where the directory should be");
    OLIBCErrSetEx(0, "", 0);
    EXPECT_LT(tcgen::Apply(c.device, c.batch, tcgen::ApplyMode::kPlan), 0) << c.device;
    EXPECT_EQ(OLIBCErrGet(), c.error) << c.device;
    EXPECT_EQ(root.Exists("run"), c.error == OLIBC_ERR_IO) << c.device;
  }
}

}  // namespace
