/*
 * Exercises the olibc platform library directly: the per-thread error record, the growable string
 * list, tokenizing and trimming, the key file reader, the program runner and its logged output,
 * the log escaper and bridge enumeration. Most tests are tables run in a loop, and each case calls
 * ClearError first so that OLIBCErrGet reflects only the call under test. Any call taking SzList**
 * may move the list, so the holder is released before such a call and reset from the raw pointer
 * afterwards. TmpRoot gives a temporary root under which absolute paths such as /etc/k.conf and
 * /sys/class/net are resolved.
 */
#include "olibc.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_text.h"
#include "tmp_root.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Deleter so that unique_ptr frees a list through OLIBCSzListFree and not through delete.
struct ListFree {
  void operator()(SzList* l) const { OLIBCSzListFree(l); }
};
using ListPtr = std::unique_ptr<SzList, ListFree>;

// Reads count and items straight from the struct rather than through OLIBCSzListGet, so the tests
// also pin the public layout.
std::vector<std::string> Items(const SzList* list) {
  std::vector<std::string> out;
  for (int i = 0; i < list->count; ++i) out.emplace_back(list->items[i]);
  return out;
}

// Pushes through a raw pointer, as the module does, and hands the (possibly
// moved) list back to the holder.
int Push(ListPtr& holder, const char* item) {
  // The holder must give up the pointer first: if Push moves the list and writes the new address
  // into raw, a holder still owning the old block would free it again. After reset it owns
  // whatever raw holds, whether or not the push succeeded.
  SzList* raw = holder.release();
  int rc = OLIBCSzListPush(&raw, item);
  holder.reset(raw);
  return rc;
}

void ClearError() { OLIBCErrSetEx(0, "", 0); }

// ---- error stack ------------------------------------------------------------

// Per thread, never NULL, the file name copied and bounded.
TEST(ErrorStack, IsPerThreadAndCopied) {
  std::string name(300, 'f');
  OLIBCErrSetEx(0x1234, name.c_str(), 42);
  // Overwriting the caller's string after the set shows the record keeps its own copy of the name.
  name.assign(300, 'x');
  std::string otherFile = "unset";
  int otherCode = -1;
  // A fresh thread starts with code 0 and an empty file name, and setting a NULL file still leaves
  // the name empty, so otherFile ends up "".
  std::thread([&] {
    otherCode = OLIBCErrGet();
    otherFile = OLIBCErrorGetFile();
    OLIBCErrSetEx(0x9999, nullptr, 7);
    otherFile += OLIBCErrorGetFile();
  }).join();
  EXPECT_EQ(otherCode, 0);
  EXPECT_EQ(otherFile, "");
  EXPECT_EQ(OLIBCErrGet(), 0x1234);
  // Of the 300-character name only the first 63 characters are kept.
  EXPECT_EQ(OLIBCErrorGetFile(), std::string(63, 'f'));
  EXPECT_EQ(OLIBCErrorGetLine(), 42);
}

// ---- SzList -----------------------------------------------------------------

TEST(SzList, GrowsBeyondItsInitialSizeAndCopiesItems) {
  // Room for 2 items but 100 are pushed, so the list has to grow several times.
  ListPtr list(OLIBCSzListAlloc(2));
  ASSERT_TRUE(list);
  char item[32];
  for (int i = 0; i < 100; ++i) {
    snprintf(item, sizeof item, "item%d", i);
    ASSERT_EQ(Push(list, item), 0) << i;
  }
  const std::string longItem(2000, 'x');  // longer than the list's text chunks
  // Remove returns 1 when it removed the item, which takes the count back to 100.
  ASSERT_EQ(Push(list, longItem.c_str()), 0);
  EXPECT_EQ(OLIBCSzListGet(list.get(), 100), longItem);
  ASSERT_EQ(OLIBCSzListRemove(list.get(), 100), 1);
  // Changing the local buffer after the pushes must not change any stored item, proving the items
  // were copied.
  strcpy(item, "changed");
  // The module reads the count as the second 32-bit word of the header.
  EXPECT_EQ(reinterpret_cast<const int32_t*>(list.get())[1], 100);
  EXPECT_STREQ(OLIBCSzListGet(list.get(), 0), "item0");
  EXPECT_STREQ(OLIBCSzListGet(list.get(), 99), "item99");
  // With the count back at 100, index 100 is one past the end and yields NULL.
  EXPECT_EQ(OLIBCSzListGet(list.get(), 100), nullptr);
  EXPECT_EQ(OLIBCSzListGet(list.get(), -1), nullptr);
}

