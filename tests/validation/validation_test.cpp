// The checks of a save request's rules: limits, defaults, port lists.
#include <gtest/gtest.h>

#include <stdio.h>

#include "fake_platform.h"
#include "olibc.h"
#include "tcalloc.h"

namespace {

const std::string kNoErr = "[0x0000 :0]";  // the suffix while the error stack is empty

// A valid rule with the patch's members replaced ("<absent>" removes one);
// a patch that is no object is the whole rule.
Json::Value Rule(const std::string& patch) {
  Json::Value p = J(patch);
  if (!p.isObject()) return p;
  Json::Value rule =
      J(R"({"enabled":true,"protocol":"tcp","minrate":100,"maxrate":200,"port_type":"ALL"})");
  for (const auto& key : p.getMemberNames()) {
    if (p[key] == "<absent>") {
      rule.removeMember(key);
    } else {
      rule[key] = p[key];
    }
  }
  return rule;
}

// One rule, passed or refused with code 101 and its lines (the request
// answered once); either way with the members it gained.
TEST(Validation, RulesAtEachLimit) {
  const std::string enable = "Fail to EnableCheck()!!" + kNoErr;
  const std::string proto = "Fail to ProtocolCheck()!!" + kNoErr;
  const std::string rate = "Fail to RateCheck()!!" + kNoErr;
  const std::string min = "minrate should between: 0 < minrate <= 200000" + kNoErr;
  const std::string max = "maxrate should between: 0 <= maxrate <= 200000" + kNoErr;
  const std::string src = "Fail to SrcSet()!!" + kNoErr;
  const std::string ports = "Fail to PortsParseSet()!!" + kNoErr;
  const std::string self = "Failed to parse type SELF" + kNoErr;
  const std::string num = "ports -> port_num must be of type string" + kNoErr;
  // A "SELF" list refused with this line: single ports, or one ordered
  // range standing alone.
  auto selfList = [&](const std::string& list, const std::string& line) {
    return Lines{"Format error! " + line + kNoErr,
                 "Failed to PortsSELFCheck() (" + list + ")" + kNoErr, self, ports};
  };
  const std::string bound = " 0 <= port number < 65536 ";
  const std::string alone = " You can input just one port range setting without other ports";
  const char* const kAll = R"({"source":"all","ip_direction":1,"port_direction":"src"})";
  const char* const kTwo = R"({"source":"all","ip_direction":1})";
  const struct {
    const char* patch;
    const char* gained;
    Lines lines;  // empty: passed
    // clang-format off
  } cases[] = {
      {"{}", kAll, {}},
      {R"({"minrate":1,"maxrate":0,"source":""})", kAll, {}},
      {R"({"minrate":200000,"maxrate":200000,"source":null,"ip_direction":"dest"})", R"({"source":"all","port_direction":"src"})", {}},
      {R"({"minrate":200000,"maxrate":0,"protocol":"udp","enabled":false})", kAll, {}},
      {R"({"protocol":"all","source":"10.0.0.1","ip_direction":"sideways","extra":[1]})", R"({"port_direction":"src"})", {}},
      {R"({"minrate":100.0})", kAll, {}},  // an integral real is an integer rate
      {"5", "{}", {enable}},
      {R"({"enabled":"<absent>"})", "{}", {enable}},
      {R"({"enabled":1})", "{}", {enable}},
      {R"({"protocol":"<absent>"})", "{}", {proto}},
      {R"({"protocol":"TCP"})", "{}", {"protocol must be one of tcp/udp/all" + kNoErr, proto}},
      {R"({"minrate":"100"})", "{}", {rate}},
      {R"({"maxrate":"<absent>"})", "{}", {rate}},
      {R"({"minrate":1.5})", "{}", {rate}},
      {R"({"maxrate":4294967296})", "{}", {rate}},
      {R"({"minrate":4294967297})", "{}", {rate}},  // would read as 1 if cut to 32 bits
      {R"({"minrate":0})", "{}", {min, rate}},
      {R"({"minrate":200001,"maxrate":0})", "{}", {min, rate}},
      {R"({"maxrate":-1})", "{}", {max, rate}},
      {R"({"maxrate":200001})", "{}", {max, rate}},
      {R"({"minrate":201,"maxrate":200})", "{}", {"mixrate must <= maxrate (min: 201, max: 200)" + kNoErr, rate}},
      {R"({"source":true})", "{}", {"Bad src value true", src}},
      {R"({"source":{"ip":"all"}})", "{}", {R"(Bad src value {"ip":"all"})", src}},
      {R"({"ip_direction":1})", R"({"source":"all"})", {"Fail to IpDirectSet()!!" + kNoErr}},
      {R"({"port_num":[80],"port_direction":"dest"})", kTwo, {}},
      {R"({"port_type":"SELF","port_num":"\t80\t,\n443 "})", R"({"source":"all","ip_direction":1,"port_direction":"src","port_num":"80,443"})", {}},
      {R"({"port_type":"SELF","port_num":"","port_direction":"dest"})", kTwo, {}},
      {R"({"port_type":"SYS","port_num":" cifs ,afp,, x y"})", R"({"source":"all","ip_direction":1,"port_direction":"src","port_num":"cifs,afp,,x y"})", {}},
      {R"({"port_type":"<absent>"})", kTwo, {"ports -> port_type must be of type string" + kNoErr, ports}},
      {R"({"port_type":5})", kTwo, {"ports -> port_type must be of type string" + kNoErr, ports}},
      {R"({"port_type":"all"})", kAll, {"port -> port_type must be ALL/SYS/SELF" + kNoErr, ports}},
      {R"({"port_direction":"SRC"})", kTwo, {"port direction(SRC) is error must be dest or src" + kNoErr, ports}},
      {R"({"port_direction":1})", kTwo, {"port direction(1) is error must be dest or src" + kNoErr, ports}},
      {R"({"port_type":"SELF","port_num":80})", kAll, {num, self, ports}},
      {R"({"port_type":"SYS"})", kAll, {num, "Failed to parse type SYS" + kNoErr, ports}},
      {R"({"port_type":"SELF","port_num":"0,65535"})", kAll, {}},
      {R"({"port_type":"SELF","port_num":"1000-1000"})", kAll, {}},
      {R"({"port_type":"SELF","port_num":"65536"})", kAll, selfList("65536", "(65536)" + bound)},
      {R"({"port_type":"SELF","port_num":"2000-1999"})", kAll, selfList("2000-1999", "(2000) must <= (1999)")},
      {R"({"port_type":"SELF","port_num":"1000-2000,80"})", kAll, selfList("1000-2000,80", "(1000-2000)" + alone)},
      {R"({"port_type":"SELF","port_num":"99999,1000-2000"})", kAll, selfList("99999,1000-2000", "(99999)" + bound)},
      {R"({"port_type":"SELF","port_num":"-1"})", kAll, selfList("-1", "()" + bound)},
      {R"({"port_type":"SELF","port_num":"abc-70000"})", kAll, selfList("abc-70000", "(70000)" + bound)},  // the high end first
      {R"({"port_type":"SELF","port_num":"1000-"})", kAll, selfList("1000-", "()" + bound)},
      {R"({"port_type":"SELF","port_num":"1-2-3"})", kAll, selfList("1-2-3", "(2-3)" + bound)},
      {R"({"port_type":"SELF","port_num":",,,"})", kAll, selfList(",,,", "()" + bound)},
      // The check runs on the normalised text, which the rule keeps.
      {R"({"port_type":"SELF","port_num":" 80 , 1000-2000"})", R"({"source":"all","ip_direction":1,"port_direction":"src","port_num":"80,1000-2000"})",
       selfList("80,1000-2000", "(1000-2000)" + alone)},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    fake::Reset();
    Handler t;
    Json::Value rules(Json::arrayValue);
    rules.append(Rule(c.patch));
    EXPECT_EQ(t.h.RuleValidator(rules), c.lines.empty() ? 0 : -1);
    EXPECT_EQ(fake::S().logs, c.lines);
    EXPECT_EQ(t.resp.AnswerCount(), c.lines.empty() ? 0 : 1);
    EXPECT_EQ(t.resp.Success() ? 0 : t.resp.ErrorCode(), c.lines.empty() ? 0 : 101);
    Json::Value want = Rule(c.patch);
    for (const auto& key : J(c.gained).getMemberNames()) want[key] = J(c.gained)[key];
    EXPECT_EQ(rules[0], want);
    EXPECT_EQ(fake::S().held, 0);
  }
}

// Counted before any rule is looked at; one refused rule refuses the list.
TEST(Validation, CountAndOrder) {
  fake::Reset();
  Handler t;
  Json::Value hundred(Json::arrayValue);
  for (int i = 0; i < 100; ++i) hundred.append(Rule("{}"));
  EXPECT_EQ(t.h.RuleValidator(hundred), 0);
  EXPECT_EQ(hundred[99]["source"], "all");
  EXPECT_FALSE(t.resp.Answered());

  Json::Value tooMany = hundred;
  tooMany.append(Rule("{}"));
  tooMany[0] = 5;
  EXPECT_EQ(t.h.RuleValidator(tooMany), -1);
  EXPECT_EQ(fake::S().logs, Lines{"The count of rules should be between: 0 ~ 100 !!" + kNoErr});
  EXPECT_EQ(t.resp.ErrorCode(), 101);

  Json::Value five(Json::arrayValue);
  for (int i = 0; i < 5; ++i) five.append(Rule(i == 2 ? R"({"protocol":"icmp"})" : "{}"));
  EXPECT_EQ(t.h.RuleValidator(five), -1);

  // Only the first 1023 characters of a long port list are used.
  std::string list;
  while (list.size() < 1500) list += "1,";
  Json::Value rule = Rule(R"({"port_type":"SELF"})");
  rule["port_num"] = list;
  EXPECT_EQ(t.h.PortsParseSet(rule), 0);
  EXPECT_EQ(rule["port_num"].asString(), list.substr(0, 1023));
}

// A list that cannot be normalised leaves "port_num" as it was; the lines
// above the failure show the error it left on the stack.
TEST(Validation, NormalisingFailures) {
  const char* const kNormalising = "PortsFormatNormalize() (80, 443)";
  const struct {
    const char* fail;  // a failing platform call, or "" for the buffer's allocation
    int nth;
    std::string line;
    int err;
    const char* step;  // the failed step, with the list as it stood
    const char* left;  // "port_num" afterwards
    // clang-format off
  } cases[] = {
      {"OLIBCSzListAlloc", 1, "Failed to allocate list[0x0201 OLIBCSzListAlloc:1]", 0x0201, kNormalising, "80, 443"},
      {"OLIBCStrTok", 1, "Failed to strtok ports (80, 443)[0x0201 OLIBCStrTok:1]", 0x0201, kNormalising, "80, 443"},
      {"OLIBCStrTrimSpace", 2, "Failed to OLIBCStrTrimSpace ( 443)[0x0201 OLIBCStrTrimSpace:1]", 0x0201, kNormalising, "80, 443"},
      {"OLIBCSzListJoin", 1, "Failed to OLIBCSzListJoin()[0x0201 OLIBCSzListJoin:1]", 0x0201, kNormalising, "80, 443"},
      {"", 0, "Failed to alloc memory" + kNoErr, 0x0200, kNormalising, "80, 443"},
      // The range check splits the list again: a failure there refuses it too.
      {"OLIBCSzListAlloc", 2, "Failed to allocate list[0x0201 OLIBCSzListAlloc:1]", 0x0201, "PortsSELFCheck() (80,443)", "80,443"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " " + c.step);
    fake::Reset();
    if (*c.fail) {
      fake::S().failAt[c.fail].insert(c.nth);
    } else {
      tcalloc::FailAfter(0);
    }
    Json::Value rule = J(R"({"port_type":"SELF","port_num":"80, 443"})");
    EXPECT_EQ(Handler().h.PortsParseSet(rule), -1);
    tcalloc::FailAfter(-1);
    EXPECT_EQ(rule["port_num"], c.left);
    char err[128];
    snprintf(err, sizeof err, "[0x%04X %s:%d]", OLIBCErrGet(), OLIBCErrorGetFile(),
             OLIBCErrorGetLine());
    EXPECT_EQ(OLIBCErrGet(), c.err);
    EXPECT_EQ(fake::S().logs, (Lines{c.line, "Failed to " + std::string(c.step) + err,
                                     "Failed to parse type SELF" + std::string(err)}));
    EXPECT_EQ(fake::S().held, 0);
  }
}

}  // namespace
