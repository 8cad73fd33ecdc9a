/*
 * Keeps the kernel's traffic-control state of each device in line with the rules stored under
 * /etc/tc, and turns the store's status and error codes into JSON and one-line text. Start creates
 * a wake eventfd and a thread that runs Run, which sleeps in poll on that eventfd and a route
 * socket until the next check is due. Link and tc events read by ReadEvents bring that check
 * forward. Check reads the store's status, updates the per-device records in devices_ and calls
 * Repair on drifted or unapplied devices. NextCheck then picks the next wake-up from the interval
 * and any pending holds. devices_ is shared, under mu_, with Annotate and Reapply; the destructor
 * sets stop_ and signals the eventfd to end the thread.
 */
#include "rule_keeper.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "module_host.h"
#include "olibc.h"
#include "orvi_fw_tc.h"

namespace tcapi {

namespace {

// The rule store directory passed to every ORVIFwTc call in this file.
const char kLiveDir[] = "/etc/tc";
// A device that appears is often set up in several steps (created, given an
// address, enslaved, brought up): the check waits for them to settle.
const auto kLinkSettle = std::chrono::milliseconds(200);
// Another program's tc commands come one after the other; checks they call
// for are at least this far apart.
const auto kTcSettle = std::chrono::milliseconds(300);
// The least time between the previous check and one that tc events call for, so a burst of tc
// changes does not cause checks back to back.
const auto kTcCheckSpacing = std::chrono::milliseconds(500);
// A device that drifts again this soon after a repair, more than
// kFreeRepairs times in a row, is being changed by another program in a
// loop: its repairs then wait longer each time.
const auto kFightWindow = std::chrono::seconds(10);
const int kFreeRepairs = 3;
// The cap on any hold computed by Backoff.
const auto kMaxHold = std::chrono::hours(1);

// Any state other than the three named ones, ORVI_TC_NOT_APPLIED included, is shown as
// "not_applied".
const char* StateName(int state) {
  switch (state) {
    case ORVI_TC_IN_SYNC:
      return "in_sync";
    case ORVI_TC_DRIFTED:
      return "drifted";
    case ORVI_TC_MISSING:
      return "missing";
    default:
      return "not_applied";
  }
}

// Rounds up to whole seconds: 1.2 s gives 2, and exactly 3 s gives 3; any wait of at least 1 ms
// gives at least 1, so a pending hold is never shown as 0.
long long Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(999))
      .count();
}

// The route socket of the network namespace tc works in (ORVI_TC_NETNS, as
// the rule store runs tc), for link and tc changes; -1 with a reason.
int OpenNetlink(std::string* error) {
  const char* ns = getenv("ORVI_TC_NETNS");
  int self = -1;
  if (ns != nullptr && *ns != '\0') {
    // Refusing slashes and a leading dot keeps the path below /run/netns.
    if (strchr(ns, '/') != nullptr || ns[0] == '.') {
      *error = "ORVI_TC_NETNS is not a network namespace name";
      return -1;
    }
    int target = open((std::string("/run/netns/") + ns).c_str(), O_RDONLY | O_CLOEXEC);
    // The thread's own namespace is saved first so that it can return; setns changes only the
    // calling thread.
    self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const bool entered = target >= 0 && self >= 0 && setns(target, CLONE_NEWNET) == 0;
    // errno is taken before close can overwrite it: it comes from the failed open or from setns.
    const int err = errno;
    if (target >= 0) close(target);
    if (!entered) {
      if (self >= 0) close(self);
      *error = std::string("cannot enter network namespace ") + ns + ": " + strerror(err);
      return -1;
    }
  }
  // The socket is created while inside the target namespace and stays bound to it after the thread
  // leaves. It is nonblocking so that ReadEvents can drain it.
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  struct sockaddr_nl sa = {};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_TC;
  if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) *error = std::string("no route socket: ") + strerror(errno);
  if (self >= 0) {
    // Back where the thread came from: whatever it starts later belongs there.
    if (setns(self, CLONE_NEWNET) != 0) abort();
    close(self);
  }
  return fd;
}

}  // namespace

