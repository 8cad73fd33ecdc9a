// `tcapi call` through the real binary, the real module in a demo root and a
// deliberately faulty module.
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <regex>

#include "host_test_util.h"

using hosttest::ErrorAnswer;
using hosttest::ExpectAnswer;
using hosttest::ExpectOneLineFailure;
using hosttest::RulesApi;
using tcsupport::RunResult;
using tcsupport::RunTcapi;

namespace {

class TcapiCall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { root_.reset(new tcsupport::TempDir(tcsupport::MakeDemoRoot())); }
  static void TearDownTestSuite() { root_.reset(); }
  static std::string Root() { return root_->path(); }

  static std::unique_ptr<tcsupport::TempDir> root_;
};
std::unique_ptr<tcsupport::TempDir> TcapiCall::root_;

// "@ROOT" and "@LIB" in arguments stand for the demo root and the library dir.
std::vector<std::string> Expand(std::vector<std::string> args, const std::string& root) {
  for (std::string& arg : args) {
    if (arg.compare(0, 5, "@ROOT") == 0) arg = root + arg.substr(5);
    if (arg.compare(0, 4, "@LIB") == 0) arg = tcsupport::LibDir() + arg.substr(4);
  }
  return args;
}

TEST_F(TcapiCall, UsageAndLoadingErrorsExitTwoWithOneLine) {
  const std::string deep = "{\"a\":" + std::string(400, '[') + std::string(400, ']') + "}";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* fragment;
  } cases[] = {
      {"unknown API", {"call", "Nope.Api", "load", "{}"}, "unknown API Nope.Api"},
      {"unknown method", {"call", RulesApi(), "drop", "{}"}, "unknown method drop"},
      {"unknown version", {"call", RulesApi(), "load", "--api-version", "2"}, "unknown version 2"},
      {"missing module",
       {"call", RulesApi(), "load", "--module", "/nonexistent/mod.so"},
       "cannot load module /nonexistent/mod.so"},
      {"library without GetAPITable",
       {"call", RulesApi(), "load", "--module", "@LIB/libwebapi.so"},
       "does not export GetAPITable"},
      {"null method table",
       {"call", RulesApi(), "load", "--module", "@LIB/tcapi_test_module_null.so"},
       "returned no method table"},
      {"params []", {"call", RulesApi(), "load", "[]"}, "must be a JSON object"},
      {"params null", {"call", RulesApi(), "load", "null"}, "must be a JSON object"},
      {"params cut short", {"call", RulesApi(), "load", "{\"adapter\":"}, "not valid JSON"},
      {"params two values", {"call", RulesApi(), "load", "{} {}"}, "not valid JSON"},
      {"params multi-line error",
       {"call", RulesApi(), "load", "{\n\"adapter\"\n"},
       "not valid JSON"},
      {"params duplicate key",
       {"call", RulesApi(), "load", R"({"adapter":"eth0","adapter":"nope"})"},
       "not valid JSON"},
      {"params nested too deep", {"call", RulesApi(), "load", deep}, "not valid JSON"},
      {"missing root",
       {"call", RulesApi(), "load", "{}", "--root", "/nonexistent/root"},
       "cannot use appliance root"},
      {"empty root", {"call", RulesApi(), "load", "{}", "--root", ""}, "appliance root"},
      {"empty module", {"call", RulesApi(), "load", "--module", ""}, "no module path"},
      {"root is a file",
       {"call", RulesApi(), "load", "{}", "--root", "@ROOT/etc/orviinfo.conf"},
       "is not a directory"},
      {"api version not a number",
       {"call", RulesApi(), "load", "--api-version", "x"},
       "--api-version"},
      {"extra argument", {"call", RulesApi(), "load", "{}", "extra"}, "extra"},
      {"no subcommand", {}, "subcommand"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = Expand(c.args, Root());
    bool hasRoot = std::find(args.begin(), args.end(), "--root") != args.end();
    ExpectOneLineFailure(RunTcapi(args, hasRoot || args.empty() ? "" : Root()), c.fragment);
  }
  for (const char* flag : {"--help", "--version"}) EXPECT_EQ(RunTcapi({flag}).exitCode, 0) << flag;
}

