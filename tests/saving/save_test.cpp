// The save methods of both APIs against the fake platform.
#include <gtest/gtest.h>

#include "fake_platform.h"
#include "tcalloc.h"

namespace {

// Two rules that pass validation, and how they are stored.
const char kTwoRules[] =
    R"([{"enabled":true,"protocol":"tcp","minrate":100,"maxrate":200,"source":"all",)"
    R"("ip_direction":"src","port_type":"ALL","port_direction":"src"},)"
    R"({"enabled":false,"protocol":"udp","minrate":5,"maxrate":0,"source":"10.0.0.0/8",)"
    R"("ip_direction":"dest","port_type":"SELF","port_num":"80","port_direction":"dest"}])";
const char kTwoStored[] = "1 ALL::src 1/1/100/200/all/1 2 SELF:80:dest 0/2/5/0/10.0.0.0/8/0 ";

// A directory in short: adapter -> "id ports enabled/protocol/minrate/maxrate/source/ip_direction "
// for each of its rules.
using Summary = std::map<std::string, std::string>;
Summary Summarize(const fake::Dir& dir) {
  Summary out;
  for (const auto& f : dir) {
    for (const fake::Rule& r : f.second) {
      out[f.first] += std::to_string(r.id) + " " + r.ports + " " + std::to_string(r.enabled) + "/" +
                      std::to_string(r.protocol) + "/" + std::to_string(r.minrate) + "/" +
                      std::to_string(r.maxrate) + "/" + r.source + "/" +
                      std::to_string(r.ipDirection) + " ";
    }
  }
  return out;
}

void Fresh() {
  fake::Reset();
  fake::S().interfaces = {"eth0", "eth1"};
  fake::S().bridges = {"gbr", "eth0", "br1"};  // both saves write eth0 first
  fake::S().dirs["/etc/tc"]["eth1"] = {fake::Rule{1, "SYS:ssh:src", 1, 300, 400}};
  fake::S().dirs["/etc/tc"]["gbr"] = {fake::Rule{1, "ALL::src", 3, 50, 60}};
  fake::S().dirs["/etc/tc"]["br0"] = {fake::Rule{1, "SELF:443:dest"}};
}

ORVI::APIResponse Save(bool router, const std::string& arg, const std::string& rules = kTwoRules) {
  return Call(router ? 3 : 1, J(std::string(router ? R"({"direction":")" : R"({"adapter":")") +
                                arg + R"(","rules":)" + rules + "}"));
}

// The directory at path, "" for none.
Summary Dir(const char* path) {
  auto d = fake::S().dirs.find(path);
  return d == fake::S().dirs.end() ? Summary{{"", "none"}} : Summarize(d->second);
}

// From the lock on, for both saves: the answer, the lines, how often rules were
// applied; the live rules change exactly when the save succeeds, and a staging
// directory is kept only for a commit left half done.
TEST(Save, Outcomes) {
  const char kMv[] = "Failed to mv -f (/etc/tc_tmp) (/etc/tc)";
  const char kRm[] = "Failed to rm -rf /etc/tc_tmp. ret=-1";
  const struct {
    std::deque<int> reloads;
    std::vector<std::pair<std::string, int>> fails;
    bool pending;  // a failing commit has begun to change the live files
    int code;      // 0: success
    int applies;
    Lines logs;
    // clang-format off
  } cases[] = {
    {{0},     {},                          false, 0,    1, {}},
    {{1},     {},                          false, 0,    1, {}},
    {{-2},    {},                          false, 1202, 1, {"ceil exceed system upper bound![0x0301 ORVIFwTcRuleReload:1]"}},
    {{-3},    {},                          false, 1203, 1, {"max ceil too large[0x0301 ORVIFwTcRuleReload:1]"}},
    {{-1},    {},                          false, 1201, 1, {"operation fail[0x0301 ORVIFwTcRuleReload:1]"}},
    {{0, 0},  {{"ORVIFwTcDirCommit", 1}},  false, 1201, 2, {kMv}},
    {{0, 1},  {{"ORVIFwTcDirCommit", 1}},  false, 1204, 2, {kMv}},
    {{0, -1}, {{"ORVIFwTcDirCommit", 1}},  false, 1204, 2, {kMv}},
    {{0},     {{"ORVIFwTcDirCommit", 1}},  true,  0,    1, {kMv}},
    {{0},     {{"ORVIFwTcDirCommit", 1}, {"ORVIFwTcDirRecover", 2}}, true, 1201, 1,
     {kMv, "/etc/tc is part old, part new: not re-applied; its commit is left to the next recovery[0x0201 ORVIFwTcDirRecover:1]", kRm}},
    {{},      {{"ORVIFwTcDirLock", 1}},    false, 1201, 0, {"Failed to lock /etc/tc[0x0201 ORVIFwTcDirLock:1]"}},
    {{},      {{"ORVIFwTcDirRecover", 1}}, false, 1201, 0, {"Failed to recover /etc/tc[0x0201 ORVIFwTcDirRecover:1]"}},
    {{},      {{"ORVIFwTcDirCopy", 1}},    false, 1201, 0, {"Failed to cp -rf (/etc/tc) (/etc/tc_tmp)"}},
    {{0},     {{"ORVIFwTcDirEmpty", 1}},   false, 0,    1, {kRm}},
    {{},      {{"ORVIFwTcRuleOpen", 1}},   false, 1201, 0, {"failed to open rule file of eth0"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    for (bool router : {false, true}) {
      SCOPED_TRACE(::testing::PrintToString(c.logs) + (router ? " router" : " adapter"));
      Fresh();
      fake::S().reloadResults = c.reloads;
      for (const auto& f : c.fails) fake::S().failAt[f.first].insert(f.second);
      fake::S().commitLeftPending = c.pending;
      const Lines written = router ? Lines{"eth0", "br1"} : Lines{"eth0"};
      const Summary before = Dir("/etc/tc");
      Summary after = before;
      for (const auto& a : written) after[a] = kTwoStored;
      ORVI::APIResponse resp = Save(router, router ? "download" : "eth0");
      EXPECT_EQ(resp.Success() ? 0 : resp.ErrorCode(), c.code);
      EXPECT_EQ(fake::S().logs, c.logs);
      EXPECT_EQ(fake::S().reloadSnapshots.size(), static_cast<size_t>(c.applies));
      // Whatever was applied held the new rules beside the untouched ones.
      if (c.applies > 0) {
        EXPECT_EQ(Summarize(fake::S().reloadSnapshots[0]["/etc/tc_tmp"]), after);
      }
      EXPECT_EQ(Dir("/etc/tc"), c.code == 0 ? after : before);
      EXPECT_EQ(Dir("/etc/tc_tmp"), (c.pending && c.code != 0 ? after : Summary{{"", "none"}}));
    }
  }
}

// A fresh appliance's first save creates the live directory; one missing
// beside an interrupted save's copy is recovered from it first.
TEST(Save, MissingLiveDirectory) {
  for (const char* copy : {"", "/etc/tc_tmp"}) {
    Fresh();
    const fake::Dir live = fake::S().dirs["/etc/tc"];
    fake::S().dirs.clear();
    if (*copy) fake::S().dirs[copy] = live;
    EXPECT_TRUE(Save(false, "eth0").Success()) << copy;
    Summary after = *copy ? Summarize(live) : Summary();
    after["eth0"] = kTwoStored;
    EXPECT_EQ(Dir("/etc/tc"), after) << copy;
  }
}

// A staged rule file (it held {1}) written while one step fails: the ids left;
// a rule that cannot be built is left out with a gap in the ids.
TEST(Save, StagedFile) {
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
      fake::S().failAt[c.fail].insert(c.nth);
    }
    EXPECT_EQ(Handler().h.Dump2Conf("/etc/tc_tmp", "eth0", rules), c.result);
    tcalloc::FailAfter(-1);
    std::vector<int> ids;
    for (const fake::Rule& r : fake::S().dirs["/etc/tc_tmp"]["eth0"]) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(fake::S().logs, c.logs);
    EXPECT_EQ(fake::S().held, 0);
  }
}

// Every field of the records a save stores, written one after another through
// the one reused record.
TEST(Save, RecordFields) {
  const std::string base =
      R"({"enabled":true,"protocol":"tcp","minrate":100,"maxrate":200,"source":"all",)"
      R"("port_type":"SELF","port_num":"1000-2000","port_direction":"src",)";
  const struct {
    std::string patch;  // replaces the base rule's members (the last of a key wins)
    std::string stored;
    // clang-format off
  } cases[] = {
      {R"("source":"10.0.0.0/8","ip_direction":"src"})", "SELF:1000-2000:src 1/1/100/200/10.0.0.0/8/1"},
      {R"("port_type":"ALL","port_num":null,"minrate":5})", "ALL::src 1/1/5/200/all/0"},
      {R"("port_type":"ALL","port_direction":"dest","port_num":"80"})", "ALL:80:dest 1/1/100/200/all/0"},
      {R"("port_type":"ALL","port_num":[80,443]})", "ALL::src 1/1/100/200/all/0"},
      {R"("port_type":"ALL","port_num":80})", "ALL:80:src 1/1/100/200/all/0"},
      {R"("ip_direction":"SRC"})", "SELF:1000-2000:src 1/1/100/200/all/0"},
      {R"("source":")" + std::string(200, 's') + "\"}", "SELF:1000-2000:src 1/1/100/200/" + std::string(127, 's') + "/0"},
  };
  // clang-format on
  Json::Value rules(Json::arrayValue);
  for (const auto& c : cases) rules.append(J(base + c.patch));
  Fresh();
  EXPECT_TRUE(Save(false, "eth0", Text(rules)).Success());
  std::string stored;
  for (size_t i = 0; i < rules.size(); ++i)
    stored += std::to_string(i + 1) + " " + cases[i].stored + " ";
  EXPECT_EQ(Dir("/etc/tc")["eth0"], stored);
  EXPECT_EQ(fake::S().logs, Lines{});
}

}  // namespace
