// Real traffic from W to L through the appliance R, shaped by rules saved in
// the rule store: what the rules hold back, and which rule's counters each
// kind of packet ends up in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "golden_cases.h"
#include "kernel_env.h"
#include "orvi_fw_tc.h"

namespace kerneltest {
namespace {

using Clock = std::chrono::steady_clock;
using tctest::kAll;
using tctest::kTcp;
using tctest::kUdp;
using tctest::RuleDef;

// While alive, the calling thread is inside the namespace: sockets it makes
// belong there.
class InNamespace {
 public:
  explicit InNamespace(const std::string& ns)
      : original_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    const int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = original_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
  }
  ~InNamespace() {
    if (ok_ && setns(original_, CLONE_NEWNET) != 0) std::abort();  // never run on in a test ns
    if (original_ >= 0) close(original_);
  }
  bool ok() const { return ok_; }

 private:
  int original_;
  bool ok_;
};

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// A numeric IPv4 or IPv6 address and a port.
sockaddr_storage Address(const std::string& host, uint16_t port, socklen_t* len) {
  sockaddr_storage a{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET, v4->sin_port = htons(port), *len = sizeof *v4;
  } else {
    inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr);
    v6->sin6_family = AF_INET6, v6->sin6_port = htons(port), *len = sizeof *v6;
  }
  return a;
}

struct Probe {
  const char* dst;
  uint16_t dport, sport;
};

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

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

  // Packets through each rule's class (position 0: no rule's) so far.
  std::map<int, long long> Packets() {
    std::map<int, long long> out;
    ORVIFwTcStats* stats = nullptr;
    if (ORVIFwTcStatsGet("/etc/tc", "br0", &stats) != 0) return out;
    for (int i = 0; stats->live && i < stats->count; ++i)
      out[stats->items[i].position] = static_cast<long long>(stats->items[i].packets);
    ORVIFwTcStatsFree(stats);
    return out;
  }

  // `count` datagrams of 100 bytes from W, from port `srcPort` (0: any).
  bool SendUdp(const std::string& dst, uint16_t dstPort, uint16_t srcPort, int count) {
    InNamespace in(w_);
    socklen_t len = 0, srcLen = 0;
    const sockaddr_storage to = Address(dst, dstPort, &len);
    const sockaddr_storage from =
        Address(len == sizeof(sockaddr_in) ? "0.0.0.0" : "::", srcPort, &srcLen);
    Fd s(socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!in.ok() || bind(s.fd, reinterpret_cast<const sockaddr*>(&from), srcLen) != 0) return false;
    char payload[100] = {};
    for (int i = 0; i < count; ++i) {
      if (sendto(s.fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), len) < 0)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // KB/s (1000 bytes) received by L from one TCP stream of W to `port`,
  // sent for `seconds`; the first half second, where HTB lets a burst
  // through, is left out. Negative when no stream could be made.
  double TcpRateKBps(uint16_t port, double seconds) {
    socklen_t len = 0;
    const sockaddr_storage addr = Address(kL4, port, &len);
    const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
    const timeval second{1, 0};
    Fd listener(-1), client(-1);
    {
      InNamespace in(l_);
      listener.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (!in.ok() || bind(listener.fd, sa, len) != 0 || listen(listener.fd, 1) != 0) return -1;
    }
    {
      InNamespace in(w_);
      client.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      setsockopt(client.fd, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
      if (!in.ok() || connect(client.fd, sa, len) != 0) return -1;
    }
    Fd server(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    setsockopt(server.fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
    const Clock::time_point start = Clock::now();
    std::thread sender([&] {
      std::vector<char> chunk(64 * 1024, 'x');
      while (Since(start) < seconds) send(client.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      shutdown(client.fd, SHUT_WR);
    });
    std::vector<char> buf(256 * 1024);
    long long measured = 0;
    double last = 0;
    for (ssize_t n; (n = recv(server.fd, buf.data(), buf.size(), 0)) > 0;) {
      if (Since(start) < 0.5) continue;
      measured += n;
      last = Since(start);
    }
    sender.join();
    return last > 1 ? static_cast<double>(measured) / 1000.0 / (last - 0.5) : -1;
  }
};

// A stream to the rule's port is held near its 1000 KB/s ceiling; one to
// another port is not held at all.
TEST_F(Traffic, OnlyMatchedTrafficIsHeldNearItsCeiling) {
  Save({{1, "all", "SELF:5001:dest", kTcp, 100, 1000, 1}});
  const struct {
    uint16_t port;
    double low, high;
  } cases[] = {{5001, 850, 1050}, {5002, 3000, 1e9}};
  for (const auto& c : cases) {
    const double rate = TcpRateKBps(c.port, 3);
    std::printf("stream to port %u: %.0f KB/s\n", c.port, rate);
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
    std::vector<Probe> probes;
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
       {{kL4, 7001, 0},
        {kL6, 7001, 0},
        {kL4, 7003, 0},
        {kL6, 7004, 0},
        {kL4, 9999, 7010},
        {kL4, 7005, 0}},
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
       {{kL4, 7100, 0},
        {kL4, 7199, 0},
        {kL4, 7299, 0},
        {kL6, 7200, 0},
        {kL4, 7356, 0},
        {kL4, 7044, 0},
        {kL6, 7356, 0},
        {kL4, 9999, 7402}},
       {0, 4, 3, 1}},
  };
  for (const auto& c : cases) {
    Save(c.rules);
    const std::map<int, long long> before = Packets();
    ASSERT_EQ(before.size(), c.probesPerPosition.size()) << c.what;
    for (const Probe& p : c.probes) {
      EXPECT_TRUE(SendUdp(p.dst, p.dport, p.sport, kEach)) << c.what << ": " << p.dport;
    }
    std::map<int, long long> after;
    for (int i = 0; i < 20; ++i) {  // forwarding is quick; a moment is allowed anyway
      after = Packets();
      if (after.rbegin()->second - before.at(after.rbegin()->first) >=
          kEach * c.probesPerPosition.back())
        break;
      usleep(50000);
    }
    for (size_t pos = 0; pos < c.probesPerPosition.size(); ++pos) {
      const long long got = after[static_cast<int>(pos)] - before.at(static_cast<int>(pos));
      if (pos == 0) {
        EXPECT_GE(got, kEach * c.probesPerPosition[0]) << c.what;  // and neighbour discovery
      } else {
        EXPECT_EQ(got, kEach * c.probesPerPosition[pos]) << c.what << ": rule " << pos;
      }
    }
  }
}

}  // namespace
}  // namespace kerneltest
