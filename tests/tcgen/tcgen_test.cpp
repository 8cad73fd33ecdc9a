// The tc batch generator: whole batches against golden files, the refusals
// of Check with their error codes, port range blocks, and plan-mode writes.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "golden_cases.h"
#include "olibc.h"
#include "tcgen.h"
#include "tcgen_detail.h"
#include "tmp_root.h"

namespace {

using tctest::kAll;
using tctest::kTcp;
using tctest::kUdp;
using tctest::RuleDef;
using tctest::RuleSet;

const int kSrc = ORVI_TC_ERR_SOURCE;
const int kPorts = ORVI_TC_ERR_PORTS;
const int kInval = 0x0016;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Golden : public ::testing::TestWithParam<tctest::GoldenCase> {};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST_P(Golden, BatchMatchesFile) {
  const tctest::GoldenCase& c = GetParam();
  RuleSet set("br0", 125000, c.rules);
  ASSERT_EQ(tcgen::Check(set.dev()), 0) << c.name;
  const std::string expected = ReadText(tctest::GoldenPath(TC_SOURCE_DIR, c.name));
  ASSERT_FALSE(expected.empty()) << "missing golden file for " << c.name;
  EXPECT_EQ(tcgen::Generate(set.dev()), expected) << c.name;
  // What Check counts against the limit is what the batch holds.
  size_t counted = 0;
  for (const TcRule* r : set.dev().rules) {
    std::vector<tcgen::detail::Match> matches;
    std::string why;
    if (r->enabled == 0 || tcgen::detail::ExpandRule(*r, &matches, &why) != 0) continue;
    counted += tcgen::detail::U32Classifier().FilterCount(matches);
  }
  EXPECT_EQ(counted, Count(expected, "filter add")) << c.name;
}

INSTANTIATE_TEST_SUITE_P(RuleShapes, Golden, ::testing::ValuesIn(tctest::GoldenCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Generate, RefusesToEmitForUnusableDevice) {
  RuleSet set("-x", 125000, {{1, "all", "ALL", kTcp, 1, 0, 1}});
  EXPECT_EQ(tcgen::Generate(set.dev()), "");
}

TEST(Generate, HugeBoundsStayWithinTcLimits) {
  // A bogus bandwidth override must not produce numbers tc cannot parse.
  RuleSet set("eth0", 5000000000000LL, {{1, "all", "ALL", kTcp, 1, 0, 1}});
  ASSERT_EQ(tcgen::Check(set.dev()), 0);
  std::istringstream lines(tcgen::Generate(set.dev()));
  std::string line;
  int classes = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("class add", 0) != 0) continue;
    ++classes;
    EXPECT_NE(line.find("ceil 1000000000kbps"), std::string::npos) << line;
    std::istringstream words(line);
    std::string w;
    while (words >> w) {
      if (w == "burst" || w == "cburst") {
        long long v = 0;
        words >> v;
        EXPECT_LE(v, 0xffffffffLL) << line;
      }
    }
  }
  EXPECT_EQ(classes, 3);
}

