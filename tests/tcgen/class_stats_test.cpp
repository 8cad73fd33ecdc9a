// Class statistics: `tc -s class show` read into records, given back to the
// rules whose classes the generator numbered. testdata/class_stats_br0.txt was
// recorded from a kernel after saving three rules on br0 (udp 5001; disabled;
// udp 5002 at 1600 Kbit/s) and sending traffic to 5001, 5002 and 6000.
#include <sstream>

#include <gtest/gtest.h>

#include "golden_cases.h"
#include "tcgen.h"
#include "tcstats.h"

namespace {

using tcstats::ClassStats;
using tctest::kUdp;

const std::string recorded = tctest::TestData("class_stats_br0.txt");

std::string Show(const ClassStats& c) {
  std::ostringstream os;
  os << std::hex << (c.handle >> 16) << ":" << (c.handle & 0xffff) << std::dec << " " << c.bytes
     << "B " << c.packets << "p d" << c.drops << " o" << c.overlimits << " " << c.rateBits
     << "bit/s " << c.ratePackets << "pps";
  return os.str();
}

TEST(ParseClassStats, ReadsEachClassWithItsCounters) {
  const std::string sent = " Sent 10 bytes 2 pkt (dropped 3, overlimits 4 requeues 0) \n";
  const struct {
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {recorded,
       {"1:11 464324B 322p d9420 o311 697928bit/s 60pps",
        "1:1 2835924B 10122p d0 o0 4351000bit/s 1947pps",
        "1:10 1675800B 4900p d0 o0 2581000bit/s 943pps",
        "1:2 695800B 4900p d0 o0 1071000bit/s 943pps"}},
      // No estimator: no rate line. Handles with a zero part left out.
      {"class htb :f root\n" + sent + "class htb a: root\n" + sent,
       {"0:f 10B 2p d3 o4 0bit/s 0pps", "a:0 10B 2p d3 o4 0bit/s 0pps"}},
      {"class htb 1:2 root\n" + sent + " rate 1Gbit 1Kpps backlog 0b\n",
       {"1:2 10B 2p d3 o4 1000000000bit/s 1000pps"}},
      // An estimate that cannot be read counts as none.
      {"class htb 1:2 root\n" + sent + " rate 8Qbit 5pps\n", {"1:2 10B 2p d3 o4 0bit/s 0pps"}},
      {"class htb 1:2 root\n" + sent + " rate Kbit 5pps\n", {"1:2 10B 2p d3 o4 0bit/s 0pps"}},
      {"class htb 1:2 root\n" + sent + " rate 99999999999999999999Tbit 5pps\n",
       {"1:2 10B 2p d3 o4 0bit/s 0pps"}},
      // The first line's configured rate is not an estimate.
      {"class htb 1:2 root rate 8Mbit ceil 8Mbit\n" + sent, {"1:2 10B 2p d3 o4 0bit/s 0pps"}},
      // Left out: no Sent line, unreadable counters or handle, a counter over 2^64-1.
      {"class htb 1:2 root\n\nclass htb 1:3 root\n" + sent, {"1:3 10B 2p d3 o4 0bit/s 0pps"}},
      {"class htb 1:2 root\n Sent x bytes 2 pkt\n", {}},
      {"class htb 1:2 root\n Sent 10 bytes\n", {}},
      {"class htb 1:2 root\n Sent 18446744073709551616 bytes 1 pkt\n", {}},
      {"class htb 1:2 root\n Sent 18446744073709551615 bytes 1 pkt\n",
       {"1:2 18446744073709551615B 1p d0 o0 0bit/s 0pps"}},
      {"class htb 1:10000 root\n" + sent, {}},
      {"class htb 1 root\n" + sent, {}},
      {"class htb\n" + sent, {}},
      // A Sent line that is not indented belongs to no class.
      {"class htb 1:2 root\nSent 10 bytes 2 pkt\n", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> shown;
    for (const ClassStats& s : tcstats::ParseClassStats(c.text)) shown.push_back(Show(s));
    EXPECT_EQ(shown, c.expected) << c.text;
  }
}

TEST(MapClassStats, GivesEachClassToItsRule) {
  // The recorded rule set: the disabled second rule has no class, so the
  // third rule's class is 1:11.
  tctest::RuleSet set("br0", 12500,
                      {{1, "all", "SELF:5001:dest", kUdp, 100, 1000, 0},
                       {0, "all", "SELF:5003:dest", kUdp, 50, 0, 0},
                       {1, "all", "SELF:5002:dest", kUdp, 100, 200, 0}});
  const std::string other = "class htb 1:2 root\n Sent 5 bytes 1 pkt\n";
  const struct {
    std::string text;
    std::vector<std::string> expected;  // "<rule index or other>: <class figures>"
  } cases[] = {
      {recorded,
       {"other: 1:2 695800B 4900p d0 o0 1071000bit/s 943pps",
        "0: 1:10 1675800B 4900p d0 o0 2581000bit/s 943pps",
        "2: 1:11 464324B 322p d9420 o311 697928bit/s 60pps"}},
      {other + "class htb 1:11 root\n Sent 7 bytes 1 pkt\n",
       {"other: 1:2 5B 1p d0 o0 0bit/s 0pps", "2: 1:11 7B 1p d0 o0 0bit/s 0pps"}},
      {"class htb 2:2 root\n Sent 5 bytes 1 pkt\n", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const tcgen::RuleTraffic& t :
         tcgen::MapClassStats(set.dev(), tcstats::ParseClassStats(c.text))) {
      const bool isOther = t.index == tcgen::RuleTraffic::kOtherTraffic;
      got.push_back((isOther ? "other" : std::to_string(t.index)) + ": " + Show(t.stats));
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

}  // namespace
