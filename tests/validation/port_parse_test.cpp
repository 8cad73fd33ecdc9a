/*
 * Tests `PortsParseSet`, which reads `port_type`, `port_num` and `port_direction` from a rule and
 * rewrites the rule in place. In the table, the rule after the call must equal its input with the
 * members of `added` laid over it, so any other change fails the test. The log lines must match in
 * order; an empty list means the rule passes. The cases show that a missing direction is filled in
 * as "src" and that the normalised list is stored back. Refusal lines chain from the inner check
 * outward, long lists are cut to 1023 characters, and a failed normalisation leaves `port_num` as
 * it was.
 */
#include "validation_fixture.h"

namespace {

const std::string kTypeStr = "ports -> port_type must be of type string" + kNoErr;
const std::string kNumStr = "ports -> port_num must be of type string" + kNoErr;
const std::string kBadType = "port -> port_type must be ALL/SYS/SELF" + kNoErr;
const std::string kSys = "Failed to parse type SYS" + kNoErr;
const std::string kSelf = "Failed to parse type SELF" + kNoErr;
// `shown` is the direction as the log prints it: a JSON string's text or a literal such as 1 or
// null.
std::string Dir(const std::string& shown) {
  return "port direction(" + shown + ") is error must be dest or src" + kNoErr;
}

struct ParseCase {
  const char* rule;
  const char* added;  // members the call adds or changes, passed or refused
  Lines lines;        // empty: the rule passes
};

TEST_F(ValidationTest, PortsParseSetTable) {
  const ParseCase cases[] = {
      {R"({"port_type":"ALL"})", R"({"port_direction":"src"})", {}},
      {R"({"port_type":"ALL","port_num":[80],"port_direction":"dest"})", R"({})", {}},
      {R"({"port_type":"SELF","port_num":" 80 , 443 "})",
       R"({"port_num":"80,443","port_direction":"src"})",
       {}},
      {R"({"port_type":"SELF","port_num":"","port_direction":"dest"})", R"({})", {}},
      {R"({"port_type":"SYS","port_num":" cifs ,afp,, x"})",
       R"({"port_num":"cifs,afp,,x","port_direction":"src"})",
       {}},
      // Refused; a default direction written before the type is tested stays.
      {R"({"port_type":"all"})", R"({"port_direction":"src"})", {kBadType}},
      {R"({"port_type":5})", R"({})", {kTypeStr}},
      {R"({"port_num":"80"})", R"({})", {kTypeStr}},
      {R"({"port_type":"ALL","port_direction":"SRC"})", R"({})", {Dir("SRC")}},
      {R"({"port_type":"ALL","port_direction":1})", R"({})", {Dir("1")}},
      {R"({"port_type":"ALL","port_direction":null})", R"({})", {Dir("null")}},
      {R"({"port_type":"SELF","port_num":80})", R"({"port_direction":"src"})", {kNumStr, kSelf}},
      {R"({"port_type":"SYS"})", R"({"port_direction":"src"})", {kNumStr, kSys}},
      // The check runs on the normalised text, which the rule keeps.
      {R"({"port_type":"SELF","port_num":" 80 , 1000-2000"})",
       R"({"port_num":"80,1000-2000","port_direction":"src"})",
       {"Format error! (1000-2000) You can input just one port range setting without other ports" +
            kNoErr,
        "Failed to PortsSELFCheck() (80,1000-2000)" + kNoErr, kSelf}},
      {R"({"port_type":"SELF","port_num":",,,"})",
       R"({"port_direction":"src"})",
       {"Format error! () 0 <= port number < 65536 " + kNoErr,
        "Failed to PortsSELFCheck() (,,,)" + kNoErr, kSelf}},
  };
  for (const auto& c : cases) {
    fake::Reset();
    Json::Value rule = J(c.rule);
    EXPECT_EQ(h.PortsParseSet(rule), c.lines.empty() ? 0 : -1) << c.rule;
    Json::Value want = J(c.rule);
    // `want` starts as a fresh parse of the input, so members the call removed would also show up
    // as a mismatch.
    for (const auto& key : J(c.added).getMemberNames()) want[key] = J(c.added)[key];
    EXPECT_EQ(rule, want) << c.rule << " became " << rule.toStyledString();
    EXPECT_EQ(fake::LogBodies(), c.lines) << c.rule;
    // Lists taken during normalisation are all released, on refusal as well as on success.
    EXPECT_EQ(fake::S().szListsOut, 0) << c.rule;
  }
}

// Only the first 1023 characters of a long list reach the rule.
TEST_F(ValidationTest, LongListsAreCutBeforeNormalising) {
  // The list is "1," repeated up to 1500 characters. Its first 1023 characters run from index 0 to
  // index 1022, an even index, so the kept text ends in "1" rather than a comma.
  for (const char* type : {"SYS", "SELF"}) {
    std::string list;
    while (list.size() < 1500) list += "1,";
    Json::Value rule(Json::objectValue);
    rule["port_type"] = type;
    rule["port_num"] = list;
    EXPECT_EQ(h.PortsParseSet(rule), 0) << type;
    EXPECT_EQ(rule["port_num"].asString(), list.substr(0, 1023)) << type;
  }
  EXPECT_TRUE(fake::LogBodies().empty());
}

TEST_F(ValidationTest, NormaliseFailureKeepsPortNumAndLogsEveryLevel) {
  // With `FailAfter(0)` the very first allocation inside the normaliser fails.
  tcalloc::FailAfter(0);
  Json::Value rule = J(R"({"port_type":"SELF","port_num":" 80"})");
  EXPECT_EQ(h.PortsParseSet(rule), -1);
  EXPECT_EQ(rule["port_num"], " 80");
  // `CurrentErr` is read after the failure, so the two outer lines carry the out-of-memory suffix.
  // The inner line was logged before the error was set and so carries `kNoErr`.
  const std::string oom = CurrentErr();
  EXPECT_EQ(OLIBCErrGet(), 0x0200);
  EXPECT_EQ(fake::LogBodies(), (Lines{"Failed to alloc memory" + kNoErr,
                                      "Failed to PortsFormatNormalize() ( 80)" + oom,
                                      "Failed to parse type SELF" + oom}));
}

}  // namespace
