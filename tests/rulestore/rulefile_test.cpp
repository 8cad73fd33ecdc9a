// Rule files: what is written comes back byte for byte, what is damaged is
// refused, and no name or failed write can touch anything it should not.
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>

#include "store_fixture.h"

using storetest::Rule;

namespace {

constexpr const char* kDir = "/etc/tc";

std::string OddSource() {
  std::string s = std::string("a\tb\nc%d\\e f") + "\xc3\xbc\xe2\x82\xac" + "\x01\x7f\xff";
  s.resize(127, 'x');
  return s;
}

Rule With(int id, std::optional<std::string> ports) {
  Rule r;
  r.id = id;
  r.ports = std::move(ports);
  return r;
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
  zeroes.protocol = 0;
  zeroes.enabled = 0;
  zeroes.minrate = 0;
  struct Case {
    const char* name;
    std::vector<Rule> rules;
  } cases[] = {
      {"127-byte source with tabs, newlines, % and UTF-8", {odd}},
      {"NULL, empty and escape-like ports",
       {With(1, std::nullopt), With(2, ""), With(3, "-"), With(4, "="), With(5, "%41\t\n\\:\x80")}},
      {"ids with gaps, extreme numbers, out-of-table protocols", {With(3, "ALL"), extreme, zeroes}},
      {"no rules", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Save(kDir, "eth0", c.rules), 0);
    int result = 0;
    EXPECT_EQ(Load(kDir, "eth0", &result), c.rules);
    EXPECT_EQ(result, static_cast<int>(c.rules.size()));
  }
}

TEST_F(RuleFiles, UnterminatedSourceIsCutTo127Bytes) {
  TcRuleFile* file = ORVIFwTcRuleOpen(kDir, "eth0");
  ASSERT_NE(file, nullptr);
  TcRule* rec = nullptr;
  ASSERT_EQ(ORVIFwTcBufRuleInit(&rec), 0);
  std::memset(rec->source, 'z', sizeof(rec->source));
  EXPECT_EQ(ORVIFwTcRuleWrite(file, rec), 0);
  ORVIFwTcBufRulesFree(rec);
  ASSERT_EQ(ORVIFwTcRuleClose(kDir, file, "eth0"), 0);
  int result = 0;
  auto rules = Load(kDir, "eth0", &result);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].source, std::string(127, 'z'));
}

TEST_F(RuleFiles, BufferStartsZeroedAndFreesItsChain) {
  TcRule* head = nullptr;
  ASSERT_EQ(ORVIFwTcBufRuleInit(&head), 0);
  TcRule zero;
  std::memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(std::memcmp(head, &zero, sizeof(zero)), 0);
  head->ports = static_cast<char*>(std::realloc(head->ports, 32));
  ASSERT_EQ(ORVIFwTcBufRuleInit(&head->next), 0);
  head->next->ports = static_cast<char*>(std::realloc(head->next->ports, 8));
  ORVIFwTcBufRulesFree(head);  // the sanitizer build reports a leak or a double free
}

