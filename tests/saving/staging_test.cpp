// Writing one adapter's rule file, and emptying, committing and copying
// whole configuration directories.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ORVI.Core.Network.TrafficControl.h"
#include "fake_platform.h"
#include "tcalloc.h"

namespace {

using ::testing::IsEmpty;

Json::Value AllRule(const std::string& source) {
  Json::Value rule(Json::objectValue);
  rule["enabled"] = true;
  rule["protocol"] = "tcp";
  rule["minrate"] = 10;
  rule["maxrate"] = 20;
  rule["source"] = source;
  rule["ip_direction"] = "src";
  rule["port_type"] = "ALL";
  rule["port_direction"] = "src";
  return rule;
}

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    tcalloc::FailAfter(-1);
    fake::S().dirs["/etc/tc_tmp"]["eth0"] = {fake::Rule(1, "SELF:22:src")};
  }
  void TearDown() override {
    tcalloc::FailAfter(-1);
    EXPECT_EQ(fake::S().ruleBufsOut, 0);
    EXPECT_EQ(fake::S().filesOut, 0);
    EXPECT_THAT(fake::BadFrames(), IsEmpty());
  }
  // The one adapter whose file a directory holds, "" when it is gone.
  static std::string Holds(const std::string& dir) {
    auto d = fake::S().dirs.find(dir);
    if (d == fake::S().dirs.end()) return "";
    std::string names;
    for (const auto& f : d->second) names += f.first;
    return names;
  }
  std::vector<int> StoredIds(const std::string& dir, const std::string& adapter) {
    std::vector<int> ids;
    for (const auto& r : fake::S().dirs[dir][adapter]) ids.push_back(r.id);
    return ids;
  }
  ORVI::APIRequest req_;
  ORVI::APIResponse resp_;
  TCHandler h_{&req_, &resp_};
};

TEST_F(StagingTest, RulesKeepTheirPositionsAndFields) {
  Json::Value rules(Json::arrayValue);
  rules.append(AllRule("10.0.0.1"));
  rules.append(AllRule("10.0.0.2"));
  Json::Value third = AllRule("10.0.0.3");
  third["port_type"] = "SELF";
  third["port_num"] = "8080";
  third["port_direction"] = "dest";
  rules.append(third);
  // A long adapter name reaches the store whole.
  const std::string adapter = "a-very-long-adapter-name";
  EXPECT_TRUE(h_.Dump2Conf("/etc/tc_tmp", adapter, rules));
  EXPECT_EQ(StoredIds("/etc/tc_tmp", adapter), (std::vector<int>{1, 2, 3}));
  const fake::RuleFile& file = fake::S().dirs["/etc/tc_tmp"][adapter];
  EXPECT_EQ(file[0].source, "10.0.0.1");
  EXPECT_EQ(file[1].ports, "ALL::src");
  EXPECT_EQ(file[2].ports, "SELF:8080:dest");
  EXPECT_EQ(file[2].source, "10.0.0.3");
}

// Writing three rules (or none) while one step fails: the answer, the lines
// logged and the ids the adapter's file then holds (it held {1}). The record
// is released and the file completed on every path (see TearDown). A failed
// write or close leaves the file as it was; a rule that cannot be built is
// left out with a gap in the ids.
struct DumpCase {
  const char* name;
  const char* fail;  // failing store call, "alloc" for the 2nd allocation, or nullptr
  int nth;
  int rules;
  bool result;
  std::vector<int> ids;
  std::vector<std::string> logs;
};

// clang-format off
const DumpCase kDumpCases[] = {
  {"EmptyArray", nullptr, 0, 0, true, {}, {}},
  {"Unbuildable", "alloc", 1, 3, true, {1, 3}, {"Failed to alloc memory[0x0000 :0]"}},
  {"Open", "ORVIFwTcRuleOpen", 1, 3, false, {1}, {"failed to open rule file of eth0"}},
  {"Init", "ORVIFwTcBufRuleInit", 1, 3, false, {}, {"failed to init tc rule structure[0x0201 ORVIFwTcBufRuleInit:1]"}},
  {"Write", "ORVIFwTcRuleWrite", 2, 3, false, {1}, {"failed to write rule file of eth0[0x0201 ORVIFwTcRuleWrite:1]"}},
  {"Close", "ORVIFwTcRuleClose", 1, 3, false, {1}, {"failed to complete rule file of eth0[0x0201 ORVIFwTcRuleClose:1]"}},
};
// clang-format on