// What the generator could not turn into a batch is refused with the code of
// the field at fault; a disabled rule generates nothing and is not examined.
TEST(Check, RefusesWithTheFieldsCode) {
  struct Case {
    std::string device;
    long long upper;
    RuleDef rule;
    int code;
  };
  auto rule = [](const std::string& source, const char* ports, int protocol = kTcp, int minrate = 1,
                 int maxrate = 0) {
    return RuleDef{1, source, ports, protocol, minrate, maxrate, 1};
  };
  std::vector<Case> cases = {
      {"br0", 125000, rule("all", "SYS:ssh", kUdp), ORVI_TC_ERR_PORTS},  // a TCP-only service
      {"br0", 125000, rule("all", "ALL", 4), ORVI_TC_ERR_FORMAT},
      {"br0", 125000, rule("all", "ALL", kTcp, 0), ORVI_TC_ERR_RATE},
      {"br0", 125000, rule("all", "ALL", kTcp, 500, 400), ORVI_TC_ERR_RATE},
      {"br0", 0, rule("all", "ALL"), kInval},
  };
  const std::string sources[] = {"10.0.0.300",
                                 "::g",
                                 "10.0.0.0/33",
                                 "2001:db8::/129",
                                 "10.0.0.0/",
                                 "10.0.0.0/+8",
                                 "all ",
                                 "10.0.0.1\n",
                                 std::string(127, 'a'),
                                 "",
                                 "aa:bb:cc:dd:ee",
                                 "aa:bb-cc:dd:ee:ff"};
  for (const std::string& s : sources) cases.push_back({"br0", 125000, rule(s, "ALL"), kSrc});
  for (const char* ports :
       {"SYS:nosuch:src", "SYS:ssh,,http", "SELF:80,,443:dest", "SELF:65536:dest", "SELF:80a:dest",
        "SELF:2000-1000:dest", "SELF:80,1000-2000", "SELF:1000-", "SELF:80:", "TCP:80:src",
        static_cast<const char*>(nullptr)})
    cases.push_back({"br0", 125000, rule("all", ports), kPorts});
  for (const char* dev : {"-help", "", "abcdefghijklmnop", "br 0", "eth0/1", "..", "eth#0"})
    cases.push_back({dev, 125000, rule("all", "ALL"), kInval});
  for (const Case& c : cases) {
    const std::string what = c.device + " " + c.rule.source + " " +
                             (c.rule.ports ? c.rule.ports : "(null)") + " " +
                             std::to_string(c.rule.protocol);
    RuleSet set(c.device, c.upper, {c.rule});
    OLIBCErrSetEx(0, "", 0);
    EXPECT_LT(tcgen::Check(set.dev()), 0) << what;
    EXPECT_EQ(OLIBCErrGet(), c.code) << what;
    RuleSet disabled("br0", 125000, {c.rule});
    disabled.Last().enabled = 0;
    if (c.device == "br0" && c.upper > 0) {
      EXPECT_EQ(tcgen::Check(disabled.dev()), 0) << what;
    }
  }
  RuleSet set("br0", 125000, {rule("all", "ALL")});
  std::memset(set.Last().source, '1', sizeof set.Last().source);  // no terminator
  EXPECT_LT(tcgen::Check(set.dev()), 0);
  EXPECT_EQ(OLIBCErrGet(), ORVI_TC_ERR_SOURCE);
}
// The longest port list a save can hold: 1023 characters of distinct ports.
std::string LongestPortList() {
  std::string list;
  for (int port = 0;; ++port) {
    std::string item = (port ? "," : "") + std::to_string(port);
    if (list.size() + item.size() > 1023) return list;
    list += item;
  }
}

TEST(Check, LimitsLieFarAboveWhatSavesProduce) {
  const std::string longest = "SELF:" + LongestPortList() + ":dest";
  struct {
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
    RuleSet set("br0", 125000, {});
    for (size_t i = 0; i < c.rules; ++i) set.Add({1, "all", c.ports, kAll, 1, 0, 1});
    OLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(tcgen::Check(set.dev()) == 0, c.ok) << c.rules << " x " << c.ports;
    EXPECT_EQ(OLIBCErrGet(), c.ok ? 0 : ORVI_TC_ERR_TOOMANY) << c.rules << " x " << c.ports;
  }
}

TEST(Check, MacSourcesNeedAnEthernetDevice) {
  TmpRoot root;
  root.Write("sys/class/net/ppp0/type", "512\n");
  root.Write("sys/class/net/eth0/type", "1\n");
  RuleSet ppp("ppp0", 125000, {{1, "aa:bb:cc:dd:ee:ff", "ALL", kTcp, 1, 0, 1}});
  EXPECT_LT(tcgen::Check(ppp.dev()), 0);
  EXPECT_EQ(OLIBCErrGet(), ORVI_TC_ERR_SOURCE);
  RuleSet eth("eth0", 125000, {{1, "aa:bb:cc:dd:ee:ff", "ALL", kTcp, 1, 0, 1}});
  EXPECT_EQ(tcgen::Check(eth.dev()), 0);
  RuleSet pppIp("ppp0", 125000, {{1, "10.0.0.1", "ALL", kTcp, 1, 0, 1}});
  EXPECT_EQ(tcgen::Check(pppIp.dev()), 0);
}

