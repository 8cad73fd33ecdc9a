/*
 * Builds and removes the three-namespace test topology by running ip and tc as child processes,
 * and gives tests helpers to run programs, switch namespaces and set sysctls inside it. Topology
 * derives its namespace names from the pid plus a per-process serial. Create first deletes
 * namespaces left by dead processes, then adds namespaces, links, addresses, routes, permanent
 * neighbours and forwarding, recording each namespace in made_ for Destroy. Exec wraps argv in `ip
 * netns exec`, and Tc and TrafficControlUnavailable build on it. InNamespace moves the calling
 * thread for its lifetime, which SetSysctl needs so its write lands in the target namespace;
 * ApplianceRoot writes a config and sysfs-like tree into a temporary directory.
 */
#include "netns_env.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace kerneltest {
namespace {

// Paths are tried in list order; "" when none is executable, which KernelTestsUnavailable reports
// as the program missing.
std::string FirstExecutable(const std::vector<const char*>& paths) {
  for (const char* p : paths) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

const char kPrefix[] = "tck-";

// Namespaces of earlier test processes that died before cleaning up.
void RemoveStaleNamespaces() {
  DIR* d = opendir("/run/netns");
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(kPrefix, 0) != 0) continue;
    // sizeof kPrefix - 1 skips "tck-" but not the terminator, so for "tck-1234-w0" strtol reads
    // 1234 and stops at the dash. Signal 0 only probes: ESRCH means no such process, while EPERM
    // (alive, not ours) keeps the namespace.
    long pid = std::strtol(name.c_str() + sizeof kPrefix - 1, nullptr, 10);
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  closedir(d);
  // Deletion waits until the directory has been read and closed; failures are ignored.
  for (const std::string& name : stale) Run({IpPath(), "netns", "del", name});
}

}  // namespace

std::string IpPath() { return FirstExecutable({"/usr/sbin/ip", "/sbin/ip", "/bin/ip"}); }
std::string TcPath() { return FirstExecutable({"/usr/sbin/tc", "/sbin/tc"}); }

std::string KernelTestsUnavailable() {
  if (geteuid() != 0) return "kernel tests need root";
  if (IpPath().empty()) return "the ip program (iproute2) is missing";
  if (TcPath().empty()) return "the tc program (iproute2) is missing";
  return "";
}

Topology::Topology() {
  const std::string base = kPrefix + std::to_string(getpid()) + "-";
  // With pid 1234, the first Topology gets "tck-1234-w0" and the next "tck-1234-w1".
  static int serial = 0;  // several topologies in one process stay apart
  const std::string n = std::to_string(serial++);
  w_ = base + "w" + n;
  r_ = base + "r" + n;
  l_ = base + "l" + n;
}

Topology::~Topology() { Destroy(); }

