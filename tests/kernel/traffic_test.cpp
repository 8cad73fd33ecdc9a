// Real traffic from W to L through the appliance R, shaped by rules saved in
// the rule store: what the rules hold back, and which rule's counters each
// kind of packet ends up in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "golden_cases.h"
#include "kernel_env.h"
#include "orvi_fw_tc.h"

namespace kerneltest {
namespace {

using Clock = std::chrono::steady_clock;
using tctest::kAll;
using tctest::kUdp;
using tctest::RuleDef;

class Traffic : public KernelTest {
 protected:
  // The rules of br0, stored and applied to the kernel as a save would.
  void Save(const std::vector<RuleDef>& defs) {
    tctest::RuleSet set("br0", 125000, defs);
    TcRuleFile* file = ORVIFwTcRuleOpen("/etc/tc", "br0");
    ASSERT_NE(file, nullptr);
    for (const TcRule* rule : set.dev().rules) ASSERT_EQ(ORVIFwTcRuleWrite(file, rule), 0);
    ASSERT_EQ(ORVIFwTcRuleClose("/etc/tc", file, "br0"), 0);
    ASSERT_EQ(ORVIFwTcRuleReload("/etc/tc"), 0);
  }

  // What each rule's class (position 0: no rule's) has passed so far.
  std::map<int, ORVIFwTcRuleStats> Counters() {
    std::map<int, ORVIFwTcRuleStats> out;
    ORVIFwTcStats* stats = nullptr;
    if (ORVIFwTcStatsGet("/etc/tc", "br0", &stats) != 0) return out;
    for (int i = 0; stats->live && i < stats->count; ++i)
      out[stats->items[i].position] = stats->items[i];
    ORVIFwTcStatsFree(stats);
    return out;
  }

  // Datagrams from W, from port `srcPort` (0: any): `count` of 100 bytes,
  // 5 ms apart, or with count 0 as many of 1000 bytes as go in two seconds.
  // A thread of its own enters W and ends there.
  bool SendUdp(std::string dst, uint16_t dstPort, uint16_t srcPort, int count) {
    bool ok = false;
    std::thread([&] {
      const int ns = open(("/run/netns/" + w_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
      close(ns);
      // One IPv6 socket for both families, IPv4 addresses mapped.
      sockaddr_in6 from{}, to{};
      from.sin6_family = to.sin6_family = AF_INET6;
      from.sin6_port = htons(srcPort), to.sin6_port = htons(dstPort);
      if (dst.find(':') == std::string::npos) dst = "::ffff:" + dst;
      const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ok = inet_pton(AF_INET6, dst.c_str(), &to.sin6_addr) == 1 &&
           bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
      const Clock::time_point start = Clock::now();
      char payload[1000] = {};
      for (int i = 0;
           ok && (count > 0 ? i < count : Clock::now() - start < std::chrono::seconds(2)); ++i) {
        const ssize_t n = sendto(fd, payload, count > 0 ? 100 : 1000, 0,
                                 reinterpret_cast<sockaddr*>(&to), sizeof to);
        ok = count == 0 || n > 0;
        if (count > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      close(fd);
    }).join();
    return ok;
  }
};

// A flood to the rule's port is held near its 1000 KB/s ceiling; one to
// another port is not held at all.
TEST_F(Traffic, OnlyMatchedTrafficIsHeldNearItsCeiling) {
  Save({{1, "all", "SELF:5001:dest", kUdp, 100, 1000, 1}});
  const struct {
    uint16_t port;
    int position;
    double low, high;  // KB/s
  } cases[] = {{5001, 1, 850, 1050}, {5002, 0, 3000, 1e9}};
  for (const auto& c : cases) {
    const uint64_t before = Counters()[c.position].bytes;
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(SendUdp(kL4, c.port, 0, 0));
    const double rate = static_cast<double>(Counters()[c.position].bytes - before) / 1000 /
                        std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(rate, c.low) << c.port;
    EXPECT_LE(rate, c.high) << c.port;
  }
}

// Each packet counts for the first rule that matches it, and for that rule
// only; packets that no rule matches count for position 0.
TEST_F(Traffic, EachPacketCountsForTheFirstMatchingRule) {
  std::string longList = "SELF:";
  for (int port = 7100; port < 7300; ++port)
    longList += (port > 7100 ? "," : "") + std::to_string(port);
  longList += ":dest";
  constexpr int kEach = 5;  // datagrams per probe
  const struct {
    const char* what;
    std::vector<RuleDef> rules;
    std::vector<std::string> probes;     // to L: "IP VERSION:PORT[:SOURCE PORT]"
    std::vector<int> probesPerPosition;  // from position 0
  } cases[] = {
      {"addresses, MAC, ports",
       {
           {1, Mac(4), "SELF:7001:dest", kUdp, 100, 0, 0},  // as destination, both families
           {1, kL4, "SELF:7002-7003:dest", kUdp, 100, 0, 0},
           {1, "fd00:211:2::/64", "SELF:7004:dest", kUdp, 100, 0, 0},
           {1, "all", "SELF:7001-7004:dest", kUdp, 100, 0, 1},  // loses to all of the above
           {1, kW4, "SELF:7010:src", kUdp, 100, 0, 1},
       },
       {"4:7001", "6:7001", "4:7003", "6:7004", "4:9999:7010", "4:7005"},
       {1, 2, 1, 1, 0, 1}},
      // 200 ports go through a hash table on the low byte, shared by both
      // families: 7356 shares its bucket (0xbc) with the listed 7100, 7044's
      // bucket (0x84) holds none of the list; both fall through to rule 2.
      {"long port lists",
       {
           {1, "all", longList.c_str(), kUdp, 100, 0, 1},
           {1, "all", "SELF:7000-7999:dest", kUdp, 100, 0, 1},
           {1, kW4, "SELF:7400,7401,7402,7403:src", kAll, 100, 0, 1},  // TCP and UDP, one table
       },
       {"4:7100", "4:7199", "4:7299", "6:7200", "4:7356", "4:7044", "6:7356", "4:9999:7402"},
       {0, 4, 3, 1}},
  };
  for (const auto& c : cases) {
    Save(c.rules);
    std::map<int, ORVIFwTcRuleStats> before = Counters(), after;
    ASSERT_EQ(before.size(), c.probesPerPosition.size()) << c.what;
    for (const std::string& p : c.probes) {
      const size_t src = p.find(':', 2);
      const int sport = src == std::string::npos ? 0 : std::stoi(p.substr(src + 1));
      EXPECT_TRUE(SendUdp(p[0] == '4' ? kL4 : kL6, std::stoi(p.substr(2)), sport, kEach)) << p;
    }
    auto got = [&](size_t pos) {
      return static_cast<int>(after[int(pos)].packets - before[int(pos)].packets);
    };
    const size_t last = c.probesPerPosition.size() - 1;
    // Forwarding is quick; a moment is allowed anyway.
    for (int i = 0; i < 20 && (after = Counters(), got(last) < kEach * c.probesPerPosition[last]);
         ++i)
      usleep(50000);
    EXPECT_GE(got(0), kEach * c.probesPerPosition[0]) << c.what;  // and neighbour discovery
    for (size_t pos = 1; pos <= last; ++pos)
      EXPECT_EQ(got(pos), kEach * c.probesPerPosition[pos]) << c.what << ": rule " << pos;
  }
}

}  // namespace
}  // namespace kerneltest