// Remove returns nonzero on success. Once the list is a,c (count 2), index 2 is out of range: the
// result is 0, OLIBC_ERR_INVAL is recorded and the list stays unchanged.
TEST(SzList, RemoveKeepsOrderAndRefusesBadIndexes) {
  ListPtr list(OLIBCSzListAlloc(4));
  for (const char* s : {"a", "b", "c", "d"}) ASSERT_EQ(Push(list, s), 0);
  EXPECT_NE(OLIBCSzListRemove(list.get(), 1), 0);
  EXPECT_THAT(Items(list.get()), ElementsAre("a", "c", "d"));
  EXPECT_NE(OLIBCSzListRemove(list.get(), 2), 0);
  EXPECT_THAT(Items(list.get()), ElementsAre("a", "c"));
  ClearError();
  EXPECT_EQ(OLIBCSzListRemove(list.get(), 2), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_INVAL);
  EXPECT_THAT(Items(list.get()), ElementsAre("a", "c"));
}

// Into a buffer too small or none at all: the buffer is enlarged and its
// size updated.
TEST(SzList, JoinTable) {
  // Fifty items "1000" to "1049" join into 50*4+49 = 249 characters, far beyond the 4-byte
  // starting buffer.
  std::vector<std::string> many;
  std::string manyJoined;
  for (int i = 0; i < 50; ++i) {
    many.push_back(std::to_string(1000 + i));
    manyJoined += (i ? "," : "") + many.back();
  }
  struct Case {
    std::vector<std::string> items;
    const char* sep;
    std::string want;
  } cases[] = {
      {{}, ",", ""},
      {{"80"}, ",", "80"},
      {{"80", "", "443"}, ",", "80,,443"},
      {{"a", "b"}, ", ", "a, b"},
      {{"a", "b"}, "", "ab"},
      {many, ",", manyJoined},
  };
  for (const auto& c : cases) {
    ListPtr list(OLIBCSzListAlloc(1));
    for (const std::string& s : c.items) ASSERT_EQ(Push(list, s.c_str()), 0);
    // Each case is joined twice: once into a 4-byte malloc'd buffer and once with a NULL buffer
    // and size 0. Both must end with a size of at least the length plus the terminator, for
    // example 8 for "80,,443".
    for (int size : {4, 0}) {
      char* buf = size ? static_cast<char*>(malloc(size)) : nullptr;
      EXPECT_EQ(OLIBCSzListJoin(list.get(), c.sep, &buf, &size), 0) << c.want;
      EXPECT_STREQ(buf, c.want.c_str());
      EXPECT_GE(size, static_cast<int>(c.want.size()) + 1) << c.want;
      free(buf);
    }
  }
}

// ---- string helpers ---------------------------------------------------------

TEST(StrTok, Table) {
  // Every character of seps separates. Empty text gives no token, a lone separator gives two empty
  // ones, and an empty seps keeps the whole text as one token.
  struct Case {
    const char* text;
    const char* seps;
    std::vector<std::string> want;
  } cases[] = {
      {"", ",", {}},
      {"80", ",", {"80"}},
      {"80,443", ",", {"80", "443"}},
      {"80,,443", ",", {"80", "", "443"}},
      {"80,", ",", {"80", ""}},
      {",80", ",", {"", "80"}},
      {",", ",", {"", ""}},
      {"1-2,3", ",-", {"1", "2", "3"}},
      {"a b", "", {"a b"}},
  };
  for (const auto& c : cases) {
    ListPtr list(OLIBCSzListAlloc(1));
    // A first item already in the list shows that tokens are appended to it and do not replace it.
    ASSERT_EQ(Push(list, "before"), 0);
    SzList* raw = list.release();
    EXPECT_EQ(OLIBCStrTok(c.text, c.seps, &raw), 0) << '"' << c.text << '"';
    list.reset(raw);
    std::vector<std::string> want{"before"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_THAT(Items(list.get()), ElementsAreArray(want)) << '"' << c.text << '"';
  }
}

TEST(StrTrimSpace, Table) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", ""},           {"   ", ""},  {"a", "a"},   {"  a b  ", "a b"},
      {"\t\na\r\n", "a"}, {"a  ", "a"}, {"  a", "a"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    // Trimming works in place on the std::string's own buffer, which is why a modifiable &text[0]
    // is passed.
    EXPECT_EQ(OLIBCStrTrimSpace(&text[0], 0), 0) << '"' << c.text << '"';
    EXPECT_STREQ(text.c_str(), c.want) << '"' << c.text << '"';
  }
}

