// The two save operations against the fake platform: what the directories
// hold afterwards, what was applied and how the request is answered; and the
// records one adapter's rule file is written with.
#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ORVI.Core.Network.TrafficControl.h"
#include "fake_platform.h"
#include "tcalloc.h"

namespace {

using Lines = std::vector<std::string>;

// Two rules that pass validation, and how they are stored.
const char kTwoRules[] =
    R"([{"enabled":true,"protocol":"tcp","minrate":100,"maxrate":200,"source":"all",)"
    R"("ip_direction":"src","port_type":"ALL","port_direction":"src"},)"
    R"({"enabled":false,"protocol":"udp","minrate":5,"maxrate":0,"source":"10.0.0.0/8",)"
    R"("ip_direction":"dest","port_type":"SELF","port_num":"80","port_direction":"dest"}])";
const char kTwoStored[] = "1 ALL::src 1/1/100/200/all/1 2 SELF:80:dest 0/2/5/0/10.0.0.0/8/0 ";

std::string Summarize(const fake::Rule& r) {
  return std::to_string(r.id) + " " + r.ports + " " + std::to_string(r.enabled) + "/" +
         std::to_string(r.protocol) + "/" + std::to_string(r.minrate) + "/" +
         std::to_string(r.maxrate) + "/" + r.source + "/" + std::to_string(r.ipDirection) + " ";
}

// A directory in short: adapter -> its rules, every field.
using Summary = std::map<std::string, std::string>;
Summary Summarize(const fake::Dir& dir) {
  Summary out;
  for (const auto& f : dir) {
    for (const fake::Rule& r : f.second) out[f.first] += Summarize(r);
  }
  return out;
}

class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    fake::S().interfaces = {"eth0", "eth1"};
    fake::S().bridges = {"gbr", "br0", "br1"};
    fake::S().keys = {{"support_net_topology", "yes"}, {"net_topology", "router"}};
    fake::S().dirs["/etc/tc"]["eth1"] = {fake::Rule{1, "SYS:ssh:src", 1, 300, 400}};
    fake::S().dirs["/etc/tc"]["gbr"] = {fake::Rule{1, "ALL::src", 3, 50, 60}};
    fake::S().dirs["/etc/tc"]["br0"] = {fake::Rule{1, "SELF:443:dest"}};
    before_ = Summarize(fake::S().dirs["/etc/tc"]);
  }
  void TearDown() override {
    tcalloc::FailAfter(-1);
    EXPECT_EQ(fake::S().held, 0);
    EXPECT_FALSE(resp_.Conflicting());
  }

  void Save(bool router, const std::string& arg, const std::string& rules = kTwoRules) {
    ORVI::APIRequest req(J(std::string(router ? R"({"direction":")" : R"({"adapter":")") + arg +
                           R"(","rules":)" + rules + "}"));
    GetAPITable()[router ? 3 : 1].handler(&req, &resp_);
  }
  // The live rules before the save, with `written` holding the two new rules.
  Summary With(const Lines& written) const {
    Summary s = before_;
    for (const auto& a : written) s[a] = kTwoStored;
    return s;
  }
  static Summary Dir(const char* path) {
    auto d = fake::S().dirs.find(path);
    return d == fake::S().dirs.end() ? Summary() : Summarize(d->second);
  }

  ORVI::APIResponse resp_;
  Summary before_;
};

// What happens from the lock on, for both saves.
struct OutcomeCase {
  const char* name;
  std::deque<int> reloads;
  std::vector<std::pair<std::string, int>> fails;
  int code;     // 0: success
  int applies;  // reloads asked for: the staged rules, then the live ones again
  Lines logs;   // "%s": the first adapter written
  bool liveNew;
  bool pending;      // the commit fails after the live files began to change
  bool stagingKept;  // a commit left to recovery keeps its staging directory
};

const char kMvFailed[] = "Failed to mv -f (/etc/tc_tmp) (/etc/tc)";
const char kRmFailed[] = "Failed to rm -rf /etc/tc_tmp. ret=-1";

