// The reload: rule files, device mapping, upper bounds from the simulated
// sysfs and key file, the -1/-2/-3 results, and the batches planned.
#include <map>

#include "store_fixture.h"

using storetest::Rule;

namespace {

// The rule directory passed to every store call in these tests.
constexpr const char* kDir = "/etc/tc";
using Files = std::map<std::string, std::vector<Rule>>;

// Builds an enabled rule (id 1, enabled flag 1) for source "all" and ports "ALL" with protocol
// ALL; only the two rates vary. On(126, 0) has no separate maxrate, so its minrate acts as the
// ceiling.
Rule On(int minrate, int maxrate) {
  return {1, 1, "all", "ALL", ORVI_FW_PROTO_ALL, minrate, maxrate};
}

// Bounds: speed 1 Mbit/s = 125 KB/s with a reserve of 1; no speed = 1250000 KB/s.
// A ceiling above the bound is -2, guarantees beyond it -3, other errors -1.
const int kCeil = ORVI_TC_ERR_CEIL, kSum = ORVI_TC_ERR_RATESUM;
// clang-format off
const struct {
  const char* name;
  const char* devices;  // "dev=speed dev ...": devices with the text of their speed file, if any
  std::string conf;     // etc/orviinfo.conf
  Files files;
  std::map<std::string, std::string> raw;  // more files under the root, byte for byte
  int error;                               // on the error stack, 0 for success
  const char* log;                         // a log line that must appear, or ""
  // The status after, device(adapters):state[:reason] ...; nothing to re-apply.
  const char* status = nullptr;
  const char* mode = "plan";               // ORVI_TC_APPLY, nullptr for unset
  const char* plans = nullptr;             // "f ..." in run/tc after; nullptr: none on an error
} kCases[] = {
  {"ceiling at the bound", "eth0=1", "", {{"eth0", {On(10, 125)}}}, {}, 0, ""},
  {"ceiling above the bound", "eth0=1", "", {{"eth0", {On(10, 126)}}}, {}, kCeil, ""},
  {"minrate is the ceiling when maxrate is 0", "eth0=1", "", {{"eth0", {On(126, 0)}}},
   {}, kCeil, ""},
  {"disabled rules are not checked", "eth0=1", "", {{"eth0", {{1, 0, "all", "ALL", 3, 0, 999}, {2, 0, "all", "ALL", 3, 999, 0}}}},
   {}, 0, ""},
  {"guarantees plus reserve at the bound", "eth0=1", "", {{"eth0", {On(62, 0), On(62, 100)}}},
   {}, 0, ""},
  {"guarantees plus reserve above the bound", "eth0=1", "", {{"eth0", {On(62, 0), On(63, 100)}}},
   {}, kSum, ""},
  {"guarantees add up per device", "eth0=1 eth1=1", "",
   {{"eth0", {On(100, 0)}}, {"eth1", {On(100, 0)}}}, {}, 0, ""},
  {"missing speed counts as 10 Gbit/s", "eth0", "", {{"eth0", {On(10, 1250000)}}}, {}, 0, ""},
  {"missing speed is not unlimited", "eth0", "", {{"eth0", {On(10, 1250001)}}}, {}, kCeil, ""},
  {"zero speed counts as 10 Gbit/s", "eth0=0", "", {{"eth0", {On(10, 1250000)}}}, {}, 0, ""},
  {"unreadable speed counts as 10 Gbit/s", "eth0=1x", "", {{"eth0", {On(10, 1250000)}}}, {}, 0, ""},
  {"blanks around the speed", "eth0", "", {{"eth0", {On(10, 126)}}},
   {{"/sys/class/net/eth0/speed", " \t1 \t\r\n"}}, kCeil, ""},
  {"override lowers the bound", "eth0=1000", "tc_bandwidth_eth0=50\n", {{"eth0", {On(10, 51)}}}, {},
   kCeil, ""},
  {"override raises the bound", "eth0=1", "tc_bandwidth_eth0 = 1000\n", {{"eth0", {On(10, 990)}}},
   {}, 0, ""},
  {"garbage override ignored", "eth0=1", "tc_bandwidth_eth0=lots\n", {{"eth0", {On(10, 126)}}}, {},
   kCeil, "ignoring tc_bandwidth_eth0"},
  {"upload goes to wan_interface", "wan0=1 upload=1000", "wan_interface=wan0\n",
   {{"upload", {On(10, 200)}}}, {}, kCeil, ""},
  {"upload without wan_interface is skipped", "wan0=1", "", {{"upload", {On(10, 200)}}}, {}, 0,
   "no wan_interface set", "(upload):2:no WAN interface is set "},
  {"upload to a missing device is skipped", "wan0=1", "wan_interface=wan9\n",
   {{"upload", {On(10, 200)}}}, {}, 0, "device wan9 of adapter upload does not exist",
   "wan9(upload):2:device wan9 does not exist "},
  {"upload merges with its device's own file", "wan0=1", "wan_interface=wan0\n",
   {{"upload", {On(62, 0)}}, {"wan0", {On(63, 0)}}}, {}, kSum, "", "wan0(upload,wan0):3 "},
  {"gone device is skipped", "eth0=1", "", {{"eth9", {On(10, 2000000000)}}}, {}, 0,
   "device eth9 of adapter eth9 does not exist", "eth9(eth9):2:device eth9 does not exist "},
  {"gone device's file is still read", "eth0=1", "", {},
   {{"/etc/tc/eth9.rules", "orvi-tc-rules 1\n"}}, ORVI_TC_ERR_FORMAT, ""},
  {"temporary and foreign files ignored", "eth0=1", "", {{"eth0", {On(10, 100)}}},
   {{"/etc/tc/eth0.rules.tmp-a1B2c3", "torn"}, {"/etc/tc/README", "x"}, {"/etc/tc/.rules", "x"},
    {"/etc/tc/sixteen-chars-xx.rules", "x"}}, 0, ""},
  {"enabled minrate 0", "eth0=1000", "", {{"eth0", {On(0, 100)}}}, {}, ORVI_TC_ERR_RATE, ""},
  {"maxrate below minrate", "eth0=1000", "", {{"eth0", {On(100, 50)}}}, {}, ORVI_TC_ERR_RATE, ""},
  {"negative maxrate", "eth0=1000", "", {{"eth0", {On(10, -1)}}}, {}, ORVI_TC_ERR_RATE, ""},
  {"a refused source", "eth0=1 eth1=1", "",
   {{"eth0", {On(10, 100)}}, {"eth1", {{1, 1, "10.0.0.300"}}}}, {}, ORVI_TC_ERR_SOURCE, ""},
  {"every device planned", "eth0=1 eth1=1", "", {{"eth0", {On(10, 100)}}, {"eth1", {On(10, 125)}}},
   {}, 0, "", "eth0(eth0):3 eth1(eth1):3 ", "plan", "eth0.tc eth1.tc "},
  {"plan is the default under a root", "eth0=1", "", {{"eth0", {On(10, 100)}}}, {}, 0, "", nullptr,
   nullptr, "eth0.tc "},
  {"unknown apply mode", "eth0=1", "", {{"eth0", {On(10, 100)}}}, {}, OLIBC_ERR_INVAL, "", nullptr, "dry"},
  // A failed write puts back the plans already written: eth1.tc is a
  // directory no plan can replace.
  {"a plan that cannot be written", "eth0=1 eth1=1 wan0=1", "",
   {{"eth0", {On(10, 100)}}, {"eth1", {On(10, 100)}}, {"wan0", {On(10, 100)}}},
   {{"/run/tc/eth0.tc", "old"}, {"/run/tc/eth1.tc/x", ""}}, OLIBC_ERR_IO, "", nullptr, "plan",
   "eth0.tc eth1.tc "},
};
// clang-format on

class Reload : public storetest::StoreRoot {};

// A refused reload plans no device at all and changes no file.
TEST_F(Reload, ChecksEveryDevicesBoundsAndPlansEveryDeviceOrNone) {
  // Each case first calls Reset, then builds its own devices, config, rule files, raw files and
  // apply mode.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Reset();
    std::istringstream devices(c.devices);
    for (std::string dev; devices >> dev;) {
      // A device word is "name" or "name=speed". The name picks the simulated sysfs directory, and
      // its uevent file makes the device exist. Only words with "=" get a speed file, so a bare
      // "eth0" tests the missing-speed bound of 1250000 KB/s.
      const std::string sys = "/sys/class/net/" + dev.substr(0, dev.find('='));
      Put(sys + "/uevent", "");
      if (dev.find('=') != std::string::npos) Put(sys + "/speed", dev.substr(dev.find('=') + 1));
    }
    // The config file is always written, even when empty, so only its lines differ between cases.
    Put("/etc/orviinfo.conf", c.conf);
    for (const auto& f : c.files) ASSERT_EQ(Save(kDir, f.first.c_str(), f.second), 0);
    for (const auto& f : c.raw) Put(f.first, f.second);
    // A null mode unsets ORVI_TC_APPLY, so the default under a root (planning) is what runs.
    c.mode ? setenv("ORVI_TC_APPLY", c.mode, 1) : unsetenv("ORVI_TC_APPLY");
    // Clears the error stack so that a code left by an earlier case cannot pass the error check
    // below.
    OLIBCErrSetEx(0, "", 0);
    testing::internal::CaptureStderr();
    // Maps the expected error code to the reload's return value: -2 for a ceiling over the bound,
    // -3 for guarantees over it, and -1 for anything else. With a 125 KB/s bound, On(62,0) and
    // On(63,100) give 62 + 63 + a reserve of 1 = 126, hence kSum and -3.
    const int expect = !c.error ? 0 : c.error == kCeil ? -2 : c.error == kSum ? -3 : -1;
    EXPECT_EQ(ORVIFwTcRuleReload(kDir), expect);
    const std::string log = testing::internal::GetCapturedStderr();
    if (c.error != 0) {
      EXPECT_EQ(OLIBCErrGet(), c.error);
    }
    // An empty c.log is found at position 0, so cases that need no particular line always pass
    // this check.
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    // Raw files must come out byte for byte as written. This covers the old eth0.tc plan, which a
    // failed plan write must put back.
    for (const auto& f : c.raw) EXPECT_EQ(Get(f.first), f.second) << f.first;
    std::string plans;
    // Joins the plan file names with a trailing space after each, the form the table's plans
    // strings use.
    for (const std::string& f : List("/run/tc")) plans += f + " ";
    // On success with no expected list, the plans are not checked. On any error, run/tc must hold
    // exactly the listed files, or nothing, since a refused reload plans no device.
    if (c.error != 0 || c.plans != nullptr) {
      EXPECT_EQ(plans, c.plans ? c.plans : "");
    }
    if (c.status == nullptr) continue;
    ORVIFwTcStatus* status = nullptr;
    ASSERT_EQ(ORVIFwTcStatusGet(kDir, &status), 0);
    std::string shown;
    // Renders each device as device(adapters):state, adding ":reason" only for ORVI_TC_MISSING, to
    // match the table's status string.
    for (int i = 0; i < status->count; ++i) {
      const ORVIFwTcDeviceState& d = status->devices[i];
      shown += std::string(d.device) + "(" + d.adapters + "):" + std::to_string(d.state) +
               (d.state == ORVI_TC_MISSING ? std::string(":") + d.reason : "") + " ";
    }
    EXPECT_EQ(status->kernel, 0);
    EXPECT_EQ(shown, c.status);
    ORVIFwTcStatusFree(status);
    // Re-applying eth0 must fail in every case that checks the status, since nothing is left to
    // re-apply.
    EXPECT_EQ(ORVIFwTcDeviceReapply(kDir, "eth0", 0), -1);
  }
}

