// Rule sets for generator tests, and the golden ones: one rule of each shape
// for br0 with a 125000 KB/s bound, whose batches are
// testdata/golden/<name>.tc. The kernel tests apply every one of them.
#ifndef TC_TESTS_TCGEN_GOLDEN_CASES_H
#define TC_TESTS_TCGEN_GOLDEN_CASES_H

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "orvi_fw_tc.h"
#include "tcgen.h"

namespace tctest {

constexpr int kTcp = ORVI_FW_PROTO_TCP;
constexpr int kUdp = ORVI_FW_PROTO_UDP;
constexpr int kAll = ORVI_FW_PROTO_ALL;

struct RuleDef {
  int enabled;
  std::string source;
  const char* ports;  // nullptr: a record without a ports field
  int protocol, minrate, maxrate, ipDirection;
};

// TcRule records owning their port strings, numbered in the order given.
class RuleSet {
 public:
  RuleSet(std::string device, long long upperKBps, const std::vector<RuleDef>& defs) {
    dev_.device = std::move(device);
    dev_.upperKBps = upperKBps;
    for (const RuleDef& d : defs) {
      TcRule& r = rules_.emplace_back();
      std::memset(&r, 0, sizeof r);
      r.id = static_cast<int32_t>(rules_.size());
      r.enabled = d.enabled;
      std::memcpy(r.source, d.source.data(), std::min(d.source.size(), sizeof r.source));
      if (d.ports != nullptr) r.ports = &ports_.emplace_back(d.ports)[0];
      r.protocol = static_cast<_tag_orvi_firewall_protocol_>(d.protocol);
      r.minrate = d.minrate;
      r.maxrate = d.maxrate;
      r.ipDirection = d.ipDirection;
      dev_.rules.push_back(&r);
    }
  }
  RuleSet(const RuleSet&) = delete;
  RuleSet& operator=(const RuleSet&) = delete;
  TcRule& Last() { return rules_.back(); }
  const tcgen::DeviceRules& dev() const { return dev_; }

 private:
  std::deque<TcRule> rules_;  // stable addresses
  std::deque<std::string> ports_;
  tcgen::DeviceRules dev_;
};

inline const std::vector<std::pair<const char*, std::vector<RuleDef>>>& GoldenCases() {
  static const std::vector<std::pair<const char*, std::vector<RuleDef>>> cases = {
      {"all_disabled", {{0, "all", "SELF:22:dest", kTcp, 100, 1000, 1}}},
      // Blanks and a repeated port in the stored list; source address as source.
      {"port_list", {{1, "192.168.1.0/24", "SELF:53, 123,53:src", kUdp, 200, 2000, 1}}},
      // A lone address is a /32; ipDirection 0 makes it the destination.
      {"port_range", {{1, "10.0.0.5", "SELF:1000-2000:dest", kTcp, 500, 5000, 0}}},
      {"sys", {{1, "all", "SYS:cifs,dns:dest", kAll, 300, 3000, 1}}},
      {"mac", {{1, "AA-BB-CC-DD-EE-FF", "ALL::src", kTcp, 100, 1000, 0}}},
      // Host bits of a prefix are cleared (of an IPv4 one: disabled_and_order).
      {"ipv6_prefix", {{1, "2001:db8:abcd:12::1/48", "SELF:5000:src", kUdp, 1000, 10000, 1}}},
      {"maxrate_zero", {{1, "all", "ALL", kAll, 1000, 0, 1}}},
      // Four ports and more go through a hash table on the port's low byte
      // (80 and 336 share a bucket); IPv4 and IPv6 link to the same table.
      {"port_hash", {{1, "all", "SELF:80,336,443,8080:dest", kTcp, 100, 1000, 1}}},
      // TCP and UDP of one list share a table too; source ports.
      {"port_hash_all", {{1, "192.168.1.0/24", "SELF:5060,5061,5062,5063:src", kAll, 100, 0, 1}}},
      // The second rule's tables: its TCP services hashed, its one UDP port not.
      {"sys_hash",
       {{1, "all", "SELF:22:dest", kTcp, 100, 1000, 1},
        {1, "fd00::/8", "SYS:cifs,dns,http,https:dest", kAll, 100, 1000, 1}}},
      // An empty list restricts no port, as "ALL" does.
      {"empty_port_list",
       {{1, "all", "SELF::dest", kTcp, 100, 1000, 1}, {1, "all", "SYS::src", kUdp, 100, 1000, 1}}},
      // A disabled rule takes no class or prio; "SYS:ssh" has no direction: src.
      {"disabled_and_order",
       {{0, "all", "SELF:22:dest", kTcp, 100, 1000, 1},
        {1, "10.1.2.3/16", "ALL::dest", kUdp, 200, 0, 0},
        {1, "all", "SYS:ssh", kTcp, 100, 500, 1}}},
  };
  return cases;
}

// A file of testdata/, "" when it cannot be read.
inline std::string TestData(const std::string& name) {
  std::stringstream text;
  text << std::ifstream(TC_SOURCE_DIR "/tests/tcgen/testdata/" + name, std::ios::binary).rdbuf();
  return text.str();
}

}  // namespace tctest

#endif
