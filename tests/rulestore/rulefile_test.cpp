// Rule files: what is written comes back field for field, what is damaged is
// refused, and no name or failed write can touch anything it should not.
#include <sys/stat.h>

#include <climits>
#include <functional>

#include "store_fixture.h"

using storetest::Rule;

namespace {

constexpr const char* kDir = "/etc/tc";

Rule With(int id, std::optional<std::string> ports) {
  Rule r;
  r.id = id;
  r.ports = std::move(ports);
  return r;
}

// 128 bytes with tabs, newlines, % and UTF-8: the record's field holds it
// without a terminator, the file keeps 127 of them.
std::string OddSource() {
  std::string s = std::string("a\tb\nc%d\\e f") + "\xc3\xbc\xe2\x82\xac" + "\x01\x7f\xff";
  s.resize(128, 'x');
  return s;
}

class RuleFiles : public storetest::StoreRoot {};

TEST_F(RuleFiles, RoundTripsEveryField) {
  Rule odd = With(1, "SELF:80,443:src");
  odd.source = OddSource();
  Rule extreme = With(1000, "SYS:cifs:dest");
  extreme.enabled = 7;
  extreme.protocol = 4;
  extreme.minrate = INT_MIN;
  extreme.maxrate = INT_MAX;
  extreme.ipDirection = -1;
  Rule zeroes = With(-5, "");
  zeroes.source = "";
  zeroes.protocol = zeroes.enabled = zeroes.minrate = 0;
  int result = -1;
  EXPECT_TRUE(Load(kDir, "eth0", &result).empty());  // no file yet: an adapter without rules
  EXPECT_EQ(result, 0);
  const std::vector<Rule> cases[] = {
      {odd},
      {With(1, std::nullopt), With(2, ""), With(3, "-"), With(4, "="), With(5, "%41\t\n\\:\x80")},
      {With(3, "ALL"), extreme, zeroes},
      {},
  };
  for (const std::vector<Rule>& rules : cases) {
    ASSERT_EQ(Save(kDir, "eth0", rules), 0) << ::testing::PrintToString(rules);
    std::vector<Rule> expected = rules;
    for (Rule& r : expected) r.source.resize(std::min<size_t>(r.source.size(), 127));
    EXPECT_EQ(Load(kDir, "eth0", &result), expected);
    EXPECT_EQ(result, static_cast<int>(rules.size()));
  }
}

// Hand-written files; the first rows prove the format the others damage.
TEST_F(RuleFiles, DamagedOrTruncatedFilesAreRefused) {
  const std::string head = "orvi-tc-rules 1\n";
  const std::string rule = "1\t1\tall\t=ALL\t3\t10\t0\t1\n";
  const struct {
    const char* name;
    std::string bytes;
    int result;
  } cases[] = {
      {"valid", head + rule + "end 1\n", 1},
      {"lowercase escapes", head + "1\t1\ta%2f%2F\t=ALL\t3\t10\t0\t1\nend 1\n", 1},
      {"other magic", "orvi-tc-rulez 1\nend 0\n", -1},
      {"future version", "orvi-tc-rules 2\nend 0\n", -1},
      {"CRLF lines", "orvi-tc-rules 1\r\nend 0\r\n", -1},
      {"NUL in header", std::string("orvi-tc-rules 1\0\nend 0\n", 23), -1},
      {"count too high", head + rule + "end 2\n", -1},
      {"count too low", head + rule + "end 0\n", -1},
      {"count not decimal", head + rule + "end 0x1\n", -1},
      {"line after end", head + "end 0\n" + rule, -1},
      {"7 fields", head + "1\t1\tall\t=ALL\t3\t10\t0\nend 1\n", -1},
      {"9 fields", head + "1\t1\tall\t=ALL\t3\t10\t0\t1\t1\nend 1\n", -1},
      {"id not a number", head + "x\t1\tall\t=ALL\t3\t10\t0\t1\nend 1\n", -1},
      {"id with plus sign", head + "+1\t1\tall\t=ALL\t3\t10\t0\t1\nend 1\n", -1},
      {"rate over 32 bits", head + "1\t1\tall\t=ALL\t3\t2147483648\t0\t1\nend 1\n", -1},
      {"empty number", head + "1\t\tall\t=ALL\t3\t10\t0\t1\nend 1\n", -1},
      {"bad escape", head + "1\t1\t%G1\t=ALL\t3\t10\t0\t1\nend 1\n", -1},
      {"cut escape", head + "1\t1\tab%4\t=ALL\t3\t10\t0\t1\nend 1\n", -1},
      {"escaped NUL", head + "1\t1\ta%00b\t=ALL\t3\t10\t0\t1\nend 1\n", -1},
      {"raw blank", head + "1\t1\ta b\t=ALL\t3\t10\t0\t1\nend 1\n", -1},
      {"raw UTF-8", head + "1\t1\t\xc3\xbc\t=ALL\t3\t10\t0\t1\nend 1\n", -1},
      {"128-byte source", head + "1\t1\t" + std::string(128, 'a') + "\t=ALL\t3\t10\t0\t1\nend 1\n",
       -1},
      {"ports without marker", head + "1\t1\tall\tALL\t3\t10\t0\t1\nend 1\n", -1},
      {"ports empty field", head + "1\t1\tall\t\t3\t10\t0\t1\nend 1\n", -1},
  };
  for (const auto& c : cases) {
    Put("/etc/tc/eth0.rules", c.bytes);
    TcRuleList* list = nullptr;
    EXPECT_EQ(ORVIFwTcRuleGetByAdapter(kDir, "eth0", &list), c.result) << c.name;
    EXPECT_EQ(list == nullptr, c.result < 0) << c.name;
    if (c.result < 0) {
      EXPECT_EQ(OLIBCErrGet(), ORVI_TC_ERR_FORMAT) << c.name;
    }
    ORVIFwTcRulesFreeByAdapter(list);
  }
  Rule odd = With(2, std::nullopt);
  odd.source = OddSource();
  ASSERT_EQ(Save(kDir, "eth0", {With(1, "SELF:1-9:src"), odd, With(3, "")}), 0);
  const std::string whole = Get("/etc/tc/eth0.rules");
  for (size_t n = 0; n < whole.size(); ++n) {
    Put("/etc/tc/eth0.rules", whole.substr(0, n));
    int result = 0;
    Load(kDir, "eth0", &result);
    ASSERT_LT(result, 0) << "prefix of " << n << " bytes accepted";
    ASSERT_EQ(OLIBCErrGet(), ORVI_TC_ERR_FORMAT);
  }
}

// Open's handle as a result: -1 for none (a wrongly opened file is closed).
int Opened(const char* dir, const char* adapter) {
  TcRuleFile* file = ORVIFwTcRuleOpen(dir, adapter);
  if (file == nullptr) return -1;
  ORVIFwTcRuleClose(dir, file, adapter);
  return 0;
}

TEST_F(RuleFiles, BadNamesAndDirectoriesFailWithAnError) {
  TcRuleList* list = nullptr;
  const auto get = [&](const char* dir, const char* adapter) {
    return [&list, dir, adapter] { return ORVIFwTcRuleGetByAdapter(dir, adapter, &list); };
  };
  const auto open = [](const char* dir, const char* adapter) {
    return [dir, adapter] { return Opened(dir, adapter); };
  };
  const struct {
    const char* name;
    std::function<int()> call;
    int error;
  } cases[] = {
      {"open empty dir", open("", "eth0"), OLIBC_ERR_INVAL},
      {"open missing dir", open("/etc/none", "eth0"), OLIBC_ERR_IO},
      {"open a file as dir", open("/etc/tc/x", "eth0"), OLIBC_ERR_IO},
      {"open dir with ..", open("/etc/tc/../tc", "eth0"), OLIBC_ERR_INVAL},
      {"get missing dir", get("/etc/none", "eth0"), OLIBC_ERR_IO},
      {"get dir with ..", get("/../etc/tc", "eth0"), OLIBC_ERR_INVAL},
      {"reload empty", [] { return ORVIFwTcRuleReload(""); }, OLIBC_ERR_INVAL},
      {"reload missing dir", [] { return ORVIFwTcRuleReload("/etc/none"); }, OLIBC_ERR_IO},
      // A FIFO must be refused, not waited on for a writer that never comes.
      {"get a FIFO", get("/etc/fifo", "eth0"), OLIBC_ERR_IO},
      {"reload a FIFO", [] { return ORVIFwTcRuleReload("/etc/fifo"); }, OLIBC_ERR_IO},
  };
  Put("/etc/tc/x", "not a directory");
  Put("/etc/fifo/keep", "");
  ASSERT_EQ(mkfifo(Path("/etc/fifo/eth0.rules").c_str(), 0600), 0);
  for (const auto& c : cases) {
    OLIBCErrSetEx(0, "", 0);
    EXPECT_LT(c.call(), 0) << c.name;
    EXPECT_EQ(OLIBCErrGet(), c.error) << c.name;
    EXPECT_EQ(list, nullptr) << c.name;
  }
  // Adapter names are checked like interface names, before any file is made.
  for (const char* name : {"", ".", "..", "a/b", "eth 0", "eth0\n", "eth0:1", "sixteen-chars-xx"}) {
    EXPECT_EQ(Opened(kDir, name), -1) << name;
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_INVAL) << name;
    list = reinterpret_cast<TcRuleList*>(1);
    EXPECT_LT(ORVIFwTcRuleGetByAdapter(kDir, name, &list), 0) << name;
    EXPECT_EQ(list, nullptr) << name;
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_INVAL) << name;
  }
  EXPECT_EQ(List("/etc/tc"), std::vector<std::string>{"x"});
  EXPECT_EQ(Save(kDir, "fifteen-chars-x", {With(1, "ALL")}), 0);
}