// Builds {kernel, devices: [{device, adapters, state, reason}]}. adapters is split at commas:
// "eth0,eth1" gives ["eth0","eth1"], "a," gives ["a"], and "" gives an empty array.
bool StoreStatus(Json::Value* out, std::string* error) {
  ORVIFwTcStatus* raw = nullptr;
  if (ORVIFwTcStatusGet(kLiveDir, &raw) != 0) {
    *error = "the state of the devices cannot be read: " + StoreError(-1);
    return false;
  }
  std::unique_ptr<ORVIFwTcStatus, decltype(&ORVIFwTcStatusFree)> status(raw, ORVIFwTcStatusFree);
  Json::Value data(Json::objectValue);
  data["kernel"] = status->kernel != 0;
  data["devices"] = Json::Value(Json::arrayValue);
  for (int i = 0; i < status->count; ++i) {
    const ORVIFwTcDeviceState& d = status->devices[i];
    Json::Value device(Json::objectValue);
    device["device"] = d.device;
    device["adapters"] = Json::Value(Json::arrayValue);
    const std::string adapters = d.adapters;
    for (size_t start = 0; start < adapters.size();) {
      const size_t comma = std::min(adapters.find(',', start), adapters.size());
      device["adapters"].append(adapters.substr(start, comma - start));
      start = comma + 1;
    }
    device["state"] = StateName(d.state);
    device["reason"] = d.reason;
    data["devices"].append(device);
  }
  *out = data;
  return true;
}

// -2 and -3 are result codes with their own meanings; any other result is described from the
// library's last recorded error. An unknown code is reported with the file and line the library
// recorded.
std::string StoreError(int result) {
  if (result == -2) return "a rule's ceiling exceeds the link's bound";
  if (result == -3) return "the guaranteed rates exceed the link's bound";
  switch (OLIBCErrGet()) {
    case ORVI_TC_ERR_NODEV:
      return "the device does not exist";
    case ORVI_TC_ERR_APPLY:
      return "tc refused the rules (see the system log)";
    case ORVI_TC_ERR_FORMAT:
      return "a rule file is malformed";
    default:
      break;
  }
  char text[96];
  snprintf(text, sizeof text, "error 0x%04X at %s:%d", OLIBCErrGet(), OLIBCErrorGetFile(),
           OLIBCErrorGetLine());
  return text;
}

RuleKeeper::RuleKeeper(std::chrono::seconds interval) : interval_(interval) {}

// stop_ is set under mu_ before the eventfd write, so the thread sees it as soon as poll returns.
// The join comes before the descriptors are closed, so the thread never polls a closed descriptor.
RuleKeeper::~RuleKeeper() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  if (wake_ >= 0) {
    const uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {
      // An eventfd write fails only on overflow, when the thread is woken anyway.
    }
  }
  if (thread_.joinable()) thread_.join();
  if (netlink_ >= 0) close(netlink_);
  if (wake_ >= 0) close(wake_);
}

void RuleKeeper::Start() {
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { Run(); });
}

// The route socket is opened on this thread because OpenNetlink's setns affects only the calling
// thread. next starts at now, so the first check runs at once.
void RuleKeeper::Run() {
  std::string error;
  netlink_ = OpenNetlink(&error);
  Clock::time_point next = Clock::now();
  // lastCheck starts at the clock's epoch, so the spacing rule never delays the first tc-triggered
  // check.
  Clock::time_point lastCheck;
  bool told = false;  // that link events cannot be followed
  for (;;) {
    const long long wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    struct pollfd fds[2] = {{wake_, POLLIN, 0}, {netlink_, POLLIN, 0}};
    // An overdue check gives a timeout of 0. If the route socket could not be opened, netlink_ is
    // negative and poll ignores that entry.
    poll(fds, 2, static_cast<int>(std::max(0LL, std::min<long long>(wait, INT_MAX))));
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
    }
    if (fds[1].revents != 0) {
      bool tc = false;
      const Clock::time_point now = Clock::now();
      // Example: last check at t=0 and a tc event at t=0.1 s give next = max(0.4, 0.5) = 0.5 s,
      // unless a link event has already set it earlier.
      if (ReadEvents(&tc)) next = std::min(next, now + kLinkSettle);
      if (tc) next = std::min(next, std::max(now + kTcSettle, lastCheck + kTcCheckSpacing));
    }
    if (Clock::now() < next) continue;
    const bool kernel = Check();
    lastCheck = Clock::now();
    // Check returns false only when the store reports it is not in kernel mode. A status read
    // failure returns true, so checking goes on.
    if (!kernel) return;  // plan mode: nothing in the kernel to keep
    if (netlink_ < 0 && !told) {
      LogLine("rules are checked every " + std::to_string(interval_.count()) + " s only: " + error);
      told = true;
    }
    next = NextCheck(lastCheck);
  }
}

