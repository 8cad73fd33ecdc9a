// Rule store internals: from the rules of one device to a tc batch, and the
// application of that batch. The reload (rulestore.cpp) reads the rule files,
// maps adapters to devices and checks the bounds; everything that knows tc
// lives behind this interface.
#ifndef ORVI_TCGEN_H
#define ORVI_TCGEN_H

#include <cstdint>
#include <string>
#include <vector>

#include "orvi_fw_tc.h"
#include "tcstats.h"

namespace tcgen {

// Everything the generator needs to know about one device.
struct DeviceRules {
  std::string device;                // kernel device name (e.g. "br0", "wan0")
  long long upperKBps = 0;           // the device's upper bound in KB/s (1 KB = 1000 bytes)
  std::vector<const TcRule*> rules;  // the file's rules in file order (disabled ones included)
};

enum class ApplyMode { kPlan, kKernel };

// The tree's class ids are 1:<minor>: the default class for unmatched
// traffic, and one class per rule that gets one, numbered from the first.
constexpr uint32_t kDefaultClassMinor = 0x2;
constexpr uint32_t kFirstRuleClassMinor = 0x10;

// The class minor that Generate gives each rule of dev.rules, index for
// index: kFirstRuleClassMinor + k for the k-th rule with a class, 0 for a
// rule without one (disabled).
std::vector<uint32_t> RuleClassMinors(const DeviceRules& dev);

// One class of dev's tree with the rule it belongs to.
struct RuleTraffic {
  static constexpr size_t kOtherTraffic = SIZE_MAX;  // the default class
  size_t index;                                      // into dev.rules, or kOtherTraffic
  tcstats::ClassStats stats;
};
// The classes (as `tc -s class show` gave them) of the tree Generate makes for
// dev: the default class first, then each rule that has a class, in rule
// order. Empty when the default class is missing: the tree is not ours.
std::vector<RuleTraffic> MapClassStats(const DeviceRules& dev,
                                       const std::vector<tcstats::ClassStats>& classes);

// Checks what the generator would refuse (device name, sources, services,
// filter count). 0, or a negative value with an error on the error stack.
int Check(const DeviceRules& dev);

// The whole batch for tc -batch: replaces the device's tree; an empty rule
// set restores the default qdisc. Call only after Check passed.
std::string Generate(const DeviceRules& dev);

// Plan: writes the batch to <root>/run/tc/<dev>.tc. Kernel: runs it with one
// `tc -batch -` (in the network namespace ORVI_TC_NETNS names, when set)
// under a per-device lock; on failure re-applies the device's
// last good batch and returns a negative value.
int Apply(const std::string& device, const std::string& batch, ApplyMode mode);

// `tc -s class show dev DEVICE` into *text; 0, or -1 with *err saying why.
// tc runs in the network namespace named by ORVI_TC_NETNS, as for Apply.
int ReadClassStats(const std::string& device, std::string* text, std::string* err);

// `tc qdisc show`, `tc class show` and `tc filter show` of DEVICE into *text
// (tctree reads them); 0, or -1 with *err saying why and *missing set when
// the kernel has no such device.
int ReadTree(const std::string& device, std::string* text, std::string* err, bool* missing);

// Where a kernel-mode apply keeps a device's last good batch
// (<root>/run/tc/DEV.tc), and the summary of the tree it made (DEV.tree,
// written right after the batch was applied, removed when the tree could not
// be read back).
std::string LastGoodPath(const std::string& device);
std::string TreePath(const std::string& device);

}  // namespace tcgen

#endif