class Dumps : public StagingTest, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(Dumps, AnswerAndFileLeft) {
  const DumpCase& c = GetParam();
  Json::Value rules(Json::arrayValue);
  for (int i = 1; i <= c.rules; ++i) rules.append(AllRule("10.0.0." + std::to_string(i)));
  if (c.fail != nullptr && std::string(c.fail) == "alloc") {
    tcalloc::FailAfter(c.nth);
  } else if (c.fail != nullptr) {
    fake::FailCall(c.fail, c.nth);
  }
  EXPECT_EQ(h_.Dump2Conf("/etc/tc_tmp", "eth0", rules), c.result);
  EXPECT_EQ(StoredIds("/etc/tc_tmp", "eth0"), c.ids);
  EXPECT_EQ(fake::LogBodies(), c.logs);
}

INSTANTIATE_TEST_SUITE_P(Cases, Dumps, ::testing::ValuesIn(kDumpCases),
                         [](const ::testing::TestParamInfo<DumpCase>& info) {
                           return std::string(info.param.name);
                         });

// Directory operations: what is logged, what the directories hold
// afterwards ("/etc/a" holds eth0's file, "/etc/b" eth1's) and, for the
// move, the store's result handed up.
struct DirCase {
  const char* name;
  const char* op;    // "rm" (of /etc/b), "mv" or "cp" (from /etc/a to /etc/b)
  const char* fail;  // failing store call, or nullptr
  bool pending;      // the failing commit is left to recovery (-2)
  bool result;
  int stored;  // the move's store result
  std::vector<std::string> logs;
  const char* a;  // what "/etc/a" then holds: "eth0", or "" when it is gone
  const char* b;  // the same for "/etc/b"
};

const char kMvFailed[] = "Failed to mv -f (/etc/a) (/etc/b)";

// A failed move leaves the destination alone: it is never removed first.
// clang-format off
const DirCase kDirCases[] = {
  {"RemoveOk",     "rm", nullptr,             false, true,  0,  {},          "eth0", ""},
  {"RemoveFails",  "rm", "ORVIFwTcDirEmpty",  false, false, 0,  {"Failed to rm -rf /etc/b. ret=-1"}, "eth0", "eth1"},
  {"MoveReplaces", "mv", nullptr,             false, true,  0,  {},          "",     "eth0"},
  {"MoveFails",    "mv", "ORVIFwTcDirCommit", false, false, -1, {kMvFailed}, "eth0", "eth1"},
  {"MoveLeftToRecovery", "mv", "ORVIFwTcDirCommit", true, false, -2, {kMvFailed}, "eth0", "eth1"},
  {"CopyReplaces", "cp", nullptr,             false, true,  0,  {},          "eth0", "eth0"},
  {"CopyFails",    "cp", "ORVIFwTcDirCopy",   false, false, 0,  {"Failed to cp -rf (/etc/a) (/etc/b)"}, "eth0", "eth1"},
};
// clang-format on

class DirOps : public StagingTest, public ::testing::WithParamInterface<DirCase> {};

TEST_P(DirOps, ReportAndLeave) {
  const DirCase& c = GetParam();
  fake::S().dirs["/etc/a"]["eth0"] = {fake::Rule(1, "ALL::src")};
  fake::S().dirs["/etc/b"]["eth1"] = {fake::Rule(1, "SYS:ssh:src")};
  if (c.fail != nullptr) fake::FailCall(c.fail);
  fake::S().commitLeftPending = c.pending;

  const std::string op = c.op;
  int stored = 0;
  const bool result = op == "rm"   ? h_.ConfRemove("/etc/b")
                      : op == "mv" ? h_.ConfMove("/etc/a", "/etc/b", &stored)
                                   : h_.ConfCopy("/etc/a", "/etc/b");
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(stored, c.stored);
  EXPECT_EQ(fake::LogBodies(), c.logs);
  EXPECT_EQ(Holds("/etc/a"), c.a);
  EXPECT_EQ(Holds("/etc/b"), c.b);
}

INSTANTIATE_TEST_SUITE_P(Cases, DirOps, ::testing::ValuesIn(kDirCases),
                         [](const ::testing::TestParamInfo<DirCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
