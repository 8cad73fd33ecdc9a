// Real traffic through the appliance namespace: what the applied rules hold
// back, and which class each kind of packet ends up in.
#include <cstdio>
#include <sstream>

#include "golden_cases.h"
#include "kernel_fixture.h"
#include "tcgen.h"
#include "traffic.h"

namespace kerneltest {
namespace {

using tctest::kAll;
using tctest::kTcp;
using tctest::kUdp;
using tctest::RuleSet;

// Packets sent through each class so far, from `tc -s class show`.
std::map<std::string, long long> ClassPackets(Topology& t) {
  std::map<std::string, long long> out;
  std::istringstream lines(t.Tc(t.R(), {"-s", "class", "show", "dev", "br0"}));
  std::string line, current;
  while (std::getline(lines, line)) {
    std::istringstream w(line);
    std::string word;
    w >> word;
    if (word == "class") {
      w >> word >> current;
    } else if (word == "Sent" && !current.empty()) {
      long long bytes = 0, packets = 0;
      std::string unit;
      w >> bytes >> unit >> packets;
      out[current] = packets;
    }
  }
  return out;
}

int Apply(const RuleSet& set, Topology& t) {
  InNamespace in(t.R());
  if (!in.ok() || tcgen::Check(set.dev()) != 0) return -1;
  return tcgen::Apply("br0", tcgen::Generate(set.dev()), tcgen::ApplyMode::kKernel);
}

using Shaping = KernelTest;

// A stream to the rule's port is held near its 1000 KB/s ceiling; one to
// another port is not held at all.
TEST_F(Shaping, OnlyMatchedTrafficIsHeldNearItsCeiling) {
  RuleSet set("br0", 125000, {{1, "all", "SELF:5001:dest", kTcp, 100, 1000, 1}});
  ASSERT_EQ(Apply(set, topo()), 0);
  const struct {
    uint16_t port;
    TcpLimits limits;
    double low, high;
  } cases[] = {{5001, TcpLimits(), 850, 1050}, {5002, {3, 32 << 20, 0}, 3000, 1e9}};
  for (const auto& c : cases) {
    std::string error;
    const double rate = TcpRateKBps(topo(), c.port, c.limits, &error);
    ASSERT_GT(rate, 0) << error;
    std::printf("stream to port %u: %.0f KB/s\n", c.port, rate);
    EXPECT_GE(rate, c.low) << c.port;
    EXPECT_LE(rate, c.high) << c.port;
  }
}

struct Probe {
  const char* dst;
  uint16_t dport, sport;
};
constexpr int kEach = 5;  // datagrams per probe

// Sends kEach datagrams per probe and returns the class counters once
// `lastClass` has seen `lastCount` packets (forwarding is quick; a moment
// is allowed anyway).
std::map<std::string, long long> SendProbes(Topology& t, const std::vector<Probe>& probes,
                                            const std::string& lastClass, long long lastCount) {
  std::string error;
  for (const Probe& p : probes) {
    EXPECT_TRUE(SendUdp(t, p.dst, p.dport, p.sport, kEach, &error)) << error;
  }
  std::map<std::string, long long> pkts;
  for (int i = 0; i < 20; ++i) {
    pkts = ClassPackets(t);
    if (pkts[lastClass] >= lastCount) break;
    usleep(50000);
  }
  return pkts;
}

using Classification = KernelTest;

TEST_F(Classification, EachPacketLandsInTheFirstMatchingRulesClass) {
  const std::string lanMac = topo().LanHostMac();
  ASSERT_EQ(lanMac.size(), 17u) << lanMac;
  RuleSet set("br0", 125000,
              {
                  // 1:10 — by the LAN host's MAC as destination, both families.
                  {1, lanMac, "SELF:7001:dest", kUdp, 100, 0, 0},
                  // 1:11 — by destination address and a range.
                  {1, Addr::kL4, "SELF:7002-7003:dest", kUdp, 100, 0, 0},
                  // 1:12 — by an IPv6 destination prefix.
                  {1, "fd00:211:2::/64", "SELF:7004:dest", kUdp, 100, 0, 0},
                  // 1:13 — overlaps all of the above and must lose to them.
                  {1, "all", "SELF:7001-7004:dest", kUdp, 100, 0, 1},
                  // 1:14 — by source address and source port.
                  {1, Addr::kW4, "SELF:7010:src", kUdp, 100, 0, 1},
              });
  ASSERT_EQ(Apply(set, topo()), 0);

  std::map<std::string, long long> pkts = SendProbes(topo(),
                                                     {{Addr::kL4, 7001, 0},
                                                      {Addr::kL6, 7001, 0},
                                                      {Addr::kL4, 7003, 0},
                                                      {Addr::kL6, 7004, 0},
                                                      {Addr::kL4, 9999, 7010},
                                                      {Addr::kL4, 7005, 0}},
                                                     "1:14", kEach);
  EXPECT_EQ(pkts["1:10"], 2 * kEach);
  EXPECT_EQ(pkts["1:11"], kEach);
  EXPECT_EQ(pkts["1:12"], kEach);
  EXPECT_EQ(pkts["1:13"], 0);
  EXPECT_EQ(pkts["1:14"], kEach);
  EXPECT_GE(pkts["1:2"], kEach);  // 7005 and the neighbour discovery traffic
}

TEST_F(Classification, LongPortListsMatchThroughTheirTableAndFallThroughToLaterRules) {
  std::string longList = "SELF:";
  for (int port = 7100; port < 7300; ++port)
    longList += (port > 7100 ? "," : "") + std::to_string(port);
  longList += ":dest";
  RuleSet set("br0", 125000,
              {
                  // 1:10 — 200 destination ports, both families, one shared table.
                  {1, "all", longList.c_str(), kUdp, 100, 0, 1},
                  // 1:11 — what the list does not hold must still reach this rule.
                  {1, "all", "SELF:7000-7999:dest", kUdp, 100, 0, 1},
                  // 1:12 — hashed source ports of one host, TCP and UDP sharing a table.
                  {1, Addr::kW4, "SELF:7400,7401,7402,7403:src", kAll, 100, 0, 1},
              });
  ASSERT_EQ(Apply(set, topo()), 0);
  // 7356 shares its bucket (low byte 0xbc) with the listed 7100; 7044's
  // bucket (0x84) holds no port of the list.
  std::map<std::string, long long> pkts = SendProbes(topo(),
                                                     {{Addr::kL4, 7100, 0},
                                                      {Addr::kL4, 7199, 0},
                                                      {Addr::kL4, 7299, 0},
                                                      {Addr::kL6, 7200, 0},
                                                      {Addr::kL4, 7356, 0},
                                                      {Addr::kL4, 7044, 0},
                                                      {Addr::kL6, 7356, 0},
                                                      {Addr::kL4, 9999, 7402}},
                                                     "1:12", kEach);
  EXPECT_EQ(pkts["1:10"], 4 * kEach);
  EXPECT_EQ(pkts["1:11"], 3 * kEach);
  EXPECT_EQ(pkts["1:12"], kEach);
}

}  // namespace
}  // namespace kerneltest
