// `tcapi setup` against a scratch root with fake interfaces, route tables
// and forwarding switch.
#include <filesystem>

#include "host_test_util.h"

namespace {

const char kV4Header[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
// Before wan0's default at metric 100: a VPN's 0.0.0.0/1, and defaults
// that carry no traffic (no interface, unreachable); eth0's default at 200
// and a LAN route after it.
const char kV4Default[] =
    "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n"
    "*\t00000000\t00000000\t0001\t0\t0\t10\t00000000\t0\t0\t0\n"
    "eth0\t00000000\t00000000\t0201\t0\t0\t20\t00000000\t0\t0\t0\n"
    "eth0\t00000000\t0101A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
    "wan0\t00000000\t010010AC\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
// ::/1 through a VPN and a default through lo at metric 1, one through wan0
// that is down at 0; the only usable default goes through eth0, at 0x400.
const char kV6[] =
    "00000000000000000000000000000000 01 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000001 00000001 00000000 00000001     tun0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000001 00000001 00000000 00000001       lo\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fe800000000000000000000000000001 00000000 00000001 00000000 00000002     wan0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fe800000000000000000000000000001 00000400 00000001 00000000 00000003     eth0\n";
const char kOldKeys[] = "wan_interface=old0\n";

std::string Keys(const std::string& topology, const std::string& wan) {
  return "# Written by tcapi setup; see tcapi(1).\nsupport_net_topology=yes\nnet_topology=" +
         topology + "\nwan_interface=" + wan + "\n";
}

TEST(Setup, WritesWhatTheSystemAndOptionsSay) {
  const std::string routerWan0 = Keys("router", "wan0");
  const struct {
    const char* v4Routes;  // after the header
    const char* forward;   // ip_forward
    const char* has;       // "bridge": br0 is one; "keys": a key file; "etc-file": etc is a file
    std::vector<std::string> args;
    int exitCode;
    std::string keys;     // the key file afterwards
    const char* message;  // in the output
  } cases[] = {
      // clang-format off
      {kV4Default, "1", "", {}, 0, routerWan0, "WAN wan0: the default route's; router mode on"},
      {"", "0", "bridge", {}, 0, Keys("router", "eth0"), "router mode on: bridge br0"},
      {kV4Default, "0", "", {}, 0, Keys("standalone", "wan0"), "router mode off"},
      {"", "1", "no-v6", {}, 2, "", "no default route"},
      {kV4Default, "1", "bridge", {"--wan", "eth0", "--no-router"}, 0, Keys("standalone", "eth0"), "WAN eth0: given"},
      {kV4Default, "1", "", {"--wan", "eth9"}, 2, "", "eth9: no such network interface"},
      {kV4Default, "1", "", {"--wan", "a=b"}, 2, "", "is not an interface name"},
      {kV4Default, "1", "keys", {}, 2, kOldKeys, "exists; give --force"},
      {kV4Default, "1", "keys", {"--force"}, 0, routerWan0, "wrote"},
      {kV4Default, "1", "etc-file", {}, 2, "", "/etc: Not a directory"},
      {kV4Default, "1", "", {"--bound", "wan0=012500", "--bound", "eth0=1"}, 0, Keys("router", "wan0") + "tc_bandwidth_wan0=12500\ntc_bandwidth_eth0=1\n", "tc_bandwidth_wan0=12500"},
      {kV4Default, "1", "", {"--bound", "wan0=0"}, 2, "", "whole number from 1"},
      {kV4Default, "1", "", {"--bound", "wan0=2147483648"}, 2, "", "whole number from 1"},
      {kV4Default, "1", "", {"--bound", "wan0"}, 2, "", "expected IFACE=KB/s"},
      {kV4Default, "1", "", {"--bound", "wan0=1", "--bound", "wan0=2"}, 2, "", "given twice"},
      // clang-format on
  };
  for (const auto& c : cases) {
    const std::string has = c.has;
    SCOPED_TRACE(has + " " + c.forward + " " + c.message);
    tcsupport::TempDir root;
    for (const char* dir :
         {"sys/class/net/eth0", "sys/class/net/wan0", "proc/net", "proc/sys/net/ipv4"})
      std::filesystem::create_directories(root.Join(dir));
    if (has == "bridge") std::filesystem::create_directories(root.Join("sys/class/net/br0/bridge"));
    tcsupport::WriteFile(root.Join("proc/net/route"), std::string(kV4Header) + c.v4Routes);
    tcsupport::WriteFile(root.Join("proc/net/ipv6_route"), has == "no-v6" ? "" : kV6);
    tcsupport::WriteFile(root.Join("proc/sys/net/ipv4/ip_forward"), c.forward);
    if (has != "etc-file") std::filesystem::create_directories(root.Join("etc"));
    if (has == "etc-file") tcsupport::WriteFile(root.Join("etc"), "");
    if (has == "keys") tcsupport::WriteFile(root.Join("etc/orviinfo.conf"), kOldKeys);

    std::vector<std::string> args = {"setup"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    tcsupport::RunResult r = tcsupport::RunTcapi(args, "", {{"ORVI_ROOT", root.path()}});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_THAT(r.out + r.err, ::testing::HasSubstr(c.message));
    const std::string keyFile = root.Join("etc/orviinfo.conf");
    EXPECT_EQ(tcsupport::PathExists(keyFile) ? tcsupport::ReadFile(keyFile) : "", c.keys);
    // What was written is printed; a refusal changes nothing.
    EXPECT_THAT(r.out, ::testing::EndsWith(c.exitCode == 0 ? c.keys : ""));
    EXPECT_EQ(tcsupport::IsDir(root.Join("etc/tc")), c.exitCode == 0);
  }
}

}  // namespace