// ---- key file ---------------------------------------------------------------

// Failures are negative with an error code and leave an empty value.
TEST(FileGetKeyValue, Table) {
  // The file covers the reader's rules. Lines whose first non-blank is # are skipped, and spaces
  // around = and around the value are trimmed. A matching pair of quotes is stripped, but a
  // mismatched or lone quote is kept. A trailing CR is dropped, everything after the first =
  // belongs to the value, and the first of two duplicate keys wins. Keys must match whole, and a
  // last line without a newline is still read.
  TmpRoot root;
  root.Write("etc/k.conf",
             "# wan_interface=commented\n"
             "   #net_topology=commented\n"
             "#gone=1\n"
             "\n"
             "no equals sign here\n"
             "wan_interface = wan0\n"
             "dq=\"router mode\"\n"
             "sq='x'\n"
             "mixed=\"a'\n"
             "lone=\"\n"
             "empty=\n"
             "empty_quotes=\"\"\n"
             "blank =   \n"
             "crlf=v\r\n"
             "inner=a=b\n"
             "net_topology=router\n"
             "net_topology=bridge\n"
             "wan_interface_2=wrong\n"
             "last=no newline");
  // A path of more than 5000 characters still fails only as an I/O error.
  const std::string longPath = "/etc/" + std::string(5000, 'x');
  struct Case {
    const char* path;
    const char* key;
    int size;
    int ret;  // the length, or minus the error code
    const char* value;
  } cases[] = {
      {"/etc/k.conf", "wan_interface", 1024, 4, "wan0"},
      {"/etc/k.conf", "dq", 1024, 11, "router mode"},
      {"/etc/k.conf", "sq", 1024, 1, "x"},
      {"/etc/k.conf", "mixed", 1024, 3, "\"a'"},
      {"/etc/k.conf", "lone", 1024, 1, "\""},
      {"/etc/k.conf", "empty", 1024, 0, ""},
      {"/etc/k.conf", "empty_quotes", 1024, 0, ""},
      {"/etc/k.conf", "blank", 1024, 0, ""},
      {"/etc/k.conf", "crlf", 1024, 1, "v"},
      {"/etc/k.conf", "inner", 1024, 3, "a=b"},
      {"/etc/k.conf", "net_topology", 1024, 6, "router"},
      {"/etc/k.conf", "last", 1024, 10, "no newline"},
      {"/etc/k.conf", "net_topology", 7, 6, "router"},
      {"/etc/k.conf", "net_topology", 6, -OLIBC_ERR_RANGE, ""},  // cut
      {"/etc/k.conf", "absent", 1024, -OLIBC_ERR_NOKEY, ""},
      {"/etc/k.conf", "gone", 1024, -OLIBC_ERR_NOKEY, ""},
      {"/etc/k.conf", "net_topolog", 1024, -OLIBC_ERR_NOKEY, ""},
      {"/etc/none.conf", "key", 1024, -OLIBC_ERR_IO, ""},
      {"/etc", "key", 1024, -OLIBC_ERR_IO, ""},
      {longPath.c_str(), "key", 1024, -OLIBC_ERR_IO, ""},
      {"/etc/k.conf", "", 1024, -OLIBC_ERR_INVAL, ""},
      {"/etc/k.conf", nullptr, 1024, -OLIBC_ERR_INVAL, ""},
      {nullptr, "key", 1024, -OLIBC_ERR_INVAL, ""},
      {"/etc/k.conf", "dq", 0, -OLIBC_ERR_INVAL, nullptr},
  };
  for (const auto& c : cases) {
    // The label cuts the path to 20 characters so the long path does not flood failure messages.
    const std::string what = std::string(c.path ? c.path : "(null)").substr(0, 20) + " " +
                             (c.key ? c.key : "(null)") + " " + std::to_string(c.size);
    // Starting from "stale" shows that failures empty the buffer. The size-0 case is not checked,
    // since its expected value is nullptr.
    char buf[1024] = "stale";
    ClearError();
    const int rc = OLIBCFileGetKeyValue(c.path, c.key, buf, c.size, 0);
    // A non-negative ret must match the returned length exactly; for failures only the sign of rc
    // and the recorded code are compared. Example: "router" is 6 characters, so size 7 fits it
    // with its terminator and size 6 gives OLIBC_ERR_RANGE.
    if (c.ret >= 0) {
      EXPECT_EQ(rc, c.ret) << what;
    } else {
      EXPECT_LT(rc, 0) << what;
      EXPECT_EQ(OLIBCErrGet(), -c.ret) << what;
    }
    if (c.value != nullptr) {
      EXPECT_STREQ(buf, c.value) << what;
    }
  }
}