// Every port of 0..limit is inside exactly the blocks it should be: one when
// lo <= p <= hi, none otherwise; blocks are aligned.
void ExpectExactCover(uint32_t lo, uint32_t hi, uint32_t from, uint32_t to) {
  const auto blocks = tcgen::detail::SplitPortRange(lo, hi);
  for (const auto& b : blocks) {
    ASSERT_EQ(b.value & static_cast<uint16_t>(~b.mask), 0) << lo << "-" << hi;
  }
  for (uint32_t p = from; p <= to; ++p) {
    int hits = 0;
    for (const auto& b : blocks) hits += (p & b.mask) == b.value;
    ASSERT_EQ(hits, (p >= lo && p <= hi) ? 1 : 0) << "port " << p << " in " << lo << "-" << hi;
  }
}

TEST(SplitPortRange, CoversRangesExactly) {
  for (uint32_t lo = 0; lo <= 70; ++lo) {
    for (uint32_t hi = lo; hi <= 70; ++hi) ExpectExactCover(lo, hi, 0, 140);
  }
  for (uint32_t lo = 65470; lo <= 65535; ++lo) {
    for (uint32_t hi = lo; hi <= 65535; ++hi) ExpectExactCover(lo, hi, 65400, 65535);
  }
}

TEST(SplitPortRange, UsesFewestBlocks) {
  struct {
    uint32_t lo, hi;
    size_t blocks;
  } cases[] = {{0, 65535, 1}, {1, 65534, 30}, {1024, 2047, 1}, {1000, 2000, 8}, {80, 80, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(tcgen::detail::SplitPortRange(c.lo, c.hi).size(), c.blocks) << c.lo << "-" << c.hi;
  }
  EXPECT_TRUE(tcgen::detail::SplitPortRange(5, 4).empty());
  EXPECT_TRUE(tcgen::detail::SplitPortRange(0, 65536).empty());
}

// A stored prefix with host bits set matches the whole network.
TEST(ParseSource, ClearsHostBits) {
  char field[128] = "10.1.2.3/12";
  tcgen::detail::Source s;
  ASSERT_TRUE(tcgen::detail::ParseSource(field, sizeof field, &s));
  EXPECT_EQ(s.prefixLen, 12);
  EXPECT_EQ(s.addr[0], 10);
  EXPECT_EQ(s.addr[1], 0);
  EXPECT_EQ(s.addr[2], 0);
}

TEST(ApplyPlan, WritesTheBatchAndNothingElse) {
  TmpRoot root;
  ASSERT_EQ(tcgen::Apply("br0", "first\n", tcgen::ApplyMode::kPlan), 0);
  ASSERT_EQ(tcgen::Apply("br0", "second\n", tcgen::ApplyMode::kPlan), 0);
  EXPECT_EQ(ReadText(root.Path("run/tc/br0.tc")), "second\n");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root.Path("run/tc"))) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"br0.tc"});  // no temporary or lock files left
}

TEST(ApplyPlan, RefusesBadDeviceNamesAndEmptyBatchesBeforeTouchingFiles) {
  TmpRoot root;
  for (const char* dev : {"../x", "", "-f", "a b"}) {
    OLIBCErrSetEx(0, "", 0);
    EXPECT_LT(tcgen::Apply(dev, "x\n", tcgen::ApplyMode::kPlan), 0) << dev;
    EXPECT_EQ(OLIBCErrGet(), kInval) << dev;
  }
  EXPECT_FALSE(std::filesystem::exists(root.Path("run")));
  EXPECT_LT(tcgen::Apply("br0", "", tcgen::ApplyMode::kPlan), 0);
  EXPECT_FALSE(std::filesystem::exists(root.Path("run")));
}

TEST(ApplyPlan, ReportsAnUnwritableRoot) {
  TmpRoot root;
  root.Write("run", "a file where the directory should be");
  OLIBCErrSetEx(0, "", 0);
  EXPECT_LT(tcgen::Apply("br0", "x\n", tcgen::ApplyMode::kPlan), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_IO);
}

}  // namespace