// A commit that failed after the live files began to change is completed
// at once; when that fails too, the live directory is not re-applied.
// clang-format off
const OutcomeCase kOutcomes[] = {
  {"Applied",              {0},     {},                          0,    1, {}, true, false, false},
  {"AppliedPositive",      {1},     {},                          0,    1, {}, true, false, false},
  {"CeilingOverBound",     {-2},    {},                          1202, 1, {"ceil exceed system upper bound![0x0301 ORVIFwTcRuleReload:1]"}, false, false, false},
  {"CeilingTooLarge",      {-3},    {},                          1203, 1, {"max ceil too large[0x0301 ORVIFwTcRuleReload:1]"}, false, false, false},
  {"ApplyFails",           {-1},    {},                          1201, 1, {"operation fail[0x0301 ORVIFwTcRuleReload:1]"}, false, false, false},
  {"ApplyFailsOddly",      {-9},    {},                          1201, 1, {"operation fail[0x0301 ORVIFwTcRuleReload:1]"}, false, false, false},
  {"CommitFailsReapply0",  {0, 0},  {{"ORVIFwTcDirCommit", 1}},  1201, 2, {kMvFailed}, false, false, false},
  {"CommitFailsReapply1",  {0, 1},  {{"ORVIFwTcDirCommit", 1}},  1204, 2, {kMvFailed}, false, false, false},
  {"CommitFailsReapplyM1", {0, -1}, {{"ORVIFwTcDirCommit", 1}},  1204, 2, {kMvFailed}, false, false, false},
  {"CommitCompleted",      {0},     {{"ORVIFwTcDirCommit", 1}},  0,    1, {kMvFailed}, true, true, false},
  {"CommitLeftToRecovery", {0},     {{"ORVIFwTcDirCommit", 1}, {"ORVIFwTcDirRecover", 2}}, 1201, 1,
   {kMvFailed, "/etc/tc is part old, part new: not re-applied; its commit is left to the next recovery[0x0201 ORVIFwTcDirRecover:1]", kRmFailed},
   false, true, true},
  {"LockFails",            {},      {{"ORVIFwTcDirLock", 1}},    1201, 0, {"Failed to lock /etc/tc[0x0201 ORVIFwTcDirLock:1]"}, false, false, false},
  {"RecoveryFails",        {},      {{"ORVIFwTcDirRecover", 1}}, 1201, 0, {"Failed to recover /etc/tc[0x0201 ORVIFwTcDirRecover:1]"}, false, false, false},
  {"CopyFails",            {},      {{"ORVIFwTcDirCopy", 1}},    1201, 0, {"Failed to cp -rf (/etc/tc) (/etc/tc_tmp)"}, false, false, false},
  {"StagingNotEmptied",    {0},     {{"ORVIFwTcDirEmpty", 1}},   0,    1, {kRmFailed}, true, false, false},
  {"OpenFails",            {},      {{"ORVIFwTcRuleOpen", 1}},   1201, 0, {"failed to open rule file of %s"}, false, false, false},
  {"WriteFails",           {},      {{"ORVIFwTcRuleWrite", 2}},  1201, 0, {"failed to write rule file of %s[0x0201 ORVIFwTcRuleWrite:1]"}, false, false, false},
  {"CloseFails",           {},      {{"ORVIFwTcRuleClose", 1}},  1201, 0, {"failed to complete rule file of %s[0x0201 ORVIFwTcRuleClose:1]"}, false, false, false},
};
// clang-format on

class Outcomes : public SaveTest,
                 public ::testing::WithParamInterface<std::tuple<OutcomeCase, bool>> {};