// ---- programs ---------------------------------------------------------------

TEST(Exec, ResultsTable) {
  struct Case {
    const char* what;
    const char* program;
    const char* a1;
    const char* a2;
    bool ok;
    int code;
  } cases[] = {
      {"exit 0", EXEC_HELPER, "exit", "0", true, 0},
      {"exit 3", EXEC_HELPER, "exit", "3", false, OLIBC_ERR_EXIT},
      {"killed by a signal", EXEC_HELPER, "kill", nullptr, false, OLIBC_ERR_EXIT},
      {"missing program", "/nonexistent/program", nullptr, nullptr, false, OLIBC_ERR_SPAWN},
      {"a directory", "/", nullptr, nullptr, false, OLIBC_ERR_SPAWN},
      {"empty program", "", nullptr, nullptr, false, OLIBC_ERR_INVAL},
      {"NULL program", nullptr, nullptr, nullptr, false, OLIBC_ERR_INVAL},
  };
  for (const auto& c : cases) {
    ClearError();
    // The argument list ends with nullptr. A nonzero exit and a death by signal both record
    // OLIBC_ERR_EXIT; a success leaves the code at 0 from ClearError.
    int rc = OLIBCExec(c.program, c.a1, c.a2, nullptr);
    if (c.ok) {
      EXPECT_EQ(rc, 0) << c.what;
    } else {
      EXPECT_LT(rc, 0) << c.what;
    }
    EXPECT_EQ(OLIBCErrGet(), c.code) << c.what;
  }
}

// Arguments reach the program unchanged, one per argv slot (no shell: blanks
// and "$" stay), absolute ones under the root; the environment is inherited.
TEST(Exec, PassesArgumentsResolvedUnderTheRoot) {
  TmpRoot root;
  const std::string out = root.Path("argv.txt");
  // The helper finds its output file through the inherited environment and writes one argument per
  // line; it is unset right after so later tests do not inherit it.
  setenv("EXEC_HELPER_OUT", out.c_str(), 1);
  int rc = OLIBCExec(EXEC_HELPER, "args", "/etc/tc", "a b;$HOME", nullptr);
  unsetenv("EXEC_HELPER_OUT");
  ASSERT_EQ(rc, 0);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), root.Dir() + "/etc/tc\na b;$HOME\n");
}

// A descriptor the host left inheritable does not reach the program.
TEST(Exec, HostDescriptorsStayWithTheHost) {
  // 0 to 2 are already open, so a fresh descriptor is at least 3. The helper exits 0 only when
  // that number is not open in the child.
  int fd = open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(fd, 3);
  const std::string text = std::to_string(fd);
  EXPECT_EQ(OLIBCExec(EXEC_HELPER, "closed", text.c_str(), nullptr), 0);
  close(fd);
}

// What a program writes reaches the system log, escaped and bounded, and
// nothing of it the host's own output.
TEST(Exec, OutputGoesToTheLogEscapedAndBounded) {
  // Each logged line carries the ident given to openlog, then "olibc: " and the program path.
  const std::string prefix = "olibc_test: olibc: " + std::string(EXEC_HELPER) + ": ";
  const std::string longLine(600, 'y');
  struct Case {
    const char* count;
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"2", "cp: cannot stat 'x'", {"cp: cannot stat 'x'", "cp: cannot stat 'x'"}},
      {"1", "a\x1b[2J\xff", {"a\\x1b[2J\\xff"}},
      {"1", longLine, {longLine.substr(0, 512)}},
      {"25", "z", std::vector<std::string>(20, "z")},
  };
  // LOG_PERROR copies every syslog message to stderr, which is how the captured stderr shows what
  // was logged.
  openlog("olibc_test", LOG_PERROR, LOG_USER);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The helper always exits 1 in "lines" mode, so every case expects the same failed result;
    // only the logged text differs. A 600-character line is cut to 512, and 25 lines give 20 plus
    // a closing count of the rest.
    EXPECT_EQ(OLIBCExec(EXEC_HELPER, "lines", c.count, c.text.c_str(), nullptr), -2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::string want;
    for (const std::string& line : c.lines) want += prefix + line + "\n";
    if (std::string(c.count) == "25") want += prefix + "5 more lines not logged\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
  }
  closelog();
}

