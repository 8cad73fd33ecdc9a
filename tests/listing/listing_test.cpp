// The load methods of both APIs against the fake platform; stored ports read back.
#include <gtest/gtest.h>

#include <sstream>

#include "fake_platform.h"
#include "olibc.h"

namespace {

const std::string kHint =
    "port format should be one of ALL/SELF/SYS, ex: ALL::src, SELF:777:src, SYS:cifs";

TEST(Load, ConvertsEveryRecordField) {
  fake::Reset();
  fake::S().interfaces = {"eth0"};
  fake::S().dirs["/etc/tc"]["eth0"] = {
      fake::Rule{1, "SELF:80:src", 2, 100, 0, "192.168.1.0/24", 7, 1},
      fake::Rule{2, "ALL", 3, 1, 200000, "all", 0, 0},  // after a record with a port list
      fake::Rule{3, "ALL::src", 9, -1, 5, "aa:bb:cc:dd:ee:ff", 1, 2},
      fake::Rule{4, "sys:cifs", 1, 10, 20, std::string(127, 'x'), 1, 1},
  };
  ORVI::APIResponse resp = Call(0, J(R"({"adapter":"eth0"})"));
  EXPECT_EQ(Text(resp.Data()), Text(J(R"({"total":4,"rules":[
    {"enabled":true,"port_type":"SELF","port_num":"80","port_direction":"src","protocol":"udp",
     "minrate":100,"maxrate":0,"source":"192.168.1.0/24","ip_direction":"src"},
    {"enabled":false,"port_type":"ALL","protocol":"all","minrate":1,"maxrate":200000,
     "source":"all","ip_direction":"dest"},
    {"enabled":true,"port_type":"ALL","port_num":"","port_direction":"src","protocol":"tcp",
     "minrate":4294967295,"maxrate":5,"source":"aa:bb:cc:dd:ee:ff","ip_direction":"dest"},
    {"enabled":true,"port_type":"SYS","port_num":"cifs","port_direction":"src","protocol":"tcp",
     "minrate":10,"maxrate":20,"source":")" +
                                      std::string(127, 'x') + R"(","ip_direction":"src"}]})")));
  EXPECT_EQ(fake::S().logs, Lines{"bad parameters of protocol: 9"});
}

// Stored rules in short: "eth0=a1,a2#5" stores rules with sources a1 and a2
// for eth0 and has the store count 5 of them; "!" is a rule whose ports
// field cannot be read. Answers in short: "a1,a2 total 5" or "error 1201".
TEST(Load, Outcomes) {
  const std::string hint = kHint + "[0x0000 :0]";
  const struct {
    int row;
    const char* arg;
    const char* dir;  // where the rules are; "": no directory at all (a fresh appliance)
    const char* stored;
    const char* fail;
    const char* answer;
    Lines logs;
    // clang-format off
  } cases[] = {
      {0, "eth0", "/etc/tc", "", "", " total 0", {}},
      {0, "eth0", "/etc/tc", "eth0=a1#5 eth1=b1", "", "a1 total 5", {}},
      {0, "eth0", "/etc/tc", "eth0=a1", "ORVIFwTcRuleGetByAdapter", "error 1201", {"Failed to load Tc rules for adapter [eth0][0x0201 ORVIFwTcRuleGetByAdapter:1]"}},
      {0, "eth0", "/etc/tc", "eth0=a1,!,a3", "", "error 1201", {hint}},
      // Stored under the name cut to 15 characters.
      {0, "abcdefghijklmnopqrst", "/etc/tc", "abcdefghijklmno=cut", "", "cut total 1", {}},
      {0, "eth0", "", "", "", " total 0", {}},
      {2, "upload", "", "", "", " total 0", {}},
      {0, "eth0", "/etc/tc_tmp", "eth0=a1", "", "a1 total 1", {}},  // an interrupted save's copy
      {0, "eth0", "/etc/tc", "eth0=a1", "ORVIFwTcDirLock", "error 1201", {"Failed to lock /etc/tc[0x0201 ORVIFwTcDirLock:1]"}},
      {2, "upload", "/etc/tc", "upload=a1", "ORVIFwTcDirRecover", "error 1201", {"Failed to recover /etc/tc[0x0201 ORVIFwTcDirRecover:1]"}},
      {2, "upload", "/etc/tc", "upload=a1,a2 br0=b1", "", "a1,a2 total 2", {}},
      // Bridges in order but the first "gbr" in any case; the total is the
      // last adapter's count, and an adapter without rules ends the walk.
      {2, "download", "/etc/tc", "br0=r1,r2,r3 br1=r1,r2,r3 GBR=x gbr=g1", "", "r1,r2,r3,r1,r2,r3,g1 total 1", {}},
      {2, "download", "/etc/tc", "br0=a1,a2 gbr=g1", "", "a1,a2 total 0", {}},
      {2, "download", "/etc/tc", "br0=#2 br1=b1,b2 gbr=g1", "", "b1,b2,g1 total 1", {}},
      {2, "download", "/etc/tc", "br0=a1 br1=b1,!", "", "error 1201", {hint}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.arg) + " " + c.stored + " " + c.fail);
    fake::Reset();
    fake::S().interfaces = {"eth0", "abcdefghijklmnopqrst"};
    fake::S().bridges = {"br0", "GBR", "br1", "gbr"};
    fake::S().dirs.clear();
    if (*c.dir) fake::S().dirs[c.dir];
    std::istringstream entries(c.stored);
    for (std::string entry; entries >> entry;) {
      const std::string adapter = entry.substr(0, entry.find('='));
      std::istringstream rules(entry.substr(adapter.size() + 1));
      for (std::string source; std::getline(rules, source, ',');) {
        const size_t hash = source.find('#');
        if (hash != std::string::npos)
          fake::S().counts[adapter] = std::stoi(source.substr(hash + 1));
        source = source.substr(0, hash);
        if (!source.empty()) {
          fake::S().dirs[c.dir][adapter].push_back(
              fake::Rule{1, source == "!" ? "ALL::" : "ALL", 1, 1, 2, source});
        }
      }
    }
    if (*c.fail) fake::S().failAt[c.fail].insert(1);
    Json::Value params;
    params[c.row == 0 ? "adapter" : "direction"] = c.arg;
    ORVI::APIResponse resp = Call(c.row, params);
    std::string answer = "error " + std::to_string(resp.ErrorCode());
    if (resp.Success()) {
      answer.clear();
      for (const Json::Value& r : resp.Data()["rules"])
        answer += (answer.empty() ? "" : ",") + r["source"].asString();
      answer += " total " + Text(resp.Data()["total"]);
      EXPECT_TRUE(resp.Data()["rules"].isArray());
    }
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(fake::S().logs, c.logs);
  }
}

