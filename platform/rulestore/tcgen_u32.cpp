// The default classifier (u32) and leaf queue (pfifo) of the tc generator.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "tcgen_detail.h"

namespace tcgen {
namespace detail {
namespace {

void AppendUnsigned(std::string* out, unsigned long v) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out->append(p, static_cast<size_t>(end - p));
}

// Text of a rule's address or MAC match. A rule's matches all share one
// source, so the text is made once per rule rather than once per filter.
class SourceText {
 public:
  const std::string& Of(const Match& m) {
    if (!valid_ || !Same(last_, m.source) || lastIsSrc_ != m.addrIsSrc || lastFamily_ != m.family) {
      last_ = m.source;
      lastIsSrc_ = m.addrIsSrc;
      lastFamily_ = m.family;
      valid_ = true;
      Make(m);
    }
    return text_;
  }

 private:
  static bool Same(const Source& a, const Source& b) {
    return a.kind == b.kind && a.prefixLen == b.prefixLen &&
           std::memcmp(a.addr, b.addr, sizeof a.addr) == 0 &&
           std::memcmp(a.mac, b.mac, sizeof a.mac) == 0;
  }

  void Make(const Match& m) {
    text_.clear();
    const char* ip = m.family == Family::kIPv4 ? "ip" : "ip6";
    char buf[INET6_ADDRSTRLEN];
    if (m.source.kind == Source::kMac) {
      const uint8_t* mac = m.source.mac;
      std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                    mac[3], mac[4], mac[5]);
      text_ = std::string(" match ether ") + (m.addrIsSrc ? "src " : "dst ") + buf;
    } else if (m.source.kind != Source::kAll && m.source.prefixLen > 0) {
      int af = m.source.kind == Source::kIPv4 ? AF_INET : AF_INET6;
      if (inet_ntop(af, m.source.addr, buf, sizeof buf) == nullptr) buf[0] = '\0';
      text_ = std::string(" match ") + ip + (m.addrIsSrc ? " src " : " dst ") + buf + "/";
      AppendUnsigned(&text_, static_cast<unsigned long>(m.source.prefixLen));
    }
  }

  Source last_;
  bool lastIsSrc_ = false;
  Family lastFamily_ = Family::kIPv4;
  bool valid_ = false;
  std::string text_;
};

// u32 keys are offsets from the network header. Ports are read at fixed
// offsets, so a filter with ports also requires the header layout that puts
// them there: for IPv4 a 20-byte header (IHL 5) and a packet that is not a
// later fragment; for IPv6 the transport header right after the fixed header
// (the next-header check does that). Other packets fall to later rules or to
// the default class rather than being matched on unrelated bytes.
void AppendKeys(const Match& m, SourceText& sources, std::string* k) {
  const bool v4 = m.family == Family::kIPv4;
  const char* ip = v4 ? " match ip" : " match ip6";
  const size_t start = k->size();
  k->append(sources.Of(m));
  if (m.l4 != kAnyL4) {
    k->append(ip);
    k->append(" protocol ");
    AppendUnsigned(k, m.l4);
    k->append(" 0xff");
  }
  if (m.hasPort) {
    if (v4) k->append(" match u8 0x05 0x0f at 0 match u16 0x0000 0x1fff at 6");
    k->append(ip);
    k->append(m.portIsSrc ? " sport " : " dport ");
    AppendUnsigned(k, m.port.value);
    static const char kHex[] = "0123456789abcdef";
    const char mask[] = {' ',
                         '0',
                         'x',
                         kHex[(m.port.mask >> 12) & 0xf],
                         kHex[(m.port.mask >> 8) & 0xf],
                         kHex[(m.port.mask >> 4) & 0xf],
                         kHex[m.port.mask & 0xf]};
    k->append(mask, sizeof mask);
  }
  if (k->size() == start) k->append(" match u32 0 0");  // everything of this protocol
}

// Port lists of at least this many ports go through a hash table; shorter
// ones stay a few linear filters, which cost no more to walk per packet and
// fewer commands to apply.
constexpr size_t kHashFromPorts = 4;
// Tables of one rule: one per distinct port list, and a rule has at most a
// TCP and a UDP list (both families share them).
constexpr size_t kTablesPerRule = 2;

// Where a rule's exact ports go. Ports of one family and L4 protocol form a
// group; groups long enough are hashed, and groups with the same ports (TCP
// and UDP of a SELF list, IPv4 and IPv6 alike) share one table.
struct PortPlan {
  struct Group {
    Family family;
    uint8_t l4;
    std::vector<uint16_t> ports;
    int table = -1;  // index into tables, -1: linear filters
  };
  std::vector<Group> groups;
  std::vector<const Group*> tables;  // the first group of each table
  bool portIsSrc = false;            // the same for every match of a rule