// Drains the socket until it would block. Returns whether a link appeared, came up or went away,
// and sets *tc when any qdisc, class or filter message was seen.
bool RuleKeeper::ReadEvents(bool* tc) {
  bool link = false;
  alignas(struct nlmsghdr) char buf[16384];
  for (;;) {
    ssize_t n = recv(netlink_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != ENOBUFS) return link;
      // ENOBUFS means the kernel dropped messages, so both kinds of change are assumed.
      link = *tc = true;  // reports were lost: anything may have happened
      continue;
    }
    if (n == 0) return link;
    unsigned int left = static_cast<unsigned int>(n);
    for (struct nlmsghdr* h = reinterpret_cast<struct nlmsghdr*>(buf); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      // This type range covers the qdisc, class and filter messages.
      if (h->nlmsg_type >= RTM_NEWQDISC && h->nlmsg_type <= RTM_GETTFILTER) *tc = true;
      if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg))) continue;
      const struct ifinfomsg* ifi = static_cast<const struct ifinfomsg*>(NLMSG_DATA(h));
      std::string name;
      int attrLeft = static_cast<int>(IFLA_PAYLOAD(h));
      for (const struct rtattr* a = IFLA_RTA(ifi); RTA_OK(a, attrLeft); a = RTA_NEXT(a, attrLeft)) {
        if (a->rta_type == IFLA_IFNAME) {
          const char* text = static_cast<const char*>(RTA_DATA(a));
          // The length is bounded by the attribute's payload in case the name lacks its NUL.
          name.assign(text, strnlen(text, RTA_PAYLOAD(a)));
        }
      }
      if (name.empty()) continue;
      if (h->nlmsg_type == RTM_DELLINK) {
        // links_ is read and written only here, on the keeper's thread, so it is not guarded by
        // mu_.
        links_.erase(name);
        link = true;  // to report it missing
        continue;
      }
      const bool up = (ifi->ifi_flags & IFF_UP) != 0;
      auto known = links_.find(name);
      // A different index under a known name means the device was deleted and created again.
      const bool appeared = known == links_.end() || known->second.index != ifi->ifi_index;
      const bool cameUp = up && (known == links_.end() || !known->second.up);
      links_[name] = Link{ifi->ifi_index, up};
      if (!appeared && !cameUp) continue;
      link = true;
      // A new device, or one back up, gets its repairs afresh.
      std::lock_guard<std::mutex> lock(mu_);
      auto d = devices_.find(name);
      // Clears the record's counters, times and error but keeps its last state, so the device is
      // repaired without waiting out an earlier hold.
      if (d != devices_.end()) d->second = Device{0, 0, {}, {}, "", d->second.lastState};
    }
  }
}

bool RuleKeeper::Check() {
  ORVIFwTcStatus* raw = nullptr;
  if (ORVIFwTcStatusGet(kLiveDir, &raw) != 0) {
    const std::string error = StoreError(-1);
    if (error != checkError_) LogLine("cannot check the devices' rules: " + error);
    // The error is logged only when it differs from the last one, so a lasting failure is logged
    // once.
    checkError_ = error;  // said once, not at every check
    return true;
  }
  checkError_.clear();
  std::unique_ptr<ORVIFwTcStatus, decltype(&ORVIFwTcStatusFree)> status(raw, ORVIFwTcStatusFree);
  if (status->kernel == 0) return false;
  for (int i = 0; i < status->count; ++i) {
    const ORVIFwTcDeviceState& d = status->devices[i];
    const std::string name = d.device;
    if (name.empty()) continue;  // no device to repair (upload without a WAN interface)
    const Clock::time_point now = Clock::now();
    bool repair = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // operator[] creates a record the first time a device is seen.
      Device& rec = devices_[name];
      if (d.state == ORVI_TC_IN_SYNC) {
        rec.failures = 0;
        rec.error.clear();
      } else if (d.state == ORVI_TC_MISSING) {
        if (rec.lastState != ORVI_TC_MISSING) {
          LogLine(name + " is missing (" + d.reason + "): its rules are applied when it appears");
        }
      } else {
        // held starts at the clock's epoch, so a device with no hold is repaired at once.
        repair = now >= rec.held;
      }
      rec.lastState = d.state;
    }
    // Repair runs outside the lock, so Annotate and Reapply are not held up while the store
    // re-applies the rules.
    if (repair) Repair(name, d.reason);
  }
  return true;
}

