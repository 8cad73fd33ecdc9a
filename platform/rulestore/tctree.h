// What a device's traffic-control tree is, as far as a reload decides it: the
// text of `tc qdisc show`, `tc class show` and `tc filter show` of one device
// reduced to a summary that stays the same while traffic flows and changes
// when anyone changes the tree. A pure function of the text: no I/O.
#ifndef ORVI_TCTREE_H
#define ORVI_TCTREE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace tctree {

struct Summary {
  std::string root;  // the root qdisc's line, normalised; "" for the kernel's default
  size_t qdiscs = 0;
  size_t classes = 0;
  size_t filters = 0;  // that classify (flowid) or lead on (link)
  uint64_t hash = 0;   // of every item of the tree, whatever order tc printed them in
};

// Reads the three listings of one device (in any order, one after the other).
// Left out: the kernel's own default qdiscs (handle 0:, also "noop" while a
// device is down), ingress and clsact qdiscs (a reload never touches them),
// and what changes by itself (reference counts, direct_packets_stat,
// hardware offload flags).
Summary Read(const std::string& text);

// The summary as the lines of a small file, and back; Parse is false for
// text that Format did not make.
std::string Format(const Summary& summary);
bool Parse(const std::string& text, Summary* summary);

// "" when actual is the tree of expected, else what differs in a few words.
std::string Difference(const Summary& expected, const Summary& actual);

}  // namespace tctree

#endif