  // The group of an exact-port match, or -1 for any other match.
  int GroupOf(const Match& m) const {
    if (!m.hasPort || m.port.mask != 0xffff) return -1;
    for (size_t i = 0; i < groups.size(); ++i) {
      if (groups[i].family == m.family && groups[i].l4 == m.l4) return static_cast<int>(i);
    }
    return -1;
  }
};

PortPlan PlanPorts(const std::vector<Match>& matches) {
  PortPlan plan;
  for (const Match& m : matches) {
    if (!m.hasPort || m.port.mask != 0xffff) continue;
    plan.portIsSrc = m.portIsSrc;
    int g = plan.GroupOf(m);
    if (g < 0) {
      plan.groups.push_back(PortPlan::Group{m.family, m.l4, {}, -1});
      g = static_cast<int>(plan.groups.size() - 1);
    }
    plan.groups[static_cast<size_t>(g)].ports.push_back(m.port.value);
  }
  // Tables are taken in group order once the groups are complete, so that
  // pointers into groups no longer move.
  for (PortPlan::Group& g : plan.groups) {
    if (g.ports.size() < kHashFromPorts) continue;
    for (size_t t = 0; t < plan.tables.size() && g.table < 0; ++t) {
      if (plan.tables[t]->ports == g.ports) g.table = static_cast<int>(t);
    }
    if (g.table < 0 && plan.tables.size() < kTablesPerRule) {
      g.table = static_cast<int>(plan.tables.size());
      plan.tables.push_back(&g);
    }
  }
  return plan;
}

// u32 keeps one namespace of hash table ids per qdisc, shared by every prio,
// and numbers the root table of each prio itself from 0x800 on: rule k owns
// the ids below that, 2k+1 and 2k+2.
static_assert(kMaxRules * kTablesPerRule < 0x800, "table ids must stay below u32's own");
uint32_t TableId(size_t ordinal, int table) {
  return static_cast<uint32_t>(ordinal * kTablesPerRule) + static_cast<uint32_t>(table) + 1;
}

void AppendHex(std::string* out, uint32_t v) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%x", v);
  out->append(buf, static_cast<size_t>(n));
}

// The byte offset of a family's transport header when the layout checks of
// AppendKeys hold: IPv4 without options, IPv6 without extension headers.
uint32_t TransportOffset(Family f) { return f == Family::kIPv4 ? 20 : 40; }