// Hand-written files; the first row proves the format the others damage.
TEST_F(RuleFiles, DamagedFilesAreRefused) {
  const std::string head = "orvi-tc-rules 1\n";
  const std::string rule = "1\t1\tall\t=ALL\t3\t10\t0\t1\n";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"valid", head + rule + "end 1\n"},
      {"valid, lowercase escapes", head + "1\t1\ta%2f%2F\t=ALL\t3\t10\t0\t1\nend 1\n"},
      {"other magic", "orvi-tc-rulez 1\nend 0\n"},
      {"future version", "orvi-tc-rules 2\nend 0\n"},
      {"CRLF lines", "orvi-tc-rules 1\r\nend 0\r\n"},
      {"NUL in header", std::string("orvi-tc-rules 1\0\nend 0\n", 23)},
      {"count too high", head + rule + "end 2\n"},
      {"count too low", head + rule + "end 0\n"},
      {"count not decimal", head + rule + "end 0x1\n"},
      {"line after end", head + "end 0\n" + rule},
      {"7 fields", head + "1\t1\tall\t=ALL\t3\t10\t0\nend 1\n"},
      {"9 fields", head + "1\t1\tall\t=ALL\t3\t10\t0\t1\t1\nend 1\n"},
      {"id not a number", head + "x\t1\tall\t=ALL\t3\t10\t0\t1\nend 1\n"},
      {"id with plus sign", head + "+1\t1\tall\t=ALL\t3\t10\t0\t1\nend 1\n"},
      {"rate overflows 32 bits", head + "1\t1\tall\t=ALL\t3\t2147483648\t0\t1\nend 1\n"},
      {"empty number", head + "1\t\tall\t=ALL\t3\t10\t0\t1\nend 1\n"},
      {"bad escape", head + "1\t1\t%G1\t=ALL\t3\t10\t0\t1\nend 1\n"},
      {"cut escape", head + "1\t1\tab%4\t=ALL\t3\t10\t0\t1\nend 1\n"},
      {"escaped NUL", head + "1\t1\ta%00b\t=ALL\t3\t10\t0\t1\nend 1\n"},
      {"raw blank", head + "1\t1\ta b\t=ALL\t3\t10\t0\t1\nend 1\n"},
      {"raw UTF-8", head + "1\t1\t\xc3\xbc\t=ALL\t3\t10\t0\t1\nend 1\n"},
      {"source of 128 bytes",
       head + "1\t1\t" + std::string(128, 'a') + "\t=ALL\t3\t10\t0\t1\nend 1\n"},
      {"ports without marker", head + "1\t1\tall\tALL\t3\t10\t0\t1\nend 1\n"},
      {"ports empty field", head + "1\t1\tall\t\t3\t10\t0\t1\nend 1\n"},
      {"binary", std::string("\x7f"
                             "ELF\x02\x01\x01\0\0\n\xff\xfe\n",
                             14)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put("/etc/tc/eth0.rules", c.bytes);
    TcRuleList* list = nullptr;
    int result = ORVIFwTcRuleGetByAdapter(kDir, "eth0", &list);
    if (std::string(c.name).rfind("valid", 0) == 0) {
      EXPECT_EQ(result, 1);
      ORVIFwTcRulesFreeByAdapter(list);
      continue;
    }
    EXPECT_LT(result, 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(OLIBCErrGet(), ORVI_TC_ERR_FORMAT);
  }
}

TEST_F(RuleFiles, EveryTruncationIsRefused) {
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

TEST_F(RuleFiles, AdapterNamesAreCheckedLikeInterfaceNames) {
  const char* refused[] = {"", ".", "..", "a/b", "eth 0", "eth0\n", "eth0:1", "sixteen-chars-xx"};
  for (const char* name : refused) {
    SCOPED_TRACE(std::string("'") + name + "'");
    TcRuleFile* file = ORVIFwTcRuleOpen(kDir, name);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_INVAL);
    TcRuleList* list = reinterpret_cast<TcRuleList*>(1);
    EXPECT_LT(ORVIFwTcRuleGetByAdapter(kDir, name, &list), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_INVAL);
  }
  EXPECT_EQ(List("/etc"), std::vector<std::string>{"tc"});
  EXPECT_TRUE(List("/etc/tc").empty());
  EXPECT_EQ(Save(kDir, "fifteen-chars-x", {With(1, "ALL")}), 0);
  int result = 0;
  EXPECT_EQ(Load(kDir, "fifteen-chars-x", &result).size(), 1u);
}

// Open's handle as a result: -1 for none (a wrongly opened file is closed).
int Opened(const char* dir, const char* adapter) {
  TcRuleFile* file = ORVIFwTcRuleOpen(dir, adapter);
  if (file == nullptr) return -1;
  ORVIFwTcRuleClose(dir, file, adapter);
  return 0;
}

