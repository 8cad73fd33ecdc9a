// The module's frame against the fake platform: the entry table, the checks
// a request passes before any rule is read or written (each with its log
// line), and protocol names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ORVI.Core.Network.TrafficControl.h"
#include "fake_platform.h"
#include "preconditions.h"
#include "test_json.h"

using Lines = std::vector<std::string>;

namespace {

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    fake::S().interfaces = {"eth0", "eth1", "abcdefghijklmno"};
  }
  void TearDown() override {
    EXPECT_TRUE(fake::BadFrames().empty()) << fake::BadFrames().front();
    EXPECT_EQ(fake::S().szListsOut, 0);
  }
};

TEST_F(FrameTest, TableHasFourRowsAndAZeroTerminator) {
  const char* const want[][2] = {{"ORVI.Core.Network.TrafficControl.Rules", "load"},
                                 {"ORVI.Core.Network.TrafficControl.Rules", "save"},
                                 {"ORVI.Core.Network.TrafficControl.RouterRules", "load"},
                                 {"ORVI.Core.Network.TrafficControl.RouterRules", "save"}};
  const APITableEntry* table = GetAPITable();
  ASSERT_NE(table, nullptr);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(table[i].api, want[i][0]);
    EXPECT_STREQ(table[i].method, want[i][1]);
    EXPECT_EQ(table[i].version, 1);
    for (int j = 0; j < i; ++j) EXPECT_NE(table[i].handler, table[j].handler);
  }
  EXPECT_EQ(table[4].api, nullptr);
  EXPECT_EQ(table[4].method, nullptr);
  EXPECT_EQ(table[4].handler, nullptr);
}

