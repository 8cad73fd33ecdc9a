// Saves through tcapi in kernel mode, inside the appliance namespace: what
// the web API accepts is what the kernel ends up holding, and what it refuses
// leaves the kernel as it was.
#include <string>
#include <vector>

#include "kernel_fixture.h"

namespace kerneltest {
namespace {

class TcapiKernel : public KernelTest {
 protected:
  std::string ClassShow() { return topo().Tc(topo().R(), {"class", "show", "dev", "br0"}); }
  std::string FilterShow() { return topo().Tc(topo().R(), {"filter", "show", "dev", "br0"}); }
};

const char kTwoRules[] =
    R"({"adapter":"br0","rules":[)"
    R"({"enabled":true,"protocol":"tcp","minrate":100,"maxrate":1000,"port_type":"SELF",)"
    R"("port_num":"80,443","port_direction":"dest","source":"10.211.2.0/24","ip_direction":"dest"},)"
    R"({"enabled":true,"protocol":"udp","minrate":200,"maxrate":0,"port_type":"ALL"}]})";

TEST_F(TcapiKernel, SavedRulesBecomeTheDevicesClassesAndFilters) {
  ProcResult save = Call(kRules, "save", kTwoRules);
  ASSERT_EQ(save.exitCode, 0) << save.out << save.err;
  EXPECT_EQ(save.out, "{\"data\":null,\"success\":true}\n");

  const std::string classes = ClassShow();
  // Parent and default class, then one class per rule: 100/1000 KB/s and
  // 200 KB/s up to the device's 125000 KB/s bound.
  EXPECT_EQ(Count(classes, "class htb"), 4u) << classes;
  EXPECT_NE(classes.find("class htb 1:10 parent 1:1"), std::string::npos) << classes;
  EXPECT_NE(classes.find("rate 800Kbit ceil 8Mbit"), std::string::npos) << classes;
  EXPECT_NE(classes.find("rate 1600Kbit ceil 1Gbit"), std::string::npos) << classes;
  const std::string filters = FilterShow();
  // Two ports of the first rule (IPv4 destination), and the second rule for
  // IPv4 and IPv6 alike.
  EXPECT_EQ(Count(filters, "flowid 1:10"), 2u) << filters;
  EXPECT_EQ(Count(filters, "flowid 1:11"), 2u) << filters;

  ProcResult load = Call(kRules, "load", R"({"adapter":"br0"})");
  EXPECT_EQ(load.exitCode, 0) << load.err;
  EXPECT_NE(load.out.find("\"total\":2"), std::string::npos) << load.out;
}

TEST_F(TcapiKernel, RefusedSaveLeavesTheKernelAsItWas) {
  ASSERT_EQ(Call(kRules, "save", kTwoRules).exitCode, 0);
  const std::string classes = ClassShow(), filters = FilterShow();

  // A ceiling above the device's bound: refused before any device is touched.
  ProcResult save = Call(kRules, "save",
                         R"({"adapter":"br0","rules":[{"enabled":true,"protocol":"tcp",)"
                         R"("minrate":100,"maxrate":200000,"port_type":"ALL"}]})");
  EXPECT_EQ(save.exitCode, 1);
  EXPECT_EQ(save.out, "{\"error\":{\"code\":1202},\"success\":false}\n");
  EXPECT_EQ(ClassShow(), classes);
  EXPECT_EQ(FilterShow(), filters);
}

// A download save over two bridges where tc refuses the second one: br1 is
// still listed by the appliance but already gone from the kernel, as when a
// bridge is taken down during a save. br0, changed first, goes back.
TEST_F(TcapiKernel, RefusedSecondBridgeLeavesBothOnTheirPreviousRules) {
  ApplianceRoot two({{"br0", 125000}, {"br1", 125000}}, {"br1"});
  ASSERT_EQ(Call(kRules, "save", kTwoRules, &two).exitCode, 0);
  const std::string classes = ClassShow(), filters = FilterShow();
  ASSERT_EQ(Count(classes, "class htb"), 4u) << classes;
  const std::string kept = tcsupport::ReadFile(two.dir() + "/run/tc/br0.tc");
  const std::string stored = tcsupport::ReadFile(two.dir() + "/etc/tc/br0.rules");

  ProcResult save = Call(kRouterRules, "save",
                         R"({"direction":"download","rules":[{"enabled":true,"protocol":"tcp",)"
                         R"("minrate":100,"maxrate":500,"port_type":"SELF","port_num":"22"}]})",
                         &two);
  EXPECT_EQ(save.exitCode, 1) << save.err;
  EXPECT_EQ(save.out, "{\"error\":{\"code\":1201},\"success\":false}\n");
  EXPECT_EQ(ClassShow(), classes);
  EXPECT_EQ(FilterShow(), filters);
  EXPECT_EQ(tcsupport::ReadFile(two.dir() + "/run/tc/br0.tc"), kept);
  EXPECT_FALSE(tcsupport::PathExists(two.dir() + "/run/tc/br1.tc"));
  EXPECT_EQ(tcsupport::ReadFile(two.dir() + "/etc/tc/br0.rules"), stored);
  EXPECT_FALSE(tcsupport::PathExists(two.dir() + "/etc/tc/br1.rules"));
}

TEST_F(TcapiKernel, TheLargestSaveValidationAcceptsIsApplied) {
  // 100 rules, each with 1023 characters of distinct ports (0 to 282), for
  // TCP and UDP over IPv4 and IPv6.
  std::string ports;
  for (int port = 0;; ++port) {
    const std::string item = (port ? "," : "") + std::to_string(port);
    if (ports.size() + item.size() > 1023) break;
    ports += item;
  }
  std::string rules;
  for (int i = 0; i < 100; ++i) {
    rules += std::string(i ? "," : "") +
             R"({"enabled":true,"protocol":"all","minrate":1,"maxrate":0,"port_type":"SELF",)" +
             R"("port_direction":"dest","port_num":")" + ports + R"("})";
  }
  ProcResult save = Call(kRules, "save", R"({"adapter":"br0","rules":[)" + rules + "]}");
  ASSERT_EQ(save.exitCode, 0) << save.out << save.err;
  EXPECT_EQ(Count(ClassShow(), "class htb"), 102u);
  // One table entry per port, shared by both protocols and families, in the
  // IPv4 prio of the first and the last rule (the whole tree prints too long
  // for the output the helper keeps).
  for (const char* prio : {"1", "199"}) {
    const std::string filters =
        topo().Tc(topo().R(), {"filter", "show", "dev", "br0", "prio", prio});
    EXPECT_EQ(Count(filters, "flowid 1:"), 283u) << "prio " << prio;
  }
}

}  // namespace
}  // namespace kerneltest