TEST_F(RuleFiles, BadDirectoriesFailWithAnError) {
  TcRuleList* list = nullptr;
  struct Case {
    const char* name;
    std::function<int()> call;
    int error;
  } cases[] = {
      {"open empty dir", [] { return Opened("", "eth0"); }, OLIBC_ERR_INVAL},
      {"open missing dir", [] { return Opened("/etc/none", "eth0"); }, OLIBC_ERR_IO},
      {"open a file as dir", [] { return Opened("/etc/tc/x", "eth0"); }, OLIBC_ERR_IO},
      {"open dir with ..", [] { return Opened("/etc/tc/../tc", "eth0"); }, OLIBC_ERR_INVAL},
      {"get missing dir", [&] { return ORVIFwTcRuleGetByAdapter("/etc/none", "eth0", &list); },
       OLIBC_ERR_IO},
      {"get dir with ..", [&] { return ORVIFwTcRuleGetByAdapter("/../etc/tc", "eth0", &list); },
       OLIBC_ERR_INVAL},
      {"reload empty", [] { return ORVIFwTcRuleReload(""); }, OLIBC_ERR_INVAL},
      {"reload missing dir", [] { return ORVIFwTcRuleReload("/etc/none"); }, OLIBC_ERR_IO},
      // A FIFO must be refused, not waited on for a writer that never comes.
      {"get a FIFO", [&] { return ORVIFwTcRuleGetByAdapter("/etc/fifo", "eth0", &list); },
       OLIBC_ERR_IO},
      {"reload a FIFO", [] { return ORVIFwTcRuleReload("/etc/fifo"); }, OLIBC_ERR_IO},
  };
  Put("/etc/tc/x", "not a directory");
  Put("/etc/fifo/keep", "");
  ASSERT_EQ(mkfifo(Path("/etc/fifo/eth0.rules").c_str(), 0600), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OLIBCErrSetEx(0, "", 0);
    EXPECT_LT(c.call(), 0);
    EXPECT_EQ(OLIBCErrGet(), c.error);
    EXPECT_EQ(list, nullptr);
  }
  ORVIFwTcRulesFreeByAdapter(nullptr);
  ORVIFwTcBufRulesFree(nullptr);
}

TEST_F(RuleFiles, MissingFileIsAnAdapterWithoutRules) {
  TcRuleList* list = nullptr;
  EXPECT_EQ(ORVIFwTcRuleGetByAdapter("/etc/tc/", "eth0", &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->adapter, "eth0");
  EXPECT_EQ(list->rules, nullptr);
  EXPECT_EQ(list->count, 0);
  ORVIFwTcRulesFreeByAdapter(list);
}

TEST_F(RuleFiles, LiveFileChangesOnlyOnASuccessfulClose) {
  const std::vector<Rule> old = {With(1, "ALL"), With(2, "SYS:ssh:src")};
  ASSERT_EQ(Save(kDir, "eth0", old), 0);
  const std::string oldBytes = Get("/etc/tc/eth0.rules");
  TcRule rec{};
  rec.id = 9;
  int result = 0;

  // Before the close, readers still see the old rules.
  TcRuleFile* file = ORVIFwTcRuleOpen("/etc//tc/", "eth0");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ORVIFwTcRuleWrite(file, &rec), 0);
  EXPECT_EQ(Load(kDir, "eth0", &result), old);
  EXPECT_EQ(ORVIFwTcRuleClose(kDir, file, "eth0"), 0);
  EXPECT_EQ(Load(kDir, "eth0", &result).size(), 1u);
  ASSERT_EQ(Save(kDir, "eth0", old), 0);

  struct Case {
    const char* name;
    bool badWrite;
    const char* closeDir;
    const char* closeAdapter;
    int error;
  } cases[] = {
      {"a write failed", true, kDir, "eth0", OLIBC_ERR_IO},
      {"closed as another adapter", false, kDir, "eth1", OLIBC_ERR_INVAL},
      {"closed in another dir", false, "/etc", "eth0", OLIBC_ERR_INVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file = ORVIFwTcRuleOpen(kDir, "eth0");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ORVIFwTcRuleWrite(file, &rec), 0);
    if (c.badWrite) {
      EXPECT_LT(ORVIFwTcRuleWrite(file, nullptr), 0);
    }
    EXPECT_LT(ORVIFwTcRuleClose(c.closeDir, file, c.closeAdapter), 0);
    EXPECT_EQ(OLIBCErrGet(), c.error);
    EXPECT_EQ(Get("/etc/tc/eth0.rules"), oldBytes);
    EXPECT_EQ(List("/etc/tc"), std::vector<std::string>{"eth0.rules"});
  }
}

TEST_F(RuleFiles, CloseAfterTheDirectoryVanishedFails) {
  std::filesystem::create_directories(Path("/etc/tc_tmp"));
  TcRuleFile* file = ORVIFwTcRuleOpen("/etc/tc_tmp", "eth0");
  ASSERT_NE(file, nullptr);
  TcRule rec{};
  EXPECT_EQ(ORVIFwTcRuleWrite(file, &rec), 0);
  std::filesystem::remove_all(Path("/etc/tc_tmp"));
  EXPECT_LT(ORVIFwTcRuleClose("/etc/tc_tmp", file, "eth0"), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_IO);
  EXPECT_FALSE(std::filesystem::exists(Path("/etc/tc_tmp")));
  EXPECT_TRUE(List("/etc/tc").empty());
}

}  // namespace
