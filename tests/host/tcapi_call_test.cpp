// `tcapi call` and `tcapi plan` through the real binary, with the real module
// in a demo root and a deliberately faulty module.
#include <regex>

#include "host_test_util.h"

using tcsupport::RunResult;
using tcsupport::RunTcapi;

namespace {

// Answers print one JSON line (status 0, or 1 for a refusal); usage, loading
// and module faults exit 2 with one line on standard error.
TEST(TcapiCall, ExitCodesAndPrintedAnswers) {
  tcsupport::TempDir root = tcsupport::MakeDemoRoot();
  const std::string value = R"({"flag":false,"list":[1,"two\nlines é",null]})";
  const std::string echo = R"({"value":)" + value + "}";
  const std::string rules = hosttest::RulesApi(), mod = hosttest::TestModule(),
                    lib = tcsupport::LibDir();
  const struct {
    // --root is added unless the row names one or the faulty module (which needs none).
    std::vector<std::string> args;
    int exitCode;
    std::string text;  // the answer, or for other lines a fragment of standard error
  } cases[] = {
      // clang-format off
      {{"call", "Test.Host", "echo", echo, "--module", mod}, 0, R"({"success":true,"data":{"version":1,"value":)" + value + "}}"},
      {{"call", "Test.Host", "echo", echo, "--api-version", "2", "--module", mod}, 0, R"({"success":true,"data":{"version":2,"value":)" + value + "}}"},
      {{"call", "Test.Host", "after-gaps", "--module", mod}, 0, R"({"success":true,"data":{"version":1,"value":null}})"},
      {{"call", "Test.Host", "fail", "--module", mod}, 1, R"({"success":false,"error":{"code":4242}})"},
      {{"call", rules, "save", "  "}, 1, R"({"success":false,"error":{"code":114}})"},
      {{"call", "Test.Host", "silent", "--module", mod}, 2, "no answer"},
      {{"call", "Test.Host", "conflict", "--module", mod}, 2, "conflicting answers"},
      {{"call", "Test.Host", "throw", "--module", mod}, 2, "boom\\x0asecond line"},
      {{"call", "Test.Host", "throw-other", "--module", mod}, 2, "unknown type"},
      {{"call", "Test.Host", "no-handler", "--module", mod}, 2, "unknown method no-handler"},
      {{"call", "Nope.Api", "load", "{}"}, 2, "unknown API Nope.Api"},
      {{"call", rules, "drop", "{}"}, 2, "unknown method drop"},
      {{"call", rules, "load", "--api-version", "2"}, 2, "unknown version 2"},
      {{"call", rules, "load", "--api-version", "x"}, 2, "--api-version"},
      {{"call", rules, "load", "--module", "/nonexistent/mod.so"}, 2, "cannot load module /nonexistent/mod.so"},
      {{"call", rules, "load", "--module", lib + "/libwebapi.so"}, 2, "does not export GetAPITable"},
      {{"call", rules, "load", "--module", lib + "/tcapi_test_module_null.so"}, 2, "returned no method table"},
      {{"call", rules, "load", "--module", ""}, 2, "no module path"},
      {{"call", rules, "load", "[]"}, 2, "must be a JSON object"},
      {{"call", rules, "load", "{\n\"adapter\"\n"}, 2, "not valid JSON"},
      {{"call", rules, "load", R"({"adapter":"eth0","adapter":"nope"})"}, 2, "not valid JSON"},
      {{"call", rules, "load", "{}", "--root", "/nonexistent/root"}, 2, "cannot use appliance root"},
      {{"call", rules, "load", "{}", "--root", root.Join("etc/orviinfo.conf")}, 2, "is not a directory"},
      {{"call", rules, "load", "{}", "extra"}, 2, "extra"},
      {{"call", rules, "load", "{}", "--quiet", "--log-stderr"}, 2, "excludes"},
      {{}, 2, "subcommand"},
      {{"plan"}, 2, "ADAPTER"},
      {{"plan", "eth9"}, 1, "eth9"},
      {{"plan", "../x"}, 1, ""},
      // clang-format on
  };
  for (const auto& c : cases) {
    const auto has = [&c](const std::string& arg) {
      return std::find(c.args.begin(), c.args.end(), arg) != c.args.end();
    };
    SCOPED_TRACE(c.text);
    const RunResult r =
        RunTcapi(c.args, c.args.empty() || has(mod) || has("--root") ? "" : root.path());
    if (c.text.empty() || c.text[0] != '{') {
      hosttest::ExpectOneLine(r, c.exitCode, c.text);
      continue;
    }
    Json::Value answer;
    ASSERT_TRUE(tcsupport::ParseJson(c.text, &answer));
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.json, answer) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(r.err, "");  // the module's lines went to the system log only
  }
  // What `plan` prints for an adapter is the batch the save's reload planned
  // for its device.
  const std::string one =
      R"("rules":[{"enabled":true,"protocol":"tcp","minrate":100,"maxrate":1000,"port_type":"ALL"}]})";
  const struct {
    std::string api, params, adapter, device;
  } saves[] = {{rules, R"({"adapter":"eth1",)", "eth1", "eth1"},
               {"ORVI.Core.Network.TrafficControl.RouterRules", R"({"direction":"upload",)",
                "upload", "wan0"}};
  for (const auto& c : saves) {
    ASSERT_EQ(RunTcapi({"call", c.api, "save", c.params + one}, root.path()).exitCode, 0);
    const RunResult plan = RunTcapi({"plan", c.adapter}, root.path());
    EXPECT_EQ(plan.exitCode, 0) << plan.err;
    EXPECT_EQ(plan.out, tcsupport::ReadFile(root.Join("run/tc/" + c.device + ".tc")));
  }
  for (const char* flag : {"--help", "--version"}) EXPECT_EQ(RunTcapi({flag}).exitCode, 0) << flag;
}

// The module's reasons reach a person on a terminal, unless --quiet.
TEST(TcapiCall, ModuleLinesOnATerminal) {
  tcsupport::TempDir root = tcsupport::MakeDemoRoot();
  const std::regex line(R"((^|\n)tcapi: \S+:\d+ No such interface \[nope\])");
  for (const std::string flag : {"", "--quiet"}) {
    std::string command = "'" + tcsupport::TcapiPath() + "' call " + hosttest::RulesApi() +
                          R"( load '{"adapter":"nope"}' --root ')" + root.path() + "' " + flag;
    // script(1) runs the command with its outputs on a pseudo-terminal.
    const RunResult r = tcsupport::Run({"/usr/bin/script", "-qec", command, "/dev/null"});
    EXPECT_THAT(r.out, ::testing::HasSubstr(R"({"error":{"code":4311},"success":false})"));
    EXPECT_EQ(std::regex_search(r.out + r.err, line), flag.empty()) << flag << r.out << r.err;
  }
}

}  // namespace
