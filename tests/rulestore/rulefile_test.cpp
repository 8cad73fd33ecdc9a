// Rule files: what is written comes back field for field, what is damaged is
// refused, and no name or failed write can touch anything it should not.
#include <sys/stat.h>

#include <climits>

#include "store_fixture.h"

using storetest::Rule;

namespace {

constexpr const char* kDir = "/etc/tc";

// 128 bytes with tabs, newlines, % and UTF-8: the record's field holds it
// without a terminator, the file keeps 127 of them.
std::string OddSource() {
  // Mixes tab, newline, percent, backslash and space with UTF-8 and control and high bytes, none
  // of which the tab-separated line format can hold raw.
  std::string s = std::string("a\tb\nc%d\\e f") + "\xc3\xbc\xe2\x82\xac" + "\x01\x7f\xff";
  // Padding to 128, one more than the file keeps, lets the round trip prove the cut to 127 bytes.
  s.resize(128, 'x');
  return s;
}

class RuleFiles : public storetest::StoreRoot {};

TEST_F(RuleFiles, RoundTripsEveryField) {
  int result = -1;
  // An adapter with no rule file loads as an empty list with result 0, not as an error.
  EXPECT_TRUE(Load(kDir, "eth0", &result).empty());  // no file yet: an adapter without rules
  EXPECT_EQ(result, 0);
  // The cases cover a long odd source with ports, and ports absent (nullopt) versus empty versus
  // text that looks like markers or escapes. They also cover extreme and negative numbers, and an
  // empty list.
  const std::vector<Rule> cases[] = {
      {{1, 1, OddSource(), "SELF:80,443:src"}},
      {{1, 1, "all", std::nullopt},
       {2, 1, "all", ""},
       {3, 1, "all", "-"},
       {4, 1, "all", "="},
       {5, 1, "all", "%41\t\n\\:\x80"}},
      {{3}, {1000, 7, "all", "SYS:cifs:dest", 4, INT_MIN, INT_MAX, -1}, {-5, 0, "", "", 0, 0}},
      {},
  };
  for (const std::vector<Rule>& rules : cases) {
    ASSERT_EQ(Save(kDir, "eth0", rules), 0) << ::testing::PrintToString(rules);
    std::vector<Rule> expected = rules;
    // Only the source is shortened on the way back: the 128 bytes of OddSource return as their
    // first 127, and every other field is unchanged.
    for (Rule& r : expected) r.source.resize(std::min<size_t>(r.source.size(), 127));
    EXPECT_EQ(Load(kDir, "eth0", &result), expected);
    // The result is the number of rules loaded, so 0 for the empty list.
    EXPECT_EQ(result, static_cast<int>(rules.size()));
  }
}

// Hand-written files; the first rows prove the format the others damage.
TEST_F(RuleFiles, DamagedOrTruncatedFilesAreRefused) {
  // A valid file is a version line, then one line of eight tab-separated fields per rule with
  // ports marked by a leading '=', then "end N", where N must equal the number of rules.
  const std::string head = "orvi-tc-rules 1\n";
  const std::string rule = "1\t1\tall\t=ALL\t3\t10\t0\t1\n";
  const struct {
    const char* name;
    std::string bytes;
    int result;
  } cases[] = {
      {"valid", head + rule + "end 1\n", 1},
      {"lowercase escapes", head + "1\t1\ta%2f%2F\t=ALL\t3\t10\t0\t1\nend 1\n", 1},
      {"future version", "orvi-tc-rules 2\nend 0\n", -1},
      {"CRLF lines", "orvi-tc-rules 1\r\nend 0\r\n", -1},
      {"count too high", head + rule + "end 2\n", -1},
      {"count not decimal", head + rule + "end 0x1\n", -1},
      {"line after end", head + "end 0\n" + rule, -1},
      {"7 fields", head + "1\t1\tall\t=ALL\t3\t10\t0\nend 1\n", -1},
      {"9 fields", head + "1\t1\tall\t=ALL\t3\t10\t0\t1\t1\nend 1\n", -1},
      {"id with plus sign", head + "+1\t1\tall\t=ALL\t3\t10\t0\t1\nend 1\n", -1},
      {"rate over 32 bits", head + "1\t1\tall\t=ALL\t3\t2147483648\t0\t1\nend 1\n", -1},
      {"empty number", head + "1\t\tall\t=ALL\t3\t10\t0\t1\nend 1\n", -1},
      {"bad escape", head + "1\t1\t%G1\t=ALL\t3\t10\t0\t1\nend 1\n", -1},
      {"cut escape", head + "1\t1\tab%4\t=ALL\t3\t10\t0\t1\nend 1\n", -1},
      {"escaped NUL", head + "1\t1\ta%00b\t=ALL\t3\t10\t0\t1\nend 1\n", -1},
      {"raw blank", head + "1\t1\ta b\t=ALL\t3\t10\t0\t1\nend 1\n", -1},
      {"128-byte source", head + "1\t1\t" + std::string(128, 'a') + "\t=ALL\t3\t10\t0\t1\nend 1\n",
       -1},
      {"ports without marker", head + "1\t1\tall\tALL\t3\t10\t0\t1\nend 1\n", -1},
      {"ports empty field", head + "1\t1\tall\t\t3\t10\t0\t1\nend 1\n", -1},
  };
  for (const auto& c : cases) {
    Put("/etc/tc/eth0.rules", c.bytes);
    TcRuleList* list = nullptr;
    // Clears the error stack so that a refusal must itself set ORVI_TC_ERR_FORMAT, and a success
    // must leave the code at 0.
    OLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(ORVIFwTcRuleGetByAdapter(kDir, "eth0", &list), c.result) << c.name;
    // A list is handed out only on success; a refused file leaves it null.
    EXPECT_EQ(list == nullptr, c.result < 0) << c.name;
    EXPECT_EQ(OLIBCErrGet(), c.result < 0 ? ORVI_TC_ERR_FORMAT : 0) << c.name;
    ORVIFwTcRulesFreeByAdapter(list);
  }
  // The saved file holds a ports field, an absent one, an empty one and a 127-byte escaped source,
  // so its prefixes cut through every kind of field.
  ASSERT_EQ(
      Save(kDir, "eth0",
           {{1, 1, "all", "SELF:1-9:src"}, {2, 1, OddSource(), std::nullopt}, {3, 1, "all", ""}}),
      0);
  const std::string whole = Get("/etc/tc/eth0.rules");
  // Every proper prefix, from 0 bytes up to the file minus its last byte, must be refused as a
  // format error, never read as a shorter valid file.
  for (size_t n = 0; n < whole.size(); ++n) {
    Put("/etc/tc/eth0.rules", whole.substr(0, n));
    int result = 0;
    Load(kDir, "eth0", &result);
    ASSERT_LT(result, 0) << "prefix of " << n << " bytes accepted";
    ASSERT_EQ(OLIBCErrGet(), ORVI_TC_ERR_FORMAT);
  }
}

// Open (o), read (g) or reload (r) with a bad directory or adapter name fail
// with an error, before any file is made.
TEST_F(RuleFiles, BadNamesFailWithAnError) {
  struct Case {
    char call;
    const char* dir;
    const char* adapter;
    int error;
  };
  // For open, a failure is checked through the close call. A null file from open counts as result
  // -1.
  std::vector<Case> cases = {
      {'o', "", "eth0", OLIBC_ERR_INVAL},
      {'o', "/etc/none", "eth0", OLIBC_ERR_IO},
      {'o', "/etc/tc/../tc", "eth0", OLIBC_ERR_INVAL},
      {'g', "/etc/none", "eth0", OLIBC_ERR_IO},
      {'g', "/../etc/tc", "eth0", OLIBC_ERR_INVAL},
      {'r', "", "", OLIBC_ERR_INVAL},
      {'r', "/etc/none", "", OLIBC_ERR_IO},
      // A FIFO must be refused, not waited on for a writer that never comes.
      {'g', "/etc/fifo", "eth0", OLIBC_ERR_IO},
      {'r', "/etc/fifo", "", OLIBC_ERR_IO},
  };
  // Names that are empty, dot entries, hold a slash, blank, newline or colon, or are 16 characters
  // long are refused; the 15-character save at the end shows that length is allowed.
  for (const char* name : {"", ".", "..", "a/b", "eth 0", "eth0\n", "eth0:1", "sixteen-chars-xx"}) {
    cases.push_back({'o', kDir, name, OLIBC_ERR_INVAL});
    cases.push_back({'g', kDir, name, OLIBC_ERR_INVAL});
  }
  // Writing /etc/fifo/keep makes /etc/fifo a directory, so mkfifo can create eth0.rules inside it.
  Put("/etc/fifo/keep", "");
  ASSERT_EQ(mkfifo(Path("/etc/fifo/eth0.rules").c_str(), 0600), 0);
  for (const Case& c : cases) {
    const std::string what = std::string(1, c.call) + " '" + c.dir + "' '" + c.adapter + "'";
    // A non-null value shows whether a failed read resets the list to null; open and reload never
    // touch it.
    TcRuleList* list = reinterpret_cast<TcRuleList*>(1);
    TcRuleFile* file = c.call == 'o' ? ORVIFwTcRuleOpen(c.dir, c.adapter) : nullptr;
    const int result = c.call == 'o'   ? (file ? ORVIFwTcRuleClose(c.dir, file, c.adapter) : -1)
                       : c.call == 'g' ? ORVIFwTcRuleGetByAdapter(c.dir, c.adapter, &list)
                                       : ORVIFwTcRuleReload(c.dir);
    EXPECT_EQ(file, nullptr) << what;
    EXPECT_LT(result, 0) << what;
    EXPECT_EQ(OLIBCErrGet(), c.error) << what;
    EXPECT_TRUE(list == nullptr || c.call != 'g') << what;
  }
  // None of the refused calls left any file in the rule directory.
  EXPECT_TRUE(List("/etc/tc").empty());
  EXPECT_EQ(Save(kDir, "fifteen-chars-x", {Rule{}}), 0);
}

// Readers see the old rules until a close succeeds; a failed close leaves
// them and no other file.
TEST_F(RuleFiles, LiveFileChangesOnlyOnASuccessfulClose) {
  const std::vector<Rule> old = {{1}, {2, 1, "all", "SYS:ssh:src"}};
  const TcRule rec{};  // written twice: two rules of zeros
  // Two zero records load back as two rules whose fields are zero and whose ports field is absent.
  const std::vector<Rule> written(2, Rule{0, 0, "", std::nullopt, 0, 0, 0, 0});
  const struct {
    const char* name;
    bool badWrite;
    const char* openDir;  // removed before the close unless it is kDir
    const char* closeDir;
    const char* closeAdapter;
    int error;  // 0 for success
  } cases[] = {
      {"a write failed", true, kDir, kDir, "eth0", OLIBC_ERR_IO},
      {"closed as another adapter", false, kDir, kDir, "eth1", OLIBC_ERR_INVAL},
      {"closed in another dir", false, kDir, "/etc", "eth0", OLIBC_ERR_INVAL},
      {"the directory vanished", false, "/etc/tc_tmp", "/etc/tc_tmp", "eth0", OLIBC_ERR_IO},
      {"closed", false, "/etc//tc/", kDir, "eth0", 0},
  };
  // Each case saves the old rules again, opens a new file for eth0 and writes one record. It then
  // writes either a second record or a null one.
  for (const auto& c : cases) {
    int result = 0;
    ASSERT_EQ(Save(kDir, "eth0", old), 0);
    // substr(1) drops the leading slash so the directory is created under the temporary root.
    tmp_->MkDir(std::string(c.openDir).substr(1));
    TcRuleFile* file = ORVIFwTcRuleOpen(c.openDir, "eth0");
    ASSERT_NE(file, nullptr) << c.name;
    EXPECT_EQ(ORVIFwTcRuleWrite(file, &rec), 0) << c.name;
    // A null record must fail the write, and that failure later makes the close fail with
    // OLIBC_ERR_IO.
    EXPECT_EQ(ORVIFwTcRuleWrite(file, c.badWrite ? nullptr : &rec) < 0, c.badWrite) << c.name;
    // While the new file is still open, a load returns the old rules.
    EXPECT_EQ(Load(kDir, "eth0", &result), old) << c.name;
    // Removing tc_tmp before the close makes the close fail with OLIBC_ERR_IO.
    if (std::string(c.openDir).find("tc_tmp") != std::string::npos)
      std::filesystem::remove_all(Path(c.openDir));
    OLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(ORVIFwTcRuleClose(c.closeDir, file, c.closeAdapter) < 0, c.error != 0) << c.name;
    EXPECT_EQ(OLIBCErrGet(), c.error) << c.name;
    // Only the case opened as "/etc//tc/" succeeds, so doubled and trailing slashes name the same
    // directory as kDir. After it, eth0 holds the two zero rules.
    EXPECT_EQ(Load(kDir, "eth0", &result), c.error ? old : written) << c.name;
    // Whatever the outcome, /etc holds only tc and tc holds only eth0.rules, so no temporary file
    // or removed tc_tmp stays behind.
    EXPECT_EQ(List("/etc"), std::vector<std::string>{"tc"}) << c.name;
    EXPECT_EQ(List("/etc/tc"), std::vector<std::string>{"eth0.rules"}) << c.name;
  }
}

}  // namespace