class U32 : public Classifier {
 public:
  // One u32 instance per rule and family: tc keys filter instances by
  // (prio, protocol), so IPv4 and IPv6 filters of a rule need two prios.
  // Rule k gets 2k+1 (IPv4) and 2k+2 (IPv6): an earlier rule always wins.
  //
  // A hashed port list is one table of 256 buckets, keyed on the port's low
  // byte, whose entries each match one port. A link filter in the rule's
  // prio checks everything but the port, moves the offset to the transport
  // header (so that IPv4 and IPv6 can share the table) and descends into the
  // port's bucket. When no entry there matches, u32 goes back to the filter
  // after the link, and then to the next prio: the next rule.
  void AddFilters(const std::string& dev, size_t ordinal, const std::vector<Match>& matches,
                  const std::string& flowid, std::string* batch) const override {
    const PortPlan plan = PlanPorts(matches);
    const Family families[] = {Family::kIPv4, Family::kIPv6};
    SourceText sources;
    std::string head[2];
    for (Family f : families) {
      // Everything up to the keys is the same for every filter of the family.
      std::string& h = head[f == Family::kIPv4 ? 0 : 1];
      h = "filter add dev " + dev + " parent 1: protocol " + (f == Family::kIPv4 ? "ip" : "ipv6") +
          " prio ";
      AppendUnsigned(&h, Prio(ordinal, f));
      h += " u32";
    }
    // Tables and their entries come first: a link needs its table.
    for (size_t t = 0; t < plan.tables.size(); ++t) {
      const PortPlan::Group& g = *plan.tables[t];
      const std::string& h = head[g.family == Family::kIPv4 ? 0 : 1];
      const uint32_t id = TableId(ordinal, static_cast<int>(t));
      batch->append(h, 0, h.size() - 4);  // the handle goes before "u32"
      batch->append(" handle ");
      AppendHex(batch, id);
      batch->append(": u32 divisor 256\n");
      // The entries sit in the instance that made the table; the offset is
      // the transport header's, so a port is at 0 (source) or 2 (destination).
      const char* at = plan.portIsSrc ? " 0xffff at 0" : " 0xffff at 2";
      for (uint16_t port : g.ports) {
        batch->append(h);
        batch->append(" ht ");
        AppendHex(batch, id);
        batch->push_back(':');
        AppendHex(batch, port & 0xffu);
        batch->append(": match u16 ");
        AppendUnsigned(batch, port);
        batch->append(at);
        batch->append(" flowid ");
        batch->append(flowid);
        batch->push_back('\n');
      }
    }
    for (Family f : families) {
      const std::string& h = head[f == Family::kIPv4 ? 0 : 1];
      std::vector<bool> linked(plan.groups.size(), false);
      for (const Match& m : matches) {
        if (m.family != f) continue;
        const int g = plan.GroupOf(m);
        const PortPlan::Group* group = g < 0 ? nullptr : &plan.groups[static_cast<size_t>(g)];
        if (group != nullptr && group->table >= 0) {
          if (linked[static_cast<size_t>(g)]) continue;
          linked[static_cast<size_t>(g)] = true;
          batch->append(h);
          AppendLinkKeys(m, sources, batch);
          batch->append(" link ");
          AppendHex(batch, TableId(ordinal, group->table));
          batch->append(":\n");
          continue;
        }
        batch->append(h);
        AppendKeys(m, sources, batch);
        batch->append(" flowid ");
        batch->append(flowid);
        batch->push_back('\n');
      }
    }
  }

  size_t FilterCount(const std::vector<Match>& matches) const override {
    const PortPlan plan = PlanPorts(matches);
    size_t count = 0;
    for (const Match& m : matches) {
      const int g = plan.GroupOf(m);
      if (g < 0 || plan.groups[static_cast<size_t>(g)].table < 0) ++count;  // linear
    }
    for (const PortPlan::Group& g : plan.groups) {
      if (g.table >= 0) ++count;  // its link
    }
    for (const PortPlan::Group* t : plan.tables) count += 1 + t->ports.size();
    return count;
  }

 private:
  static unsigned long Prio(size_t ordinal, Family f) {
    return 2 * ordinal + (f == Family::kIPv4 ? 1 : 2);
  }

  // The keys of a link: source, protocol and header layout as for a linear
  // filter, the hash on the port's low byte, and the step to the transport
  // header.
  static void AppendLinkKeys(const Match& m, SourceText& sources, std::string* k) {
    k->append(sources.Of(m));
    const bool v4 = m.family == Family::kIPv4;
    k->append(v4 ? " match ip" : " match ip6");
    k->append(" protocol ");
    AppendUnsigned(k, m.l4);
    k->append(" 0xff");
    if (v4) k->append(" match u8 0x05 0x0f at 0 match u16 0x0000 0x1fff at 6");
    // The 32-bit word at the transport header holds the source port in its
    // high half and the destination port in its low half.
    k->append(m.portIsSrc ? " hashkey mask 0x00ff0000 at " : " hashkey mask 0x000000ff at ");
    AppendUnsigned(k, TransportOffset(m.family));
    k->append(" offset plus ");
    AppendUnsigned(k, TransportOffset(m.family));
    k->append(" eat");
  }
};

class Pfifo : public LeafQdisc {
 public:
  // About 100 ms of full frames at the ceiling, between 64 and 1000 packets:
  // a slow class should not queue for minutes.
  void AddLeaf(const std::string& dev, const std::string& parent, uint32_t handleMajor,
               long long ceilKBps, std::string* batch) const override {
    long long limit = std::min(std::max(ceilKBps * 100 / 1500, 64LL), 1000LL);
    char handle[16];
    std::snprintf(handle, sizeof handle, "%x:", handleMajor);
    *batch += "qdisc add dev " + dev + " parent " + parent + " handle " + handle + " pfifo limit " +
              std::to_string(limit) + "\n";
  }
};

}  // namespace

const Classifier& U32Classifier() {
  static const U32 instance;
  return instance;
}

const LeafQdisc& PfifoLeaf() {
  static const Pfifo instance;
  return instance;
}

}  // namespace detail
}  // namespace tcgen
