// Saves through tcapi and the real platform in a demo root, and from threads beside it.
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvi_api.h"
#include "tc_support.h"

namespace {

const char kApi[] = "ORVI.Core.Network.TrafficControl.";
const char kOk[] = R"({"data":null,"success":true})";

// Every field in each of its forms.
const char kSaved[] = R"([
  {"enabled":true,"port_type":"SELF","port_num":" 80 , 443","port_direction":"src",
   "protocol":"tcp","minrate":1000,"maxrate":5000,"source":"192.168.1.20","ip_direction":"src"},
  {"enabled":false,"port_type":"SYS","port_num":"cifs,afp","port_direction":"dest",
   "protocol":"all","minrate":200,"maxrate":0,"source":"all","ip_direction":"dest"},
  {"enabled":true,"port_type":"ALL","protocol":"udp","minrate":50,"maxrate":100,
   "source":"10.0.0.0/8","ip_direction":"src"}])";
const char kOther[] = R"([{"enabled":true,"port_type":"SYS","port_num":"ssh","protocol":"tcp",
  "minrate":10,"maxrate":20,"source":"all","ip_direction":"dest","port_direction":"src"}])";

Json::Value J(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(tcsupport::ParseJson(text, &v)) << text;
  return v;
}

bool Router(const std::string& target) { return target == "upload" || target == "download"; }

// A request to a target: an adapter, or the router's "upload" or "download".
Json::Value Params(const std::string& target, const char* rules = nullptr) {
  Json::Value p(Json::objectValue);
  p[Router(target) ? "direction" : "adapter"] = target;
  if (rules != nullptr) p["rules"] = J(rules);
  return p;
}

// A load's answer as compact text: the rules given `times` over.
std::string Loaded(const Json::Value& rules, int total, int times = 1) {
  Json::Value answer = J(R"({"success":true,"data":{"rules":[]}})");
  for (int i = 0; i < times; ++i) {
    for (const Json::Value& rule : rules) answer["data"]["rules"].append(rule);
  }
  answer["data"]["total"] = total;
  return tcsupport::ToCompactJson(answer);
}

class SaveThroughTcapi : public ::testing::Test {
 protected:
  // tcapi's answer as compact text; it exits 0 exactly when the call succeeds.
  std::string Call(const char* method, const Json::Value& params) {
    const std::string api = params.isMember("direction") ? "RouterRules" : "Rules";
    tcsupport::RunResult r = tcsupport::CallTcapi(kApi + api, method, params, root_.path());
    EXPECT_TRUE(r.jsonValid) << r.out << r.err;
    EXPECT_EQ(r.exitCode, r.json["success"].asBool() ? 0 : 1) << r.err;
    return tcsupport::ToCompactJson(r.json);
  }
  // Every rule file of the live directory with its bytes.
  std::map<std::string, std::string> LiveFiles() {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(root_.Join("etc/tc")))
      files[e.path().filename()] = tcsupport::ReadFile(e.path());
    return files;
  }
  // Nothing of a save is left in the staging directory.
  bool StagingEmpty() {
    std::error_code ec;
    return !std::filesystem::exists(root_.Join("etc/tc_tmp")) ||
           std::filesystem::is_empty(root_.Join("etc/tc_tmp"), ec);
  }

  tcsupport::TempDir root_ = tcsupport::MakeDemoRoot();
};

// The stored form keeps every field; saving again replaces; the download
// rules go to both LAN bridges, and each target keeps its own.
TEST_F(SaveThroughTcapi, RoundTrips) {
  // A load gives the list normalised and an ALL rule's port fields filled in.
  Json::Value loaded = J(kSaved);
  loaded[0]["port_num"] = "80,443";
  loaded[2]["port_num"] = "";
  loaded[2]["port_direction"] = "src";
  EXPECT_EQ(Call("save", Params("eth0", kSaved)), kOk);
  EXPECT_EQ(Call("load", Params("eth0")), Loaded(loaded, 3));
  EXPECT_EQ(Call("save", Params("upload", kOther)), kOk);
  EXPECT_EQ(Call("save", Params("upload", kSaved)), kOk);
  EXPECT_EQ(Call("load", Params("upload")), Loaded(loaded, 3));
  EXPECT_EQ(Call("save", Params("download", kOther)), kOk);
  EXPECT_EQ(Call("load", Params("download")), Loaded(J(kOther), 1, 2));
  EXPECT_EQ(Call("load", Params("br1")), Loaded(J(kOther), 1));
  EXPECT_EQ(Call("load", Params("eth0")), Loaded(loaded, 3));
  EXPECT_EQ(LiveFiles().count("gbr.rules"), 0u);
  EXPECT_TRUE(StagingEmpty());
}