// C0 controls, DEL and C1 controls become \xNN per byte, while backslash and quotes pass through.
// Valid multibyte UTF-8 is kept, and cut-short, overlong, surrogate or out-of-range sequences are
// escaped byte by byte.
TEST(LogText, EscapesControlsAndMalformedUtf8Only) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text, \\ and \"quotes\"", "plain text, \\ and \"quotes\""},
      {"line\nforged\r\t", "line\\x0aforged\\x0d\\x09"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"\x7f\xc2\x9b\xc2\xa0", "\\x7f\\xc2\\x9b\xc2\xa0"},  // DEL, C1 CSI, no-break space
      {"\xc3\xa9\xdf\xbf\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc3\xa9\xdf\xbf\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xc3", "\\xc3"},                             // cut short
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(orvi::EscapeLogText(c.in), c.out) << c.in;
}

// ---- bridges ----------------------------------------------------------------

TEST(EnumBridge, ListsBridgesInNameOrder) {
  TmpRoot root;
  // Only entries with a bridge directory count: eth0 has none and eth1's bridge is a file. The
  // names come back sorted and appended after "before".
  for (const char* dir : {"sys/class/net/eth0", "sys/class/net/br1/bridge",
                          "sys/class/net/gbr/bridge", "sys/class/net/br0/bridge"})
    root.MkDir(dir);
  root.Write("sys/class/net/eth1/bridge", "a file, not a bridge directory");
  root.Write("sys/class/net/bonding_masters", "");
  ListPtr list(OLIBCSzListAlloc(1));
  ASSERT_EQ(Push(list, "before"), 0);
  SzList* raw = list.release();
  EXPECT_EQ(OLIBNetEnumBridge(&raw, 3), 0);
  list.reset(raw);
  EXPECT_THAT(Items(list.get()), ElementsAre("before", "br0", "br1", "gbr"));

  // Without sys the enumeration fails with OLIBC_ERR_IO, and the list keeps exactly the four items
  // it had.
  std::filesystem::remove_all(root.Path("sys"));  // fails, appending nothing
  ClearError();
  raw = list.get();
  EXPECT_LT(OLIBNetEnumBridge(&raw, 3), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_IO);
  EXPECT_THAT(Items(list.get()), ElementsAre("before", "br0", "br1", "gbr"));
}

// ---- bad arguments ----------------------------------------------------------

// Entry points refuse NULL and out-of-range arguments with a negative
// result (0 for Remove, NULL for Get), an EINVAL record naming this library,
// and leaves the caller's list and buffer as they were.
TEST(BadArguments, AreRefusedWithAnError) {
  // After all cases the pointer, items, buffer text and size must be as set up here, so a refused
  // Push or Join must neither move the list nor reallocate the buffer.
  ListPtr list(OLIBCSzListAlloc(4));
  ASSERT_EQ(Push(list, "a"), 0);
  SzList* l = list.get();
  SzList* none = nullptr;
  int size = 8;
  char* buf = static_cast<char*>(malloc(size));
  strcpy(buf, "keep");
  struct Case {
    const char* what;
    std::function<bool()> refused;
  } cases[] = {
      {"Get index -1", [&] { return OLIBCSzListGet(l, -1) == nullptr; }},
      {"Push NULL item", [&] { return OLIBCSzListPush(&l, nullptr) < 0; }},
      {"Remove index -1", [&] { return OLIBCSzListRemove(l, -1) == 0; }},
      {"Join NULL size", [&] { return OLIBCSzListJoin(l, ",", &buf, nullptr) < 0; }},
      {"StrTok NULL text", [&] { return OLIBCStrTok(nullptr, ",", &l) < 0; }},
      {"Trim NULL", [&] { return OLIBCStrTrimSpace(nullptr, 0) < 0; }},
      {"Exec four arguments",
       [&] { return OLIBCExec(EXEC_HELPER, "exit", "0", "x", "y", nullptr) < 0; }},
      {"EnumBridge NULL list", [&] { return OLIBNetEnumBridge(&none, 3) < 0; }},
  };
  for (const auto& c : cases) {
    ClearError();
    EXPECT_TRUE(c.refused()) << c.what;
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_INVAL) << c.what;
    // Every refusal must be recorded against olibc.cpp, the library's own file, and not the
    // caller's.
    EXPECT_STREQ(OLIBCErrorGetFile(), "olibc.cpp") << c.what;
  }
  EXPECT_EQ(l, list.get());
  EXPECT_THAT(Items(l), ElementsAre("a"));
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(size, 8);
  free(buf);
}

}  // namespace
