// The platform libraries as the module calls them: string lists, the key
// file reader, programs, the log escaper, interfaces, ports and the web API.
#include <fcntl.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_text.h"
#include "olibc.h"
#include "orvi_api.h"
#include "orvi_service_conf.h"
#include "sdk_network.h"
#include "tmp_root.h"

namespace {

using Strings = std::vector<std::string>;

struct ListFree {
  void operator()(SzList* l) const { OLIBCSzListFree(l); }
};
using ListPtr = std::unique_ptr<SzList, ListFree>;

// Items pushed through the raw pointer, which the list may move to, as the module does.
ListPtr List(const Strings& items) {
  SzList* raw = OLIBCSzListAlloc(1);
  for (const std::string& s : items) EXPECT_EQ(OLIBCSzListPush(&raw, s.c_str()), 0) << s;
  return ListPtr(raw);
}

Strings Items(const ListPtr& list) {
  Strings out;
  for (int i = 0; i < list->count; ++i) out.emplace_back(OLIBCSzListGet(list.get(), i));
  return out;
}

void ClearError() { OLIBCErrSetEx(0, "", 0); }

// Items are copied, past the first allocation and the text chunk size;
// removal keeps the order and refuses an index out of range; a join grows a
// buffer too small, or none at all, and its size follows.
TEST(SzList, PushRemoveJoinTable) {
  Strings many;
  for (int i = 0; i < 100; ++i) many.push_back(std::to_string(1000 + i));
  many.push_back(std::string(2000, 'x'));
  std::string manyJoined;  // without the first, removed
  for (size_t i = 1; i < many.size(); ++i) manyJoined += (i > 1 ? "," : "") + many[i];
  struct Case {
    Strings items;
    int remove;
    const char* sep;
    std::string want;
  } cases[] = {
      {many, 0, ",", manyJoined},
      {{"a", "b", "c", "d"}, 1, ",", "a,c,d"},
      {{"a", "b", "c", "d"}, 3, ", ", "a, b, c"},
      {{"80", "", "443"}, 3, ",", "80,,443"},
      {{"a", "b"}, -1, "", "ab"},
      {{}, 0, ",", ""},
  };
  for (const auto& c : cases) {
    ListPtr list = List(c.items);
    const bool inRange = c.remove >= 0 && c.remove < static_cast<int>(c.items.size());
    ClearError();
    EXPECT_EQ(OLIBCSzListGet(list.get(), c.remove) == nullptr, !inRange) << c.want;
    EXPECT_EQ(OLIBCErrGet(), inRange ? 0 : OLIBC_ERR_INVAL) << c.want;
    EXPECT_EQ(OLIBCSzListRemove(list.get(), c.remove) != 0, inRange) << c.want;
    for (int size : {4, 0}) {
      char* buf = size ? static_cast<char*>(malloc(size)) : nullptr;
      EXPECT_EQ(OLIBCSzListJoin(list.get(), c.sep, &buf, &size), 0) << c.want;
      EXPECT_STREQ(buf, c.want.c_str());
      EXPECT_GE(size, static_cast<int>(c.want.size()) + 1) << c.want;
      free(buf);
    }
  }
}

// Tokens are appended to what the list holds.
TEST(StrTok, Table) {
  struct Case {
    const char* text;
    const char* seps;
    Strings want;
  } cases[] = {
      {"", ",", {}},
      {"80,,443", ",", {"80", "", "443"}},
      {"80,", ",", {"80", ""}},
      {",80", ",", {"", "80"}},
      {"1-2,3", ",-", {"1", "2", "3"}},
      {"a b", "", {"a b"}},
  };
  for (const auto& c : cases) {
    ListPtr list = List({"before"});
    SzList* raw = list.release();
    EXPECT_EQ(OLIBCStrTok(c.text, c.seps, &raw), 0) << c.text;
    list.reset(raw);
    Strings want{"before"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(Items(list), want) << c.text;
  }
}

TEST(StrTrimSpace, Table) {
  const char* cases[][2] = {{"", ""},   {"   ", ""},  {"  a b  ", "a b"}, {"\t\na\r\n", "a"},
                            {"a", "a"}, {"a  ", "a"}, {"  a", "a"}};
  for (const auto& c : cases) {
    std::string text = c[0];
    EXPECT_EQ(OLIBCStrTrimSpace(&text[0], 0), 0) << c[0];
    EXPECT_STREQ(text.c_str(), c[1]) << '"' << c[0] << '"';
  }
}

// Paths are under the root; failures leave an empty value behind.
TEST(FileGetKeyValue, Table) {
  TmpRoot root;
  root.Write("etc/k.conf",
             "# wan_interface=commented\n   #net_topology=commented\n\n"
             "no equals sign here\nwan_interface = wan0\ndq=\"router mode\"\nsq='x'\n"
             "mixed=\"a'\nlone=\"\nempty=\nempty_quotes=\"\"\ncrlf=v\r\n"
             "inner=a=b\nnet_topology=router\nnet_topology=bridge\nlast=no newline");
  // Relative paths are the working directory's, as for fopen.
  const std::string relative = std::filesystem::relative(root.Path("etc/k.conf")).string();
  struct Case {
    std::string path;
    const char* key;
    int size;
    int ret;  // the length, or minus the error code
    const char* value;
  } cases[] = {
      {"/etc/k.conf", "wan_interface", 1024, 4, "wan0"},
      {relative, "wan_interface", 1024, 4, "wan0"},
      {"/etc/k.conf", "dq", 1024, 11, "router mode"},
      {"/etc/k.conf", "sq", 1024, 1, "x"},
      {"/etc/k.conf", "mixed", 1024, 3, "\"a'"},
      {"/etc/k.conf", "lone", 1024, 1, "\""},
      {"/etc/k.conf", "empty", 1024, 0, ""},
      {"/etc/k.conf", "empty_quotes", 1024, 0, ""},
      {"/etc/k.conf", "crlf", 1024, 1, "v"},
      {"/etc/k.conf", "inner", 1024, 3, "a=b"},
      {"/etc/k.conf", "last", 1024, 10, "no newline"},
      {"/etc/k.conf", "net_topology", 7, 6, "router"},
      {"/etc/k.conf", "net_topology", 6, -OLIBC_ERR_RANGE, ""},  // never cut
      {"/etc/k.conf", "absent", 1024, -OLIBC_ERR_NOKEY, ""},
      {"/etc/k.conf", "net_topolog", 1024, -OLIBC_ERR_NOKEY, ""},
      {"/etc/none.conf", "key", 1024, -OLIBC_ERR_IO, ""},
      {"/etc", "key", 1024, -OLIBC_ERR_IO, ""},
  };
  for (const auto& c : cases) {
    const std::string what = c.path.substr(0, 20) + " " + c.key + " " + std::to_string(c.size);
    char buf[1024] = "stale";
    ClearError();
    const int rc = OLIBCFileGetKeyValue(c.path.c_str(), c.key, buf, c.size, 0);
    EXPECT_EQ(rc < 0 ? -OLIBCErrGet() : rc, c.ret) << what;
    EXPECT_STREQ(buf, c.value) << what;
  }
}

// A program's result, and its output in the system log: escaped, bounded,
// never on the host's own output. Absolute arguments are under the root,
// others unchanged; no shell; a descriptor the host left inheritable stays
// with the host.
TEST(Exec, Table) {
  TmpRoot root;
  // Inheritable (no O_CLOEXEC), and above what a shell or an emulator uses itself.
  const int low = open("/dev/null", O_RDONLY);
  const int fd = fcntl(low, F_DUPFD, 100);
  close(low);
  ASSERT_GE(fd, 100);
  const std::string fdClosed = "[ ! -e /proc/self/fd/" + std::to_string(fd) + " ]";
  const std::string longLine(600, 'y');
  Strings numbers;
  for (int i = 1; i <= 20; ++i) numbers.push_back(std::to_string(i));
  numbers.push_back("5 more lines not logged");
  struct Case {
    const char* program;
    std::vector<const char*> args;
    int err;  // 0 when it succeeds
    Strings log;
  } cases[] = {
      {"/bin/sh", {"-c", "exit 3"}, OLIBC_ERR_EXIT, {}},
      {"/bin/sh", {"-c", "kill -9 $$"}, OLIBC_ERR_EXIT, {}},
      {"/nonexistent/program", {}, OLIBC_ERR_SPAWN, {}},
      {"/", {}, OLIBC_ERR_SPAWN, {}},
      {"/bin/sh", {"-c", fdClosed.c_str()}, 0, {}},
      {"/bin/sh", {"-c", "echo \"$0\"", "/etc/a b;$HOME"}, 0, {root.Dir() + "/etc/a b;$HOME"}},
      {"/bin/sh", {"-c", "echo out; printf err >&2; exit 1"}, OLIBC_ERR_EXIT, {"out", "err"}},
      {"/bin/sh", {"-c", "echo \"$0\"", "a\x1b[2J\xff"}, 0, {"a\\x1b[2J\\xff"}},
      {"/bin/sh", {"-c", "echo \"$0\"", longLine.c_str()}, 0, {longLine.substr(0, 512)}},
      {"/bin/sh", {"-c", "seq 25"}, 0, numbers},
      {"/bin/sh", {"-c", "echo \"$0\""}, 0, {"sh"}},  // named as a shell would
  };
  openlog("platform_test", LOG_PERROR, LOG_USER);
  for (auto& c : cases) {
    c.args.resize(3, nullptr);
    SCOPED_TRACE(std::string(c.program) + " " + (c.args[1] ? c.args[1] : ""));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ClearError();
    const int rc = OLIBCExec(c.program, c.args[0], c.args[1], c.args[2], nullptr);
    EXPECT_EQ(rc < 0, c.err != 0) << rc;
    EXPECT_EQ(OLIBCErrGet(), c.err);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::string want;
    for (const std::string& line : c.log) want += "platform_test: olibc: /bin/sh: " + line + "\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
  }
  closelog();
  close(fd);
}

// Controls (C0, DEL, C1) and malformed UTF-8 are escaped; the limits of each
// range on both sides.
TEST(LogText, EscapeTable) {
  const std::string cases[][2] = {
      {"plain, \\ \"q\" ~", "plain, \\ \"q\" ~"},
      {std::string("\0\x1f \x7f\n", 5), "\\x00\\x1f \\x7f\\x0a"},
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9f\xc2\xa0"},
      {"\xc1\xbf\xdf\xbf", "\\xc1\\xbf\xdf\xbf"},
      {"\xe0\x9f\xbf\xe0\xa0\x80", "\\xe0\\x9f\\xbf\xe0\xa0\x80"},
      {"\xed\x9f\xbf\xed\xa0\x80", "\xed\x9f\xbf\\xed\\xa0\\x80"},
      {"\xef\xbf\xbf\xf0\x8f\xbf\xbf", "\xef\xbf\xbf\\xf0\\x8f\\xbf\\xbf"},
      {"\xf0\x90\x80\x80\xf0\x9f\x98\x80", "\xf0\x90\x80\x80\xf0\x9f\x98\x80"},
      {"\xf4\x8f\xbf\xbf\xf4\x90\x80\x80", "\xf4\x8f\xbf\xbf\\xf4\\x90\\x80\\x80"},
      {"\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
      {"\xc3\xa9\x80\xc3", "\xc3\xa9\\x80\\xc3"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xf0\x9f\x98", "\\xf0\\x9f\\x98"},
  };
  for (const auto& c : cases) EXPECT_EQ(orvi::EscapeLogText(c[0]), c[1]) << c[0];
}

// Interfaces are the directories sys/class/net links to, in name order;
// the caller's value becomes the array. Bridges are appended to the caller's
// list. Without the directory both fail and add nothing.
TEST(Interfaces, ReadsSysfs) {
  TmpRoot root;
  const struct {
    const char* id;
    const char* speed;  // nullptr: no such attribute; sysfs ends a value with a newline, or not
    const char* state;
    bool bridge;
    int wantSpeed;
    bool wantUp;
  } devices[] = {
      {"br0", nullptr, "unknown\n", true, -1, true},
      {"eth0", "1000\n", "up\n", false, 1000, true},
      {"eth1", "10G\n", nullptr, false, -1, false},
      {"eth2", "0\n", nullptr, false, -1, false},
      {"eth3", "99999999999\n", "", false, -1, false},
      {"gbr", nullptr, nullptr, true, -1, false},
      {"veth0", " 10000 ", nullptr, false, 10000, false},
      {"wan0", "-1\n", "down\n", false, -1, false},
  };
  root.Write("sys/class/net/bonding_masters", "");
  root.Write("sys/devices/virtual/net/eth1/bridge", "a file, not a bridge directory");
  Json::Value want(Json::arrayValue);
  for (const auto& d : devices) {
    const std::string dir = "sys/devices/virtual/net/" + std::string(d.id);
    root.MkDir(dir + (d.bridge ? "/bridge" : ""));
    if (d.speed) root.Write(dir + "/speed", d.speed);
    if (d.state) root.Write(dir + "/operstate", d.state);
    ASSERT_EQ(symlink(("../../../" + dir).c_str(),
                      root.Path("sys/class/net/" + std::string(d.id)).c_str()),
              0);
    Json::Value& v = want.append(Json::objectValue);
    v["id"] = d.id;
    v["bridge"] = d.bridge;
    v["speed_mbps"] = d.wantSpeed;
    v["up"] = d.wantUp;
  }
  for (bool present : {true, false}) {
    if (!present) std::filesystem::remove_all(root.Path("sys/class"));
    Json::Value got(Json::objectValue);
    got["junk"] = 1;
    ClearError();
    EXPECT_EQ(SDK::Network::EnumInterfacesStatus(got), present);
    EXPECT_EQ(got, present ? want : Json::Value(Json::arrayValue)) << got.toStyledString();
    EXPECT_EQ(OLIBCErrGet(), present ? 0 : OLIBC_ERR_IO);
    ListPtr list = List({"before"});
    SzList* raw = list.release();
    EXPECT_EQ(OLIBNetEnumBridge(&raw, 3) < 0, !present);
    list.reset(raw);
    EXPECT_EQ(OLIBCErrGet(), present ? 0 : OLIBC_ERR_IO);
    const Strings bridges = present ? Strings{"before", "br0", "gbr"} : Strings{"before"};
    EXPECT_EQ(Items(list), bridges);
  }
}

// One to five decimal digits, at most 65535.
TEST(PortsCheck, Table) {
  for (const char* port : {"0", "1", "9", "80", "65535", "080", "00080"})
    EXPECT_EQ(ORVIServiceConfPortsCheck(port), 1) << port;
  for (const char* port : {"", "65536", "99999", "000080", "-1", "+1", " 80", "80 ", "8a", "0x10",
                           "８０", "1-2", "99999999999999999999", "000000000000000000001"})
    EXPECT_EQ(ORVIServiceConfPortsCheck(port), 0) << '"' << port << '"';
}

// A member is present even when null; parameters that are not an object are none.
TEST(APIRequest, ParamsAndDefaults) {
  Json::Value params;
  params["adapter"] = "eth0";
  params["zero"] = Json::Value();
  ORVI::APIRequest req(params);
  EXPECT_TRUE(req.HasParam("adapter") && req.HasParam("zero"));
  EXPECT_FALSE(req.HasParam("direction"));
  EXPECT_EQ(req.GetParam("adapter", "none"), "eth0");
  EXPECT_EQ(req.GetParam("direction", "upload"), "upload");
  EXPECT_TRUE(req.GetParam("zero", "default").isNull());
  for (const Json::Value& bad :
       {Json::Value(), Json::Value(Json::arrayValue), Json::Value("adapter")}) {
    ORVI::APIRequest none(bad);
    EXPECT_FALSE(none.HasParam("adapter") || none.HasParam("0")) << bad;
    EXPECT_EQ(none.GetParam("adapter", 5), 5) << bad;
  }
}

// A second answer conflicts unless it repeats the same error.
TEST(APIResponse, CountsAnswersAndFlagsConflicts) {
  struct Case {
    std::vector<int> answers;  // error codes, 0 for success
    bool conflicting;
  } cases[] = {
      {{}, false},          {{0}, false},     {{101}, false},   {{1201, 1201}, false},
      {{1201, 1202}, true}, {{101, 0}, true}, {{0, 101}, true}, {{0, 0}, true},
  };
  for (const auto& c : cases) {
    ORVI::APIResponse resp;
    for (int code : c.answers)
      code ? resp.SetError(code, Json::Value()) : resp.SetSuccess(Json::Value());
    const std::string what = ::testing::PrintToString(c.answers);
    EXPECT_EQ(resp.AnswerCount(), static_cast<int>(c.answers.size())) << what;
    EXPECT_EQ(resp.Answered(), !c.answers.empty()) << what;
    EXPECT_EQ(resp.Conflicting(), c.conflicting) << what;
  }
}

}  // namespace