TEST_F(FrameTest, InterfaceCheck) {
  const struct {
    const char* tag;
    Json::Value adapter;  // null: absent
    bool enumFails;
    int code;  // 0: passes without an answer
    Lines logs;
  } cases[] = {
      {"found", "eth1", false, 0, {}},
      {"absent", Json::Value(), false, 114, {"Required parameter error![0x0000 :0]"}},
      {"not text", 7, false, 114, {"Required parameter error![0x0000 :0]"}},
      {"empty", "", false, 114, {"Required parameter error![0x0000 :0]"}},
      {"enumeration fails", "eth0", true, 1201, {"enum interface failed"}},
      {"case differs", "ETH0", false, 4311, {"No such interface [ETH0][0x0000 :0]"}},
      {"blank kept", " eth0", false, 4311, {"No such interface [ eth0][0x0000 :0]"}},
      {"a newline in request text is escaped in the module's line",
       "eth0\nx",
       false,
       4311,
       {"No such interface [eth0\\x0ax][0x0000 :0]"}},
      {"character cut at 15 bytes",
       "abcdefghijklmn\xc3\xa9",
       false,
       4311,
       {"No such interface [abcdefghijklmn\\xc3][0x0000 :0]"}},
      // The comparison uses the whole name: its first 15 characters are an
      // interface, the name is not.
      {"prefix of a long name",
       "abcdefghijklmnoXYZ",
       false,
       4311,
       {"No such interface [abcdefghijklmno][0x0000 :0]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    SetUp();
    if (c.enumFails) fake::FailCall("EnumInterfacesStatus");
    Json::Value params(Json::objectValue);
    if (!c.adapter.isNull()) params["adapter"] = c.adapter;
    ORVI::APIRequest req(params);
    ORVI::APIResponse resp;
    TCHandler h(&req, &resp);
    EXPECT_EQ(h.InterfaceCheck(), c.code == 0 ? 0 : -1);
    EXPECT_EQ(resp.AnswerCount(), c.code == 0 ? 0 : 1);
    EXPECT_EQ(resp.Answered() ? resp.ErrorCode() : 0, c.code);
    EXPECT_EQ(fake::LogBodies(), c.logs);
    EXPECT_EQ(fake::CallsOf("EnumInterfacesStatus").size(), c.code == 114 ? 0u : 1u);
  }
}

TEST_F(FrameTest, RulesCheckLooksOnlyAtTheType) {
  const struct {
    const char* params;
    bool ok;
  } cases[] = {{R"({})", true},
               {R"({"rules":[1,"x",{}]})", true},
               {R"({"rules":{}})", false},
               {R"({"rules":null})", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    SetUp();
    ORVI::APIRequest req(J(c.params));
    ORVI::APIResponse resp;
    TCHandler h(&req, &resp);
    EXPECT_EQ(h.RulesCheck(), c.ok ? 0 : -1);
    EXPECT_EQ(resp.AnswerCount(), c.ok ? 0 : 1);
    EXPECT_EQ(fake::LogBodies(), c.ok ? Lines{} : Lines{"Required parameter error![0x0000 :0]"});
  }
}

TEST_F(FrameTest, RouterModeFromKeyFile) {
  const std::string missing =
      "Failed to get [net_topology] info from [/etc/orviinfo.conf], or key not found";
  const std::string off = "QS is not in router mode";
  const struct {
    const char* support;  // nullptr: key missing
    const char* topology;
    bool router;
    std::string log;  // "": none
  } cases[] = {
      {"yes", "router", true, ""},         {"YES", "Router", true, ""},
      {nullptr, "router", false, missing}, {"yes", nullptr, false, missing},
      {"", "router", false, missing},      {"no", "router", false, off},
      {"yes", "bridge", false, off},       {"yes", "routers", false, off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.support ? c.support : "-") + " " + (c.topology ? c.topology : "-"));
    SetUp();
    if (c.support) fake::S().keys["support_net_topology"] = c.support;
    if (c.topology) fake::S().keys["net_topology"] = c.topology;
    EXPECT_EQ(IsRouterMode(), c.router);
    EXPECT_EQ(fake::LogBodies(), c.log.empty() ? Lines{} : Lines{c.log});
    // Only a refused mode is recorded as the error.
    EXPECT_EQ(fake::CallsOf("OLIBCErrSetEx"),
              c.log == off ? Lines{"OLIBCErrSetEx(55552)"} : Lines{});
  }
}

TEST_F(FrameTest, BridgeListDropsFirstGbrInAnyCase) {
  const struct {
    std::vector<std::string> bridges;
    const char* failing;  // fake call made to fail, or nullptr
    int result;
    std::vector<std::string> left;
    Lines logs;
  } cases[] = {
      {{"br0", "gbr", "br1"}, nullptr, 0, {"br0", "br1"}, {}},
      {{"GBR", "br0"}, nullptr, 0, {"br0"}, {}},
      {{"gbr", "Gbr"}, nullptr, 0, {"Gbr"}, {}},
      {{}, nullptr, 0, {}, {}},
      {{"br0", "gbr"}, "OLIBCSzListRemove", -1, {"br0", "gbr"}, {}},
      {{"br0"},
       "OLIBNetEnumBridge",
       -1,
       {},
       {"Failed to OLIBNetEnumBridge [0x0201 OLIBNetEnumBridge:1]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bridges) + (c.failing ? c.failing : ""));
    SetUp();
    fake::S().bridges = c.bridges;
    if (c.failing) fake::FailCall(c.failing);
    SzList* list = OLIBCSzListAlloc(512);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(BridgeListGet(&list), c.result);
    std::vector<std::string> left;
    for (int i = 0; i < list->count; ++i) left.push_back(OLIBCSzListGet(list, i));
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(fake::LogBodies(), c.logs);
    OLIBCSzListFree(list);
  }
}

// Whatever check refuses it, a request gets its code, no conflicting answer,
// and the rule store is never touched.
TEST_F(FrameTest, RefusedRequestsGetTheirCodeAndLeaveTheStoreAlone) {
  const char* const bad = "Bad parameters";
  const struct {
    int row;  // in GetAPITable()
    const char* params;
    const char* setup;  // "bridge": not in router mode; a fake call that fails; "": none
    int code;
    Lines logs;
  } cases[] = {
      {0, R"({"rules":[]})", "", 114, {"Required parameter error![0x0000 :0]"}},
      {1, R"({"rules":[]})", "", 114, {"Required parameter error![0x0000 :0]"}},
      {0, R"({"adapter":"eth9"})", "", 4311, {"No such interface [eth9][0x0000 :0]"}},
      {1, R"({"adapter":"eth9","rules":[]})", "", 4311, {"No such interface [eth9][0x0000 :0]"}},
      {0, R"({"adapter":"eth0"})", "EnumInterfacesStatus", 1201, {"enum interface failed"}},
      {1, R"({"adapter":"eth0","rules":"x"})", "", 114, {"Required parameter error![0x0000 :0]"}},
      {2, R"({"direction":"upload"})", "bridge", 1200, {"QS is not in router mode"}},
      {3, R"({"direction":"upload","rules":[]})", "bridge", 1200, {"QS is not in router mode"}},
      {2, R"({})", "", 1200, {bad, "Unknown direction "}},
      {3, R"({"adapter":"upload","rules":[]})", "", 1200, {bad, "Unknown direction "}},
      {2, R"({"direction":""})", "", 1200, {"Unknown direction "}},
      {3, R"({"direction":"Upload","rules":[]})", "", 1200, {"Unknown direction Upload"}},
      {2, R"({"direction":5})", "", 1200, {bad, "Unknown direction 5"}},
      {3,
       R"({"direction":{"a":[1,true]}})",
       "",
       1200,
       {bad, R"(Unknown direction {"a":[1,true]})"}},
      {2,
       R"({"direction":"download"})",
       "OLIBNetEnumBridge",
       1200,
       {"Failed to OLIBNetEnumBridge [0x0201 OLIBNetEnumBridge:1]", bad}},
      {3, R"({"direction":"download","rules":[]})", "OLIBCSzListRemove", 1200, {bad}},
      {3,
       R"({"direction":"upload","rules":[]})",
       "OLIBCSzListAlloc",
       1201,
       {"Failed to OLIBCSzListAlloc [0x0201 OLIBCSzListAlloc:1]"}},
      {2,
       R"({"direction":"upload"})",
       "OLIBCSzListPush",
       1201,
       {"Failed to OLIBCSzListPush [0x0201 OLIBCSzListPush:1]"}},
      {3,
       R"({"direction":"upload","rules":{}})",
       "",
       114,
       {"Required parameter error![0x0000 :0]"}},
  };
  const APITableEntry* table = GetAPITable();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(table[c.row].api) + " " + table[c.row].method + " " + c.params + " " +
                 c.setup);
    SetUp();
    fake::S().keys = {{"support_net_topology", "yes"}, {"net_topology", "router"}};
    fake::S().bridges = {"br0", "gbr"};
    if (std::string(c.setup) == "bridge") {
      fake::S().keys["net_topology"] = "bridge";
    } else if (*c.setup) {
      fake::FailCall(c.setup);
    }
    ORVI::APIRequest req(J(c.params));
    ORVI::APIResponse resp;
    table[c.row].handler(&req, &resp);
    EXPECT_TRUE(resp.Answered());
    EXPECT_FALSE(resp.Conflicting());
    EXPECT_EQ(resp.ErrorCode(), c.code);
    EXPECT_TRUE(resp.Data().isNull());
    EXPECT_EQ(fake::LogBodies(), c.logs);
    EXPECT_EQ(fake::CallsOf("ORVIFwTc"), Lines{});
    EXPECT_EQ(fake::S().locksOut, 0);
  }
}

}  // namespace
