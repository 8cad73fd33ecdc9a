// The checks a request passes before any rule is read or written, through the entry table.
#include <gtest/gtest.h>

#include "fake_platform.h"
#include "olibc.h"

namespace {

// A refused request gets its code, its lines, and leaves the store untouched;
// a router save answers again, with the same code, after a check that answered.
TEST(Frame, RequestChecks) {
  const std::string param = "Required parameter error![0x0000 :0]";
  const std::string missing =
      "Failed to get [net_topology] info from [/etc/orviinfo.conf], or key not found";
  const std::string off = "QS is not in router mode";
  const std::string bad = "Bad parameters";
  const struct {
    int row;  // in GetAPITable()
    const char* params;
    // "key=value" sets a key file value, "-key" removes it, any other text
    // makes that platform call fail.
    const char* setup;
    int code;  // 0: success
    int answers;
    Lines logs;
    // clang-format off
  } cases[] = {
      {0, R"({"adapter":"eth1"})", "", 0, 1, {}},
      {1, R"({"adapter":"eth0"})", "", 0, 1, {}},
      {1, R"({"adapter":"eth0","rules":[]})", "", 0, 1, {}},
      {1, R"({"adapter":7,"rules":[]})", "", 114, 1, {param}},
      {0, R"({"adapter":""})", "", 114, 1, {param}},
      {1, R"({"adapter":"eth0"})", "EnumInterfacesStatus", 1201, 1, {"enum interface failed"}},
      {0, R"({"adapter":"ETH0"})", "", 4311, 1, {"No such interface [ETH0][0x0000 :0]"}},
      // Request text is escaped in the line and cut to 15 bytes there, but
      // the whole name is compared: its first 15 characters name an interface.
      {0, R"({"adapter":"eth0\nx"})", "", 4311, 1, {"No such interface [eth0\\x0ax][0x0000 :0]"}},
      {0, "{\"adapter\":\"abcdefghijklmn\xc3\xa9\"}", "", 4311, 1, {"No such interface [abcdefghijklmn\\xc3][0x0000 :0]"}},
      {1, R"({"adapter":"abcdefghijklmnoXYZ"})", "", 4311, 1, {"No such interface [abcdefghijklmno][0x0000 :0]"}},
      {1, R"({"adapter":"eth0","rules":"x"})", "", 114, 1, {param}},
      {1, R"({"adapter":"eth0","rules":[{"enabled":"yes"}]})", "", 101, 1, {"Fail to EnableCheck()!![0x0000 :0]"}},
      {2, R"({"direction":"upload"})", "support_net_topology=YES", 0, 1, {}},
      {3, R"({"direction":"upload","rules":[]})", "net_topology=Router", 0, 1, {}},
      {3, R"({"direction":"download"})", "", 0, 1, {}},
      {2, R"({"direction":"upload"})", "-support_net_topology", 1200, 1, {missing}},
      {3, R"({"direction":"upload"})", "-net_topology", 1200, 1, {missing}},
      {2, R"({"direction":"upload"})", "support_net_topology=", 1200, 1, {missing}},
      {3, R"({"direction":"upload"})", "support_net_topology=n", 1200, 1, {off}},  // one character is a value
      {2, R"({"direction":"upload"})", "net_topology=r", 1200, 1, {off}},
      {3, R"({"direction":"upload"})", "net_topology=routers", 1200, 1, {off}},
      {2, R"({})", "", 1200, 1, {bad, "Unknown direction "}},
      {2, R"({"direction":""})", "", 1200, 1, {"Unknown direction "}},
      {3, R"({"direction":"Upload","rules":[]})", "", 1200, 1, {"Unknown direction Upload"}},
      {3, R"({"direction":{"a":[1,true]}})", "", 1200, 1, {bad, R"(Unknown direction {"a":[1,true]})"}},
      {2, R"({"direction":"download"})", "OLIBNetEnumBridge", 1200, 1, {"Failed to OLIBNetEnumBridge [0x0201 OLIBNetEnumBridge:1]", bad}},
      {3, R"({"direction":"download","rules":[]})", "OLIBCSzListRemove", 1200, 1, {bad}},
      {3, R"({"direction":"upload","rules":[]})", "OLIBCSzListAlloc", 1201, 1, {"Failed to OLIBCSzListAlloc [0x0201 OLIBCSzListAlloc:1]"}},
      {2, R"({"direction":"upload"})", "OLIBCSzListPush", 1201, 1, {"Failed to OLIBCSzListPush [0x0201 OLIBCSzListPush:1]"}},
      {3, R"({"direction":"upload","rules":{}})", "", 114, 2, {param}},
      {3, R"({"direction":"download","rules":[{"enabled":1}]})", "", 101, 2, {"Fail to EnableCheck()!![0x0000 :0]"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.row) + " " + c.params + " " + c.setup);
    fake::Reset();
    fake::S().interfaces = {"eth0", "eth1", "abcdefghijklmno"};
    fake::S().bridges = {"br0", "gbr"};
    const std::string setup = c.setup;
    const size_t eq = setup.find('=');
    if (eq != std::string::npos) {
      fake::S().keys[setup.substr(0, eq)] = setup.substr(eq + 1);
    } else if (setup[0] == '-') {
      fake::S().keys.erase(setup.substr(1));
    } else if (!setup.empty()) {
      fake::S().failAt[setup].insert(1);
    }
    ORVI::APIResponse resp = Call(c.row, J(c.params), c.answers);
    EXPECT_EQ(resp.Success() ? 0 : resp.ErrorCode(), c.code);
    EXPECT_EQ(fake::S().logs, c.logs);
    for (const auto& call : fake::S().callCount)
      EXPECT_TRUE(c.code == 0 || call.first.rfind("ORVIFwTc", 0) != 0) << call.first << " called";
    // A refused mode is recorded as the platform error as well.
    EXPECT_EQ(OLIBCErrGet() == 0xD900, c.logs == Lines{off});
  }
}

}  // namespace