// Saves the store refuses leave the stored and applied rules alone.
TEST_F(SaveThroughTcapi, FailuresLeaveLiveRulesAlone) {
  const char* const rate = R"("enabled":true,"protocol":"tcp","port_type":"ALL")";
  const struct {
    const char* target;
    std::string rules;
    int code;
    // clang-format off
  } cases[] = {
      {"eth0", std::string(R"([{"minrate":10,"maxrate":200000,)") + rate + "}]", 1202},
      {"upload", std::string(R"([{"minrate":10,"maxrate":130000,)") + rate + "}]", 1202},
      {"eth0", std::string(R"([{"minrate":100000,"maxrate":0,)") + rate + R"(},{"minrate":100000,"maxrate":0,)" + rate + "}]", 1203},
      {"eth0", std::string(R"([{"minrate":1,"maxrate":2,"source":"somewhere",)") + rate + "}]", 1201},
  };
  // clang-format on
  EXPECT_EQ(Call("save", Params("eth0", kOther)), kOk);
  EXPECT_EQ(Call("save", Params("upload", kOther)), kOk);
  const std::map<std::string, std::string> before = LiveFiles();
  const std::string applied = tcsupport::ReadFile(root_.Join("run/tc/eth0.tc"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    EXPECT_EQ(Call("save", Params(c.target, c.rules.c_str())),
              R"({"error":{"code":)" + std::to_string(c.code) + R"(},"success":false})");
    EXPECT_EQ(LiveFiles(), before);
    EXPECT_EQ(tcsupport::ReadFile(root_.Join("run/tc/eth0.tc")), applied);
    EXPECT_TRUE(StagingEmpty());
  }
}

// Seven targets saved and loaded at once, each from a thread of its own, every
// other one by tcapi processes: each load gives back its target's last save.
TEST_F(SaveThroughTcapi, ConcurrentSavesKeepEveryAdaptersRules) {
  ASSERT_EQ(setenv("ORVI_ROOT", root_.path().c_str(), 1), 0);
  const std::vector<std::string> targets = {"eth0", "eth1", "wan0", "br0", "br1", "gbr", "upload"};
  std::vector<std::string> wrong(targets.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < targets.size(); ++t) {
    threads.emplace_back([&, t] {
      auto call = [&](bool save, Json::Value params) {
        if (t % 2 == 0) return Call(save ? "save" : "load", params);
        ORVI::APIRequest req(params);
        ORVI::APIResponse resp;
        GetAPITable()[(Router(targets[t]) ? 2 : 0) + (save ? 1 : 0)].handler(&req, &resp);
        return tcsupport::ToCompactJson(resp.ToJson());
      };
      for (int round = 0; round < 4; ++round) {
        Json::Value params = Params(targets[t], kOther);
        params["rules"][0]["source"] = "10.0." + std::to_string(t) + "." + std::to_string(round);
        const std::string saved = call(true, params), loaded = call(false, Params(targets[t]));
        if (saved != kOk || loaded != Loaded(params["rules"], 1))
          wrong[t] += saved + " " + loaded + "\n";
      }
    });
  }
  for (auto& t : threads) t.join();
  unsetenv("ORVI_ROOT");
  for (size_t t = 0; t < targets.size(); ++t) EXPECT_EQ(wrong[t], "") << targets[t];
  EXPECT_TRUE(StagingEmpty());
}

}  // namespace
