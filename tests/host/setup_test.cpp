// `tcapi setup` against a scratch root with fake interfaces, route tables
// and forwarding switch.
#include "host_test_util.h"

using tcsupport::PathExists;
using tcsupport::ReadFile;
using tcsupport::RunResult;
using tcsupport::TempDir;
using tcsupport::WriteFile;

namespace {

const char kV4Header[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
// wan0 is the default route at metric 100, eth0 one at metric 200; a LAN
// route that is not a default.
const char kV4Default[] =
    "eth0\t00000000\t0101A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
    "wan0\t00000000\t010010AC\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
// An IPv6 default through eth0, and the kernel's unreachable default on lo.
const char kV6Default[] =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fe800000000000000000000000000001 00000400 00000001 00000000 00000003     eth0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
// Before wan0's default, defaults that carry no traffic at lower metrics:
// one with no interface, one marked unreachable.
const char kV4Rejecting[] =
    "*\t00000000\t00000000\t0001\t0\t0\t10\t00000000\t0\t0\t0\n"
    "eth0\t00000000\t00000000\t0201\t0\t0\t20\t00000000\t0\t0\t0\n"
    "wan0\t00000000\t010010AC\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
const char kOldKeys[] = "wan_interface=old0\n";

std::string Keys(const std::string& topology, const std::string& wan,
                 const std::string& extra = "") {
  return "# Written by tcapi setup; see tcapi(1).\nsupport_net_topology=yes\nnet_topology=" +
         topology + "\nwan_interface=" + wan + "\n" + extra;
}

struct Case {
  const char* name;
  const char* v4Routes;  // after the header
  const char* v6Routes;
  const char* forward;  // ip_forward
  bool bridge;          // br0 exists
  bool keyFileExists;
  std::vector<std::string> args;
  int exitCode;
  std::string keys;     // the key file afterwards
  const char* message;  // in the output
};

TEST(Setup, WritesWhatTheSystemAndOptionsSay) {
  const std::string routerWan0 = Keys("router", "wan0");
  // clang-format off
  const Case cases[] = {
      {"lowest-metric IPv4 default, forwarding", kV4Default, kV6Default, "1", false, false, {},
       0, routerWan0, "WAN wan0: the default route's; router mode on"},
      {"unreachable defaults passed over", kV4Rejecting, "", "1", false, false, {},
       0, routerWan0, "WAN wan0: the default route's"},
      {"IPv6 default when IPv4 has none, a bridge", "", kV6Default, "0", true, false, {},
       0, Keys("router", "eth0"), "router mode on: bridge br0"},
      {"no forwarding, no bridge", kV4Default, "", "0", false, false, {},
       0, Keys("standalone", "wan0"), "router mode off"},
      {"no default route", "", "", "1", false, false, {},
       2, "", "no default route"},
      {"--wan and --no-router override", kV4Default, "", "1", true, false, {"--wan", "eth0", "--no-router"},
       0, Keys("standalone", "eth0"), "WAN eth0: given"},
      {"--wan unknown", kV4Default, "", "1", false, false, {"--wan", "eth9"},
       2, "", "eth9: no such network interface"},
      {"--wan not a name", kV4Default, "", "1", false, false, {"--wan", "a=b"},
       2, "", "is not an interface name"},
      {"existing key file kept", kV4Default, "", "1", false, true, {},
       2, kOldKeys, "exists; give --force"},
      {"existing key file replaced with --force", kV4Default, "", "1", false, true, {"--force"},
       0, routerWan0, "wrote"},
      {"--bound", kV4Default, "", "1", false, false, {"--bound", "wan0=012500", "--bound", "eth0=1"},
       0, Keys("router", "wan0", "tc_bandwidth_wan0=12500\ntc_bandwidth_eth0=1\n"), "tc_bandwidth_wan0=12500"},
      {"--bound unknown interface", kV4Default, "", "1", false, false, {"--bound", "eth9=100"},
       2, "", "eth9: no such network interface"},
      {"--bound zero", kV4Default, "", "1", false, false, {"--bound", "wan0=0"},
       2, "", "whole number from 1"},
      {"--bound beyond 32 bits", kV4Default, "", "1", false, false, {"--bound", "wan0=2147483648"},
       2, "", "whole number from 1"},
      {"--bound without a rate", kV4Default, "", "1", false, false, {"--bound", "wan0"},
       2, "", "expected IFACE=KB/s"},
      {"--bound twice", kV4Default, "", "1", false, false, {"--bound", "wan0=1", "--bound", "wan0=2"},
       2, "", "given twice"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const char* dev : {"sys/class/net/eth0", "sys/class/net/wan0", "proc/net/x",
                            "proc/sys/net/ipv4/x", "etc/x"}) {
      ASSERT_EQ(tcsupport::Run({"/bin/mkdir", "-p", root.Join(dev)}).exitCode, 0);
    }
    if (c.bridge) {
      ASSERT_EQ(
          tcsupport::Run({"/bin/mkdir", "-p", root.Join("sys/class/net/br0/bridge")}).exitCode, 0);
    }
    WriteFile(root.Join("proc/net/route"), std::string(kV4Header) + c.v4Routes);
    WriteFile(root.Join("proc/net/ipv6_route"), c.v6Routes);
    WriteFile(root.Join("proc/sys/net/ipv4/ip_forward"), c.forward);
    if (c.keyFileExists) WriteFile(root.Join("etc/orviinfo.conf"), kOldKeys);

    std::vector<std::string> args = {"setup"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = tcsupport::RunTcapi(args, "", {{"ORVI_ROOT", root.path()}});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_THAT(r.out + r.err, ::testing::HasSubstr(c.message));
    const std::string keyFile = root.Join("etc/orviinfo.conf");
    EXPECT_EQ(PathExists(keyFile) ? ReadFile(keyFile) : "", c.keys);
    // What was written is printed; a refusal changes nothing.
    if (c.exitCode == 0) {
      EXPECT_THAT(r.out, ::testing::EndsWith(c.keys));
    }
    EXPECT_EQ(tcsupport::IsDir(root.Join("etc/tc")), c.exitCode == 0);
  }
}

}  // namespace