TEST_P(Outcomes, StateAndAnswer) {
  const OutcomeCase& c = std::get<0>(GetParam());
  const bool router = std::get<1>(GetParam());
  fake::S().reloadResults = c.reloads;
  for (const auto& f : c.fails) fake::FailCall(f.first, f.second);
  fake::S().commitLeftPending = c.pending;
  const Lines written = router ? Lines{"br0", "br1"} : Lines{"eth0"};
  Save(router, router ? "download" : "eth0");

  EXPECT_EQ(resp_.AnswerCount(), 1);
  EXPECT_EQ(resp_.Success() ? 0 : resp_.ErrorCode(), c.code);
  EXPECT_TRUE(resp_.Data().isNull());
  EXPECT_EQ(fake::S().reloadSnapshots.size(), static_cast<size_t>(c.applies));
  Lines logs = c.logs;
  for (auto& l : logs) {
    if (l.find("%s") != std::string::npos) l.replace(l.find("%s"), 2, written[0]);
  }
  EXPECT_EQ(fake::LogBodies(), logs);
  EXPECT_EQ(Dir("/etc/tc"), c.liveNew ? With(written) : before_);
  // Whatever was applied held the new rules beside the untouched ones.
  if (c.applies > 0) {
    EXPECT_EQ(Summarize(fake::S().reloadSnapshots[0]["/etc/tc_tmp"]), With(written));
  }
  EXPECT_EQ(Dir("/etc/tc_tmp"), c.stagingKept ? With(written) : Summary());
  EXPECT_EQ(fake::S().dirs.count("/etc/tc_tmp"), c.stagingKept ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Outcomes,
                         ::testing::Combine(::testing::ValuesIn(kOutcomes), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<OutcomeCase, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Router" : "_Adapter");
                         });

// The bridges' walk: "GBR" alone leaves nothing to write, and the unchanged
// rules are applied again; a failure at the second bridge ends the walk with
// nothing committed.
TEST_F(SaveTest, RouterDownloadBridges) {
  fake::S().bridges = {"GBR"};
  Save(true, "download");
  EXPECT_TRUE(resp_.Success());
  EXPECT_EQ(Dir("/etc/tc"), before_);
  EXPECT_EQ(fake::Calls("ORVIFwTcRuleOpen"), 0);

  fake::S().bridges = {"br0", "br1", "br2"};
  fake::FailCall("ORVIFwTcRuleOpen", 2);
  ORVI::APIResponse fresh;
  std::swap(resp_, fresh);
  Save(true, "download");
  EXPECT_EQ(resp_.ErrorCode(), 1201);
  EXPECT_EQ(fake::Calls("ORVIFwTcRuleOpen"), 2);
  EXPECT_EQ(Dir("/etc/tc"), before_);
  EXPECT_EQ(fake::S().dirs.count("/etc/tc_tmp"), 0u);
}

// One adapter's rule file written while one step fails: the answer, the
// lines and the ids the file then holds (it held {1}). A failed write or
// close leaves the file as it was; a rule that cannot be built is left out
// with a gap in the ids.
TEST_F(SaveTest, StagedFile) {
  const struct {
    const char* fail;  // failing store call, "alloc" for an allocation, or ""
    int nth;
    int rules;
    bool result;
    std::vector<int> ids;
    Lines logs;
    // clang-format off
  } cases[] = {
      {"", 0, 0, true, {}, {}},
      {"", 0, 3, true, {1, 2, 3}, {}},
      {"alloc", 1, 3, true, {1, 3}, {"Failed to alloc memory[0x0000 :0]"}},
      {"ORVIFwTcRuleOpen", 1, 3, false, {1}, {"failed to open rule file of eth0"}},
      {"ORVIFwTcBufRuleInit", 1, 3, false, {}, {"failed to init tc rule structure[0x0201 ORVIFwTcBufRuleInit:1]"}},
      {"ORVIFwTcRuleWrite", 2, 3, false, {1}, {"failed to write rule file of eth0[0x0201 ORVIFwTcRuleWrite:1]"}},
      {"ORVIFwTcRuleClose", 1, 3, false, {1}, {"failed to complete rule file of eth0[0x0201 ORVIFwTcRuleClose:1]"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fail) + " " + std::to_string(c.rules));
    fake::Reset();
    fake::S().dirs["/etc/tc_tmp"]["eth0"] = {fake::Rule{1, "SELF:22:src"}};
    Json::Value rules(Json::arrayValue);
    for (int i = 0; i < c.rules; ++i) rules.append(J(kTwoRules)[0]);
    if (std::string(c.fail) == "alloc") {
      tcalloc::FailAfter(c.nth);
    } else if (*c.fail) {
      fake::FailCall(c.fail, c.nth);
    }
    ORVI::APIRequest req;
    TCHandler h(&req, &resp_);
    EXPECT_EQ(h.Dump2Conf("/etc/tc_tmp", "eth0", rules), c.result);
    tcalloc::FailAfter(-1);
    std::vector<int> ids;
    for (const fake::Rule& r : fake::S().dirs["/etc/tc_tmp"]["eth0"]) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(fake::LogBodies(), c.logs);
    EXPECT_EQ(fake::S().held, 0);
  }
}

// Every field of the record each rule is stored as ("id ports
// enabled/protocol/minrate/maxrate/source/ip_direction"), the rules written
// one after another through the one reused record.
TEST_F(SaveTest, RecordFields) {
  const std::string base =
      R"({"enabled":true,"protocol":"tcp","minrate":100,"maxrate":200,"source":"all",)"
      R"("ip_direction":"src","port_type":"SELF","port_num":"1000-2000,3000","port_direction":"src",)";
  const struct {
    std::string patch;  // members that replace the base rule's; the last one of a key wins
    std::string stored;
    // clang-format off
  } cases[] = {
      {R"("source":"10.0.0.0/8"})", "SELF:1000-2000,3000:src 1/1/100/200/10.0.0.0/8/1"},
      {R"("port_type":"ALL","port_num":null,"minrate":5})", "ALL::src 1/1/5/200/all/1"},
      {R"("port_type":"ALL","port_direction":"dest","port_num":"80"})", "ALL:80:dest 1/1/100/200/all/1"},
      {R"("port_type":"SYS","port_num":"cifs"})", "SYS:cifs:src 1/1/100/200/all/1"},
      {R"("port_type":"ALL","port_num":[80,443]})", "ALL::src 1/1/100/200/all/1"},
      {R"("port_type":"ALL","port_num":{"from":80}})", "ALL::src 1/1/100/200/all/1"},
      {R"("port_type":"ALL","port_num":80})", "ALL:80:src 1/1/100/200/all/1"},
      {R"("ip_direction":"dest"})", "SELF:1000-2000,3000:src 1/1/100/200/all/0"},
      {R"("ip_direction":"SRC"})", "SELF:1000-2000,3000:src 1/1/100/200/all/0"},
      {R"("ip_direction":1})", "SELF:1000-2000,3000:src 1/1/100/200/all/0"},
      {R"("enabled":false,"protocol":"udp","maxrate":0})", "SELF:1000-2000,3000:src 0/2/100/0/all/1"},
      {R"("protocol":"TCP"})", "SELF:1000-2000,3000:src 1/3/100/200/all/1"},
      {R"("source":")" + std::string(200, 's') + "\"}", "SELF:1000-2000,3000:src 1/1/100/200/" + std::string(127, 's') + "/1"},
  };
  // clang-format on
  Json::Value rules(Json::arrayValue);
  for (const auto& c : cases) rules.append(J(base + c.patch));
  Json::Value bare = J(R"({"minrate":1,"maxrate":2,"source":"x"})");  // nothing else
  rules.append(bare);
  ORVI::APIRequest req;
  TCHandler h(&req, &resp_);
  ASSERT_TRUE(h.Dump2Conf("/etc/tc", "eth0", rules));
  const fake::RuleFile& file = fake::S().dirs["/etc/tc"]["eth0"];
  ASSERT_EQ(file.size(), rules.size());
  for (size_t i = 0; i < file.size() - 1; ++i) {
    EXPECT_EQ(Summarize(file[i]), std::to_string(i + 1) + " " + cases[i].stored + " ");
  }
  EXPECT_EQ(Summarize(file.back()), "14 :: 0/3/1/2/x/0 ");
  EXPECT_EQ(fake::LogBodies(), Lines{"bad parameters of protocol: TCP"});
}

}  // namespace