TEST(Load, StoredPortsForms) {
  const std::string hint = kHint + "[0x0016 prev:7]";
  const struct {
    const char* input;    // nullptr: a null pointer
    const char* members;  // what the call leaves; "" when it fails
    std::string log;
    // clang-format off
  } cases[] = {
      {"all:", R"({"port_type":"ALL","port_num":"","port_direction":"src"})", ""},
      {"ALL/80:src", R"({"port_type":"ALL","port_num":"80","port_direction":"src"})", ""},
      {"self:1000-2000:DEST", R"({"port_type":"SELF","port_num":"1000-2000","port_direction":"dest"})", ""},
      {"SELF:777:xyz", R"({"port_type":"SELF","port_num":"777","port_direction":"dest"})", ""},
      {"SELF:777:src:x", R"({"port_type":"SELF","port_num":"777","port_direction":"dest"})", ""},
      {"sys:cifs,afp:SrC", R"({"port_type":"SYS","port_num":"cifs,afp","port_direction":"src"})", ""},
      {"SELF:777:", R"({"port_type":"SELF"})", hint},
      {"SELF", "null", hint},
      {"", "null", "Ports format error[0x0016 prev:7]"},
      {nullptr, "null", "Ports format error[0x0016 prev:7]"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input != nullptr ? c.input : "NULL");
    fake::Reset();
    // A recorded error, so that a failure line shows the stack as it stands.
    OLIBCErrSetEx(0x0016, "prev", 7);
    Json::Value out;
    EXPECT_EQ(Handler().h.PortsParseGet(c.input, out), c.log.empty() ? 0 : -1);
    EXPECT_EQ(out, J(c.members));
    EXPECT_EQ(fake::S().logs, c.log.empty() ? Lines{} : Lines{c.log});
  }
}

}  // namespace