bool Topology::Ip(const std::vector<std::string>& args, std::string* error) {
  std::vector<std::string> argv{IpPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcResult r = Run(argv);
  if (r.exitCode == 0) return true;
  std::string cmd;
  for (const auto& a : args) cmd += " " + a;
  *error = "ip" + cmd + ": " + r.err;
  return false;
}

bool Topology::Create(std::string* error) {
  RemoveStaleNamespaces();
  // Each namespace is recorded right after it is added, so a later failure still leaves Destroy
  // able to delete everything that exists.
  for (const std::string* ns : {&w_, &r_, &l_}) {
    if (!Ip({"netns", "add", *ns}, error)) return false;
    made_.push_back(*ns);
  }
  // Order matters: veth peers are created straight into R, br0 must exist before rl0 joins it, and
  // default routes come last because their gateways must be reachable over links already up.
  // "nodad" makes IPv6 addresses usable at once instead of tentative.
  const std::vector<std::vector<std::string>> steps = {
      {"-n", w_, "link", "add", "w0", "type", "veth", "peer", "name", "rw0", "netns", r_},
      {"-n", l_, "link", "add", "l0", "type", "veth", "peer", "name", "rl0", "netns", r_},
      {"-n", r_, "link", "add", "br0", "type", "bridge"},
      {"-n", r_, "link", "set", "rl0", "master", "br0"},
      {"-n", w_, "addr", "add", "10.211.1.2/24", "dev", "w0"},
      {"-n", w_, "addr", "add", "fd00:211:1::2/64", "dev", "w0", "nodad"},
      {"-n", r_, "addr", "add", "10.211.1.1/24", "dev", "rw0"},
      {"-n", r_, "addr", "add", "fd00:211:1::1/64", "dev", "rw0", "nodad"},
      {"-n", r_, "addr", "add", "10.211.2.1/24", "dev", "br0"},
      {"-n", r_, "addr", "add", "fd00:211:2::1/64", "dev", "br0", "nodad"},
      {"-n", l_, "addr", "add", "10.211.2.2/24", "dev", "l0"},
      {"-n", l_, "addr", "add", "fd00:211:2::2/64", "dev", "l0", "nodad"},
      {"-n", w_, "link", "set", "lo", "up"},
      {"-n", r_, "link", "set", "lo", "up"},
      {"-n", l_, "link", "set", "lo", "up"},
      {"-n", w_, "link", "set", "w0", "up"},
      {"-n", r_, "link", "set", "rw0", "up"},
      {"-n", r_, "link", "set", "rl0", "up"},
      {"-n", r_, "link", "set", "br0", "up"},
      {"-n", l_, "link", "set", "l0", "up"},
      {"-n", w_, "route", "add", "default", "via", "10.211.1.1"},
      {"-n", w_, "-6", "route", "add", "default", "via", "fd00:211:1::1"},
      {"-n", l_, "route", "add", "default", "via", "10.211.2.1"},
      {"-n", l_, "-6", "route", "add", "default", "via", "fd00:211:2::1"},
  };
  for (const auto& step : steps) {
    if (!Ip(step, error)) return false;
  }
  // Fixed neighbour entries: no test waits for, or counts, ARP and neighbour
  // discovery (which right after the links come up does not always succeed).
  const std::string wMac = Mac(w_, "w0"), rwMac = Mac(r_, "rw0"), brMac = Mac(r_, "br0"),
                    lMac = Mac(l_, "l0");
  const std::vector<std::vector<std::string>> neighbours = {
      {w_, "10.211.1.1", rwMac, "w0"}, {w_, "fd00:211:1::1", rwMac, "w0"},
      {r_, "10.211.1.2", wMac, "rw0"}, {r_, "fd00:211:1::2", wMac, "rw0"},
      {r_, "10.211.2.2", lMac, "br0"}, {r_, "fd00:211:2::2", lMac, "br0"},
      {l_, "10.211.2.1", brMac, "l0"}, {l_, "fd00:211:2::1", brMac, "l0"},
  };
  for (const auto& n : neighbours) {
    // ip prints a MAC as 17 characters ("aa:bb:cc:dd:ee:ff"); Mac yields "" when the lookup fails,
    // which is caught here instead of being written as a neighbour address.
    if (n[2].size() != 17) {
      *error = "cannot read the MAC address of a test device";
      return false;
    }
    if (!Ip({"-n", n[0], "neigh", "replace", n[1], "lladdr", n[2], "dev", n[3], "nud", "permanent"},
            error))
      return false;
  }
  // Forwarding sysctls are per namespace, so they are set from inside R.
  if (!SetSysctl(r_, "/proc/sys/net/ipv4/ip_forward") ||
      !SetSysctl(r_, "/proc/sys/net/ipv6/conf/all/forwarding")) {
    *error = "cannot enable forwarding in the appliance namespace";
    return false;
  }
  return true;
}

void Topology::Destroy() {
  for (const std::string& ns : made_) Run({IpPath(), "netns", "del", ns});
  made_.clear();
}

std::string Topology::LanHostMac() const { return Mac(l_, "l0"); }

std::string Topology::Mac(const std::string& ns, const std::string& dev) const {
  ProcResult r = Run({IpPath(), "-n", ns, "-br", "link", "show", dev});
  // "l0@if5   UP   aa:bb:cc:dd:ee:ff <...>"
  size_t pos = 0;
  // Skips two blank-separated fields (name, state): in "l0@if5   UP   aa:…" the first pass stops
  // at "UP", the second at the MAC. Empty output from a failed ip gives npos and "".
  for (int field = 0; field < 2; ++field) {
    pos = r.out.find_first_of(" \t", pos);
    pos = r.out.find_first_not_of(" \t", pos);
    if (pos == std::string::npos) return "";
  }
  return r.out.substr(pos, 17);
}

ProcResult Topology::Exec(const std::string& ns, const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& extraEnv) const {
  std::vector<std::string> full{IpPath(), "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  // The child gets extraEnv on top of the environment and a 60-second limit.
  return Run(full, extraEnv, "", std::chrono::seconds(60));
}

std::string Topology::Tc(const std::string& ns, const std::vector<std::string>& args) const {
  std::vector<std::string> argv{TcPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcResult r = Exec(ns, argv);
  // Failure and an empty listing both come back as "".
  return r.exitCode == 0 ? r.out : std::string();
}

std::string Topology::TrafficControlUnavailable() const {
  const std::vector<std::vector<std::string>> probe = {
      {"qdisc", "add", "dev", "br0", "root", "handle", "1:", "htb", "default", "2"},
      {"class", "add", "dev", "br0", "parent", "1:", "classid", "1:2", "htb", "rate", "1mbit"},
      {"qdisc", "add", "dev", "br0", "parent", "1:2", "handle", "2:", "pfifo", "limit", "10"},
      {"filter", "add", "dev", "br0", "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match",
       "u32", "0", "0", "flowid", "1:2"},
  };
  std::string why;
  // Each probe builds on the one before (class under 1:, pfifo under 1:2, filter at 1:), so the
  // first failure stops the loop and its stderr is the reason.
  for (const auto& args : probe) {
    std::vector<std::string> argv{TcPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcResult r = Exec(r_, argv);
    if (r.exitCode != 0) {
      why = "tc " + args[0] + " " + args[1] + " failed: " + r.err;
      break;
    }
  }
  // Runs either way so whatever the probes added is gone before tests start; its own failure, when
  // nothing was added, is ignored.
  Exec(r_, {TcPath(), "qdisc", "del", "dev", "br0", "root"});
  return why;
}

InNamespace::InNamespace(const std::string& ns) {
  // thread-self, because setns moves only the calling thread; if either open fails, ok_ stays
  // false and the thread stays where it was.
  original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (original_ >= 0 && target >= 0) ok_ = setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) close(target);
}

InNamespace::~InNamespace() {
  if (original_ < 0) return;
  // A thread left in a test namespace would run everything after it in the wrong namespace, so the
  // process stops instead.
  if (ok_ && setns(original_, CLONE_NEWNET) != 0) std::abort();  // never run on in a test ns
  close(original_);
}

bool SetSysctl(const std::string& ns, const std::string& procPath) {
  InNamespace in(ns);
  if (!in.ok()) return false;
  std::ofstream f(procPath);
  f << "1\n";
  f.close();
  // Closing first flushes the write, so a rejected value shows up in fail().
  return !f.fail();
}

ApplianceRoot::ApplianceRoot(const std::map<std::string, long long>& bandwidthKBps,
                             const std::vector<std::string>& extraBridges)
    : dir_("tck-root-") {
  std::filesystem::create_directories(dir_.Join("etc/tc"));
  std::string conf = "support_net_topology=yes\nnet_topology=router\nwan_interface=rw0\n";
  for (const auto& kv : bandwidthKBps)
    conf += "tc_bandwidth_" + kv.first + "=" + std::to_string(kv.second) + "\n";
  tcsupport::WriteFile(dir_.Join("etc/orviinfo.conf"), conf);
  for (const char* dev : {"br0", "rw0", "rl0"}) {
    std::filesystem::create_directories(dir_.Join(std::string("sys/class/net/") + dev));
    // Type 1 is the kernel's Ethernet link type.
    tcsupport::WriteFile(dir_.Join(std::string("sys/class/net/") + dev + "/type"), "1\n");
  }
  std::vector<std::string> bridges = extraBridges;
  // br0 is always listed; a duplicate in extraBridges is harmless because create_directories
  // accepts an existing directory.
  bridges.push_back("br0");
  for (const std::string& bridge : bridges)
    std::filesystem::create_directories(dir_.Join("sys/class/net/" + bridge + "/bridge"));
}

std::map<std::string, std::string> ApplianceRoot::KernelEnv() const {
  return {{"ORVI_ROOT", dir_.path()}, {"ORVI_TC_APPLY", "kernel"}};
}

}  // namespace kerneltest