// A device with no rules still gets a plan that deletes the root qdisc. This holds whether the
// directory is absent or the rule file is empty.
TEST_F(Reload, NoRulesRestoreTheDefaultQdisc) {
  Put("/sys/class/net/eth0/speed", "1");
  // A directory that does not exist yet (a fresh appliance) has no rules.
  char* batch = nullptr;
  // The batch comes back as a heap string, which the caller releases with free.
  ASSERT_EQ(ORVIFwTcRulePlan("/etc/none", "eth0", &batch), 0);
  EXPECT_NE(std::string(batch).find("qdisc del dev eth0 root"), std::string::npos) << batch;
  std::free(batch);
  // Saves one rule, then an empty list. htb appears only in the first plan, while both plans
  // contain the root qdisc delete.
  for (const std::vector<Rule>& rules : {std::vector<Rule>{On(10, 100)}, std::vector<Rule>{}}) {
    ASSERT_EQ(Save(kDir, "eth0", rules), 0);
    ASSERT_EQ(ORVIFwTcRuleReload(kDir), 0);
    const std::string plan = Get("/run/tc/eth0.tc");
    EXPECT_EQ(plan.find("htb") != std::string::npos, !rules.empty()) << plan;
    EXPECT_NE(plan.find("qdisc del dev eth0 root"), std::string::npos) << plan;
  }
}

}  // namespace