void RuleKeeper::Repair(const std::string& name, const std::string& why) {
  const int r = ORVIFwTcDeviceReapply(kLiveDir, name.c_str(), ORVI_TC_REAPPLY_IF_NEEDED);
  // Result 1 means the store found nothing to re-apply.
  if (r == 1) return;  // put right in the meantime
  const std::string error = r < 0 ? StoreError(r) : "";
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  Device& rec = devices_[name];
  if (r < 0) {
    ++rec.failures;
    rec.error = error;
    // With a 30 s interval, the first, second and third failures wait 30, 60 and 120 s.
    rec.held = now + Backoff(rec.failures);
    LogLine("cannot repair " + name + " (" + why + "): " + error + "; next try in " +
            std::to_string(Seconds(rec.held - now)) + " s");
    return;
  }
  rec.failures = 0;
  rec.error.clear();
  // quick counts repairs less than 10 s apart. Example: the fourth such repair gives quick=4 > 3
  // and a hold of Backoff(1), one interval; the fifth holds two intervals.
  rec.quick = now - rec.lastRepair < kFightWindow ? rec.quick + 1 : 1;
  rec.lastRepair = now;
  std::string line = "repaired " + name + ": its stored rules are applied again (" + why + ")";
  if (rec.quick > kFreeRepairs) {
    rec.held = now + Backoff(rec.quick - kFreeRepairs);
    line += "; it keeps drifting, the next repair waits " +
            std::to_string(Seconds(rec.held - now)) + " s";
  }
  // Marked in sync so that NextCheck does not wake early for this device.
  rec.lastState = ORVI_TC_IN_SYNC;
  LogLine(line);
}

// The interval, doubled n-1 times and capped at kMaxHold; n of 1 or less gives the interval.
// Example: 30 s with n=8 gives 3840 s, capped to 3600. The loop stops at the cap, so large n
// cannot overflow.
RuleKeeper::Clock::duration RuleKeeper::Backoff(int n) const {
  Clock::duration d = interval_;
  for (int i = 1; i < n && d < kMaxHold; ++i) d *= 2;
  return std::min<Clock::duration>(d, kMaxHold);
}

RuleKeeper::Clock::time_point RuleKeeper::NextCheck(Clock::time_point now) const {
  Clock::time_point next = now + interval_;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& entry : devices_) {
    const Device& rec = entry.second;
    // Only drifted or unapplied devices with a future hold pull the check earlier. A missing
    // device waits for a link event or the interval.
    const bool waiting = rec.lastState == ORVI_TC_DRIFTED || rec.lastState == ORVI_TC_NOT_APPLIED;
    if (waiting && rec.held > now) next = std::min(next, rec.held);
  }
  return next;
}

void RuleKeeper::Annotate(Json::Value* status) const {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  for (Json::Value& device : (*status)["devices"]) {
    device["repair"] = Json::Value();
    auto rec = devices_.find(device["device"].asString());
    // "repair" stays null unless the device has failures or a hold still pending. next_try_s is 0
    // once the hold has passed.
    if (rec == devices_.end() || (rec->second.failures == 0 && rec->second.held <= now)) continue;
    Json::Value repair(Json::objectValue);
    repair["failures"] = rec->second.failures;
    repair["error"] = rec->second.error;
    repair["next_try_s"] =
        static_cast<Json::Int64>(rec->second.held > now ? Seconds(rec->second.held - now) : 0);
    device["repair"] = repair;
  }
}

bool RuleKeeper::Reapply(const std::string& device, std::string* error) {
  // Flag 0, unlike Repair's ORVI_TC_REAPPLY_IF_NEEDED, asks for the rules to be re-applied
  // whatever the device's state.
  const int r = ORVIFwTcDeviceReapply(kLiveDir, device.c_str(), 0);
  if (r < 0) {
    *error = StoreError(r);
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // A re-apply on request starts the device's record afresh, clearing failures, holds and the
  // count of quick repairs.
  devices_[device] = Device{0, 0, {}, {}, "", ORVI_TC_IN_SYNC};
  LogLine("re-applied the stored rules of " + device + " as asked");
  return true;
}

}  // namespace tcapi