TEST_F(RuleFiles, LiveFileChangesOnlyOnASuccessfulClose) {
  const std::vector<Rule> old = {With(1, "ALL"), With(2, "SYS:ssh:src")};
  TcRule rec{};
  rec.id = 9;
  int result = 0;
  // Before the close, readers still see the old rules.
  ASSERT_EQ(Save(kDir, "eth0", old), 0);
  TcRuleFile* file = ORVIFwTcRuleOpen("/etc//tc/", "eth0");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ORVIFwTcRuleWrite(file, &rec), 0);
  EXPECT_EQ(Load(kDir, "eth0", &result), old);
  EXPECT_EQ(ORVIFwTcRuleClose(kDir, file, "eth0"), 0);
  EXPECT_EQ(Load(kDir, "eth0", &result).size(), 1u);

  const struct {
    const char* name;
    bool badWrite;
    const char* openDir;  // removed before the close unless it is kDir
    const char* closeDir;
    const char* closeAdapter;
    int error;
  } cases[] = {
      {"a write failed", true, kDir, kDir, "eth0", OLIBC_ERR_IO},
      {"closed as another adapter", false, kDir, kDir, "eth1", OLIBC_ERR_INVAL},
      {"closed in another dir", false, kDir, "/etc", "eth0", OLIBC_ERR_INVAL},
      {"the directory vanished", false, "/etc/tc_tmp", "/etc/tc_tmp", "eth0", OLIBC_ERR_IO},
  };
  ASSERT_EQ(Save(kDir, "eth0", old), 0);
  const std::string oldBytes = Get("/etc/tc/eth0.rules");
  for (const auto& c : cases) {
    tmp_->MkDir(std::string(c.openDir).substr(1));
    file = ORVIFwTcRuleOpen(c.openDir, "eth0");
    ASSERT_NE(file, nullptr) << c.name;
    EXPECT_EQ(ORVIFwTcRuleWrite(file, &rec), 0) << c.name;
    EXPECT_EQ(c.badWrite, ORVIFwTcRuleWrite(file, c.badWrite ? nullptr : &rec) < 0) << c.name;
    if (c.openDir != kDir) std::filesystem::remove_all(Path(c.openDir));
    EXPECT_LT(ORVIFwTcRuleClose(c.closeDir, file, c.closeAdapter), 0) << c.name;
    EXPECT_EQ(OLIBCErrGet(), c.error) << c.name;
    EXPECT_EQ(Get("/etc/tc/eth0.rules"), oldBytes) << c.name;
    EXPECT_EQ(List("/etc"), std::vector<std::string>{"tc"}) << c.name;
    EXPECT_EQ(List("/etc/tc"), std::vector<std::string>{"eth0.rules"}) << c.name;
  }
}

}  // namespace
