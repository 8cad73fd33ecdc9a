// Tests against the real kernel, in network namespaces of the test's own:
//
//   W (WAN host)           R (the appliance)                       L (LAN host)
//   w0 .1.2 ---veth--- rw0 .1.1       br0 .2.1 [port rl0] ---veth--- l0 .2.2
//
// in 10.211.0.0/16 and fd00:211::/48 alike (w0 fd00:211:1::2, ...).
// R forwards between rw0 and br0, so traffic from W to L leaves R through
// br0, where the appliance shapes "download" traffic. The fixture skips
// visibly without root, namespaces or HTB/u32, and points ORVI_ROOT at a
// fresh appliance root and ORVI_TC_NETNS at R, so that the rule store of
// this process and of the tcapi it runs works on R's devices.
#ifndef TC_TESTS_KERNEL_KERNEL_ENV_H
#define TC_TESTS_KERNEL_KERNEL_ENV_H

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tc_support.h"

namespace kerneltest {

using tcsupport::RunResult;

const char kRules[] = "ORVI.Core.Network.TrafficControl.Rules";
const char kRouterRules[] = "ORVI.Core.Network.TrafficControl.RouterRules";
const char kW4[] = "10.211.1.2", kL4[] = "10.211.2.2", kL6[] = "fd00:211:2::2";
// Fixed MAC addresses (w0 1, rw0 2, rl0 3, l0 4, br0 5) and neighbour
// entries: no test waits for, or counts, ARP and neighbour discovery.
inline std::string Mac(int n) { return "02:11:00:00:00:0" + std::to_string(n); }

// /usr/sbin/NAME, or /sbin/NAME where /usr is not merged.
inline std::string Sbin(const std::string& name) {
  return access(("/usr/sbin/" + name).c_str(), X_OK) == 0 ? "/usr/sbin/" + name : "/sbin/" + name;
}

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// An appliance root for tcapi in kernel mode: router, WAN rw0, the given
// bridges (listed whether the kernel has them or not) with a 125000 KB/s
// bound each, and an empty etc/tc/.
inline tcsupport::TempDir MakeRoot(const std::vector<std::string>& bridges = {"br0"}) {
  tcsupport::TempDir dir("tck-root-");
  std::filesystem::create_directories(dir.Join("etc/tc"));
  std::string conf = "support_net_topology=yes\nnet_topology=router\nwan_interface=rw0\n";
  for (const std::string& bridge : bridges) {
    conf += "tc_bandwidth_" + bridge + "=125000\n";
    std::filesystem::create_directories(dir.Join("sys/class/net/" + bridge + "/bridge"));
  }
  tcsupport::WriteFile(dir.Join("etc/orviinfo.conf"), conf);
  for (const std::string dev : {"br0", "rw0", "rl0"}) {
    std::filesystem::create_directories(dir.Join("sys/class/net/" + dev));
    tcsupport::WriteFile(dir.Join("sys/class/net/" + dev + "/type"), "1\n");
  }
  return dir;
}

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = geteuid() == 0 ? "" : "kernel tests need root";
    const std::string self = "tck-" + std::to_string(getpid()) + "-";
    w_ = self + "w", r_ = self + "r", l_ = self + "l";
    const std::pair<std::vector<std::string>, std::string> steps[] = {
        {{"netns", "add", w_}, ""},
        {{"netns", "add", r_}, ""},
        {{"netns", "add", l_}, ""},
        {{"-n", w_, "-batch", "-"}, Host("w0", "rw0", 1, 2, 2, "1")},
        {{"-n", l_, "-batch", "-"}, Host("l0", "rl0", 4, 3, 5, "2")},
        {{"-n", r_, "-batch", "-"},
         "link add br0 address " + Mac(5) + " type bridge\nlink set rl0 master br0\n" +
             "addr add 10.211.1.1/24 dev rw0\naddr add fd00:211:1::1/64 dev rw0 nodad\n" +
             "addr add 10.211.2.1/24 dev br0\naddr add fd00:211:2::1/64 dev br0 nodad\n" +
             "link set lo up\nlink set rw0 up\nlink set rl0 up\nlink set br0 up\n" +
             Neighbours("1", "2", 1, "rw0") + Neighbours("2", "2", 4, "br0")},
        {{"netns", "exec", r_, Sbin("sysctl"), "-qw", "net.ipv4.ip_forward=1",
          "net.ipv6.conf.all.forwarding=1"},
         ""},
        // A kernel without HTB, u32 or pfifo cannot run these tests.
        {{"netns", "exec", r_, Sbin("tc"), "-batch", "-"},
         "qdisc add dev br0 root handle 1: htb default 2\n"
         "class add dev br0 parent 1: classid 1:2 htb rate 1mbit\n"
         "qdisc add dev br0 parent 1:2 handle 2: pfifo limit 10\n"
         "filter add dev br0 parent 1: protocol ip prio 1 u32 match u32 0 0 flowid 1:2\n"
         "qdisc del dev br0 root\n"}};
    for (const auto& step : steps) {
      const RunResult r = why.empty() ? Ip(step.first, step.second) : RunResult();
      if (why.empty() && r.exitCode != 0) why = "cannot build the test network: " + r.err;
    }
    if (!why.empty()) {
      std::fprintf(stderr, "SKIPPED: %s\n", why.c_str());
      GTEST_SKIP() << "SKIPPED: " << why;
    }
    setenv("ORVI_ROOT", root_.path().c_str(), 1);
    setenv("ORVI_TC_NETNS", r_.c_str(), 1);
    setenv("ORVI_TC_APPLY", "kernel", 1);
  }
  void TearDown() override {
    for (const char* name : {"ORVI_ROOT", "ORVI_TC_NETNS", "ORVI_TC_APPLY"}) unsetenv(name);
    for (const std::string& ns : {w_, r_, l_}) Ip({"netns", "del", ns});
  }

  static RunResult Ip(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{Sbin("ip")};
    argv.insert(argv.end(), args.begin(), args.end());
    return tcsupport::Run(argv, {}, input, std::chrono::seconds(60));
  }
  // argv in R, extraEnv added to this process's environment.
  RunResult Exec(std::vector<std::string> argv,
                 const std::map<std::string, std::string>& extraEnv = {}) const {
    argv.insert(argv.begin(), {Sbin("ip"), "netns", "exec", r_});
    return tcsupport::Run(argv, extraEnv, "", std::chrono::seconds(60));
  }
  // A command line in R, words split at blanks; "ip" and "tc" are iproute2's.
  RunResult InR(const std::string& line) const {
    std::vector<std::string> argv;
    std::istringstream words(line);
    for (std::string w; words >> w;) argv.push_back(w == "ip" || w == "tc" ? Sbin(w) : w);
    return Exec(argv);
  }
  // The output of `tc LINE` in R ("" on failure); the qdiscs, classes and
  // filters of a device of R.
  std::string Tc(const std::string& line) const {
    const RunResult r = InR("tc " + line);
    return r.exitCode == 0 ? r.out : std::string();
  }
  std::string Tree(const std::string& dev = "br0") const {
    return Tc("qdisc show dev " + dev) + Tc("class show dev " + dev) + Tc("filter show dev " + dev);
  }
  // `tcapi call` in R, in kernel mode on `root` (the fixture's when null).
  RunResult Call(const std::string& api, const char* method, const std::string& params,
                 const tcsupport::TempDir* root = nullptr) const {
    const std::string dir = (root != nullptr ? *root : root_).path();
    return Exec({tcsupport::TcapiPath(), "call", api, method, params, "--root", dir},
                {{"ORVI_ROOT", dir}});
  }
  const tcsupport::TempDir& root() const { return root_; }

  std::string w_, r_, l_;

 private:
  static std::string Neighbours(const std::string& net, const std::string& host, int mac,
                                const std::string& dev) {
    std::string out;
    for (const std::string& addr : {"10.211." + net + "." + host, "fd00:211:" + net + "::" + host})
      out += "neigh replace " + addr + " lladdr " + Mac(mac) + " dev " + dev + " nud permanent\n";
    return out;
  }
  // W or L: a veth pair to R, .2 of its network, R's .1 the default route.
  std::string Host(const std::string& dev, const std::string& peer, int mac, int peerMac,
                   int routerMac, const std::string& net) const {
    return "link add " + dev + " address " + Mac(mac) + " type veth peer name " + peer +
           " address " + Mac(peerMac) + " netns " + r_ + "\naddr add 10.211." + net + ".2/24 dev " +
           dev + "\naddr add fd00:211:" + net + "::2/64 dev " + dev + " nodad\nlink set lo up\n" +
           "link set " + dev + " up\nroute add default via 10.211." + net + ".1\n" +
           "route add ::/0 via fd00:211:" + net + "::1\n" + Neighbours(net, "1", routerMac, dev);
  }

  tcsupport::TempDir root_ = MakeRoot();
};

}  // namespace kerneltest

#endif