// The module's refusals are printed as answers with status 1; what each
// check refuses is the module's own test.
TEST_F(TcapiCall, RefusedRequestsPrintTheErrorAndExitOne) {
  struct Case {
    const char* params;  // nullptr: no parameters at all
    int code;
  } cases[] = {{R"({"adapter":"nope"})", 4311}, {nullptr, 114}, {"  ", 114}};
  for (const char* method : {"load", "save"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(method) + " " + (c.params ? c.params : "(none)"));
      std::vector<std::string> args{"call", RulesApi(), method};
      if (c.params != nullptr) args.push_back(c.params);
      RunResult r = RunTcapi(args, Root());
      ExpectAnswer(r, 1, ErrorAnswer(c.code));
      // Without --log-stderr the module's lines go to the system log only.
      EXPECT_EQ(r.err, "");
    }
  }
}

// Runs tcapi with standard output and error on a pseudo-terminal, as a
// person at a terminal does; everything it printed, "\r\n" made "\n".
std::string RunOnTerminal(const std::vector<std::string>& args) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, slave, 1);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  posix_spawn_file_actions_addclose(&actions, master);
  std::vector<std::string> argv{tcsupport::TcapiPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (std::string& a : argv) cargs.push_back(&a[0]);
  cargs.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(slave);
  std::string out;
  char buf[4096];
  // The master reads EIO once the child and its copies of the slave are gone.
  for (ssize_t n; rc == 0 && (n = read(master, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(master);
  if (rc == 0) waitpid(pid, nullptr, 0);
  return std::regex_replace(out, std::regex("\r\n"), "\n");
}

// The module's reasons reach a person: on a terminal by default, with
// --log-stderr anywhere, never with --quiet.
TEST_F(TcapiCall, ModuleLinesOnStandardError) {
  struct Case {
    const char* name;
    const char* flag;  // nullptr: none
    bool terminal;
    bool lines;
  } cases[] = {
      {"--log-stderr", "--log-stderr", false, true},
      {"terminal", nullptr, true, true},
      {"terminal, --quiet", "--quiet", true, false},
  };
  // The module's own line, after the log ident: "<file>:<line> <body>".
  const std::regex line(R"((^|\n)tcapi: \S+:\d+ No such interface \[nope\])");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"call",   RulesApi(), "load", R"({"adapter":"nope"})",
                                  "--root", Root()};
    if (c.flag != nullptr) args.push_back(c.flag);
    std::string err;
    if (c.terminal) {
      const std::string all = RunOnTerminal(args);
      EXPECT_THAT(all, ::testing::HasSubstr(R"({"error":{"code":4311},"success":false})"));
      err = all;
    } else {
      RunResult r = RunTcapi(args);
      ExpectAnswer(r, 1, ErrorAnswer(4311));
      err = r.err;
    }
    EXPECT_EQ(std::regex_search(err, line), c.lines) << err;
  }
  ExpectOneLineFailure(RunTcapi({"call", RulesApi(), "load", "{}", "--quiet", "--log-stderr"}),
                       "excludes");
}

TEST_F(TcapiCall, AnswersOfAModuleArePrintedOrRefused) {
  const std::string value = R"({"flag":false,"list":[1,"two\nlines é",null]})";
  const std::string params = R"({"value":)" + value + "}";
  const struct {
    const char* method;
    std::vector<std::string> extra;
    int exitCode;
    std::string answer;  // status 2: a fragment of the one line on standard error
  } cases[] = {
      {"echo", {params}, 0, R"({"success":true,"data":{"version":1,"value":)" + value + "}}"},
      {"echo",
       {params, "--api-version", "2"},
       0,
       R"({"success":true,"data":{"version":2,"value":)" + value + "}}"},
      {"after-gaps", {}, 0, R"({"success":true,"data":{"version":1,"value":null}})"},
      {"fail", {}, 1, R"({"success":false,"error":{"code":4242}})"},
      {"fail-twice", {}, 1, R"({"success":false,"error":{"code":1201}})"},
      // Module faults are never passed on as an answer.
      {"silent", {}, 2, "no answer"},
      {"conflict", {}, 2, "conflicting answers"},
      {"throw", {}, 2, "boom\\x0asecond line"},
      {"throw-other", {}, 2, "unknown type"},
      {"throw-json", {}, 2, "exception"},
      {"no-handler", {}, 2, "unknown method no-handler"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    std::vector<std::string> args{"call", "Test.Host", c.method};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.insert(args.end(), {"--module", hosttest::TestModule()});
    if (c.exitCode == 2) {
      ExpectOneLineFailure(RunTcapi(args), c.answer);
      continue;
    }
    Json::Value answer;
    ASSERT_TRUE(tcsupport::ParseJson(c.answer, &answer)) << c.answer;
    ExpectAnswer(RunTcapi(args), c.exitCode, answer);
  }
}

}  // namespace
