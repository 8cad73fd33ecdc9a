// Rules that stay applied: `tcapi status` tells when the kernel runs something
// else than the stored rules, `tcapi serve` puts them back whatever is done
// behind its back, and a trial save comes back unless confirmed, also across
// a restart of serve. serve runs inside the appliance namespace, with a check
// every second and trials of two seconds.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include "kernel_fixture.h"

namespace kerneltest {
namespace {

using Clock = std::chrono::steady_clock;

const char kToken[] = "0123456789abcdef0123456789abcdef";
// br0's rule 1 as saved (kSaved) and as tried (kTried); rw0 gets upload rules.
const char kSaved[] =
    R"({"adapter":"br0","rules":[{"enabled":true,"protocol":"tcp","minrate":100,"maxrate":1000,)"
    R"("port_type":"SELF","port_num":"80,443","port_direction":"dest"}]})";
const char kUpload[] =
    R"({"direction":"upload","rules":[{"enabled":true,"protocol":"udp","minrate":100,"maxrate":0,)"
    R"("port_type":"ALL"}]})";
const char kSavedClass[] = "rate 800Kbit ceil 8Mbit";
const char kTrial[] =
    R"({"api":"Rules","timeout":2,"params":{"adapter":"br0","rules":[{"enabled":true,)"
    R"("protocol":"udp","minrate":50,"maxrate":60,"port_type":"ALL"}]}})";
const char kTrialClass[] = "rate 400Kbit ceil 480Kbit";

class Keeper : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    if (IsSkipped()) return;
    token_ = root().dir() + "/token";
    tcsupport::WriteFile(token_, std::string(kToken) + "\n");
    chmod(token_.c_str(), 0600);
    ASSERT_EQ(Call(kRules, "save", kSaved).exitCode, 0);
    ASSERT_EQ(Call(kRouterRules, "save", kUpload).exitCode, 0);
  }
  void TearDown() override {
    serve_.reset();
    KernelTest::TearDown();
  }

  ProcResult Status() {
    return topo().Exec(topo().R(), {tcsupport::TcapiPath(), "status", "--root", root().dir()},
                       root().KernelEnv());
  }

  void StartServe() {
    serve_.reset(
        new Background({IpPath(), "netns", "exec", topo().R(), tcsupport::TcapiPath(), "serve",
                        "--root", root().dir(), "--token-file", token_, "--check-interval", "1"},
                       root().KernelEnv()));
    ASSERT_TRUE(WaitFor([this] { return Http("GET", "status").find("200") == 0; }, 10))
        << ServeLog();
  }
  // Stops serve with SIGTERM; what it logged.
  std::string StopServe() {
    const ProcResult r = serve_->Stop(SIGTERM);
    serve_.reset();
    return r.out + r.err;
  }

  // "STATUS BODY" of a request to a host endpoint of serve.
  std::string Http(const std::string& method, const std::string& name,
                   const std::string& body = "{}") {
    const std::string auth = std::string("Authorization: Bearer ") + kToken;
    std::vector<std::string> argv{
        "/usr/bin/curl", "-sS", "-m",   "10", "-o", "-",  "-w",
        "%{http_code}",  "-X",  method, "-H", auth, "-H", "Content-Type: application/json"};
    if (method == "POST") argv.insert(argv.end(), {"-d", body});
    argv.push_back("http://127.0.0.1:8080/api/host/" + name);
    ProcResult r = topo().Exec(topo().R(), argv);
    if (r.out.size() < 3) return "000 " + r.err;
    return r.out.substr(r.out.size() - 3) + " " + r.out.substr(0, r.out.size() - 3);
  }

  static bool WaitFor(const std::function<bool()>& done, int seconds) {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  std::string Tree(const std::string& dev) {
    return topo().Tc(topo().R(), {"class", "show", "dev", dev}) +
           topo().Tc(topo().R(), {"filter", "show", "dev", dev});
  }
  std::string Class10() {
    return topo().Tc(topo().R(), {"class", "show", "dev", "br0", "classid", "1:10"});
  }
  std::string ServeLog() { return serve_ ? serve_->Out() + serve_->Err() : ""; }
  size_t Repairs(const std::string& dev) {
    return Count(ServeLog(), "tcapi: repaired " + dev + ":");
  }

  std::string token_;
  std::unique_ptr<Background> serve_;
};

TEST_F(Keeper, StatusTellsWhetherTheKernelRunsTheStoredRules) {
  const std::string rw0 = "rw0: in sync; rules of upload\n";
  const struct {
    const char* what;
    std::function<void()> change;
    std::string out;
    int exitCode;
  } cases[] = {
      {"nothing", [] {}, "br0: in sync; rules of br0\n" + rw0, 0},
      {"a class changed by hand",
       [this] {
         topo().Tc(topo().R(), {"class", "change", "dev", "br0", "classid", "1:10", "htb", "rate",
                                "100kbit", "ceil", "200kbit"});
       },
       "br0: drifted; rules of br0; a class, qdisc or filter was changed\n" + rw0, 1},
      {"run/tc emptied (a reboot)", [this] { unlink((root().dir() + "/run/tc/br0.tc").c_str()); },
       "br0: not applied; rules of br0; nothing applied to it since the system started\n" + rw0, 1},
      {"the bridge deleted",
       [this] {
         topo().Exec(topo().R(), {IpPath(), "link", "del", "br0"});
       },
       "br0: missing; rules of br0; device br0 is not in the kernel\n" + rw0, 1},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Call(kRules, "save", kSaved).exitCode, 0) << c.what;
    c.change();
    ProcResult r = Status();
    EXPECT_EQ(r.out, c.out) << c.what << "\n" << r.err;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.what;
  }
}

TEST_F(Keeper, ServePutsTheStoredRulesBackWhateverIsDoneBehindItsBack) {
  StartServe();
  const std::string br0 = Tree("br0"), rw0 = Tree("rw0");
  ASSERT_NE(br0.find(kSavedClass), std::string::npos) << br0;
  const std::string W = topo().W(), R = topo().R();
  const struct {
    const char* what;
    std::vector<std::vector<std::string>> commands;  // run in R
    const char* device;
    bool repaired;  // else the kernel kept the tree itself
  } cases[] = {
      {"root qdisc deleted", {{TcPath(), "qdisc", "del", "dev", "br0", "root"}}, "br0", true},
      {"class changed",
       {{TcPath(), "class", "change", "dev", "br0", "classid", "1:10", "htb", "rate", "100kbit",
         "ceil", "200kbit"}},
       "br0",
       true},
      {"another root qdisc",
       {{TcPath(), "qdisc", "replace", "dev", "br0", "root", "handle", "5:", "pfifo"}},
       "br0",
       true},
      {"link down and up",
       {{IpPath(), "link", "set", "br0", "down"}, {IpPath(), "link", "set", "br0", "up"}},
       "br0",
       false},
      {"bridge deleted and made again",
       {{IpPath(), "link", "del", "br0"},
        {IpPath(), "link", "add", "br0", "type", "bridge"},
        {IpPath(), "link", "set", "rl0", "master", "br0"},
        {IpPath(), "link", "set", "br0", "up"}},
       "br0",
       true},
      {"veth deleted and made again",
       {{IpPath(), "-n", W, "link", "del", "w0"},
        {IpPath(), "-n", W, "link", "add", "w0", "type", "veth", "peer", "name", "rw0", "netns", R},
        {IpPath(), "link", "set", "rw0", "up"}},
       "rw0",
       true},
  };
  for (const auto& c : cases) {
    const size_t before = Repairs(c.device);
    const Clock::time_point start = Clock::now();
    for (const auto& argv : c.commands) {
      ASSERT_EQ(topo().Exec(R, argv).exitCode, 0) << c.what << ": " << argv[1] << " " << argv[2];
    }
    const std::string& expected = std::string(c.device) == "br0" ? br0 : rw0;
    const size_t repairs = before + (c.repaired ? 1 : 0);
    const bool back =
        WaitFor([&] { return Repairs(c.device) == repairs && Tree(c.device) == expected; }, 10);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_TRUE(back) << c.what << "\n" << Tree(c.device) << ServeLog();
    if (!c.repaired) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a check or two later
      EXPECT_EQ(Repairs(c.device), repairs) << c.what << "\n" << ServeLog();
      EXPECT_EQ(Tree(c.device), expected) << c.what;
    }
    std::cout << c.what << ": the stored rules of " << c.device << " back after " << ms << " ms\n";
  }
  const std::string status = Http("GET", "status");
  EXPECT_EQ(status.find("drifted"), std::string::npos) << status;
  EXPECT_EQ(status.find("missing"), std::string::npos) << status;
  const std::string log = StopServe();
  EXPECT_NE(log.find("tcapi: stopped"), std::string::npos) << log;
}

// A bound lowered below a stored ceiling: the stored rules cannot be applied
// any more. serve tries again later and later, says why, and the device keeps
// the tree it had.
TEST_F(Keeper, ARepairThatKeepsFailingBacksOffAndSaysSo) {
  StartServe();
  const std::string tree = Tree("br0");
  tcsupport::WriteFile(root().dir() + "/etc/orviinfo.conf",
                       "support_net_topology=yes\nnet_topology=router\nwan_interface=rw0\n"
                       "tc_bandwidth_br0=500\n");
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const std::string log = ServeLog();
  const size_t tries = Count(log, "tcapi: cannot repair br0");
  // Every check is a second apart; the retries wait 1, 2, 4 s.
  EXPECT_GE(tries, 1u) << log;
  EXPECT_LE(tries, 3u) << log;
  const std::string status = Http("GET", "status");
  EXPECT_NE(status.find(R"("error":"a rule's ceiling exceeds the link's bound")"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find(R"("state":"drifted")"), std::string::npos) << status;
  EXPECT_EQ(Tree("br0"), tree);
}

TEST_F(Keeper, TrialsComeBackUnlessConfirmed) {
  enum Restart { kNone, kBeforeDeadline, kAfterDeadline };
  const struct {
    bool confirm;
    Restart restart;
    const char* stays;  // the class of rule 1 once the trial's time is over
  } cases[] = {
      {false, kNone, kSavedClass},
      {true, kNone, kTrialClass},
      {false, kBeforeDeadline, kSavedClass},
      {false, kAfterDeadline, kSavedClass},
  };
  StartServe();
  for (const auto& c : cases) {
    const std::string row = std::string(c.confirm ? "confirmed" : "not confirmed") + ", restart " +
                            std::to_string(c.restart);
    ASSERT_EQ(Call(kRules, "save", kSaved).exitCode, 0) << row;
    EXPECT_EQ(Http("POST", "trial", kTrial).substr(0, 3), "200") << row;
    EXPECT_NE(Class10().find(kTrialClass), std::string::npos) << row << Class10();
    // Only where no confirmation is in a hurry: a second trial waits for the first.
    if (!c.confirm) {
      EXPECT_EQ(Http("POST", "trial", kTrial).substr(0, 3), "409") << row;
    }
    if (c.restart != kNone) {
      StopServe();
      if (c.restart == kAfterDeadline) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      StartServe();
    }
    if (c.confirm) {
      EXPECT_EQ(Http("POST", "trial/confirm").substr(0, 3), "200") << row;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the trial's time
    EXPECT_TRUE(WaitFor([&] { return Class10().find(c.stays) != std::string::npos; }, 5))
        << row << "\n"
        << Class10() << ServeLog();
    const std::string stored = Call(kRules, "load", R"({"adapter":"br0"})").out;
    EXPECT_NE(stored.find(c.confirm ? "\"maxrate\":60" : "\"maxrate\":1000"), std::string::npos)
        << row << stored;
    EXPECT_NE(Http("GET", "status").find("\"trial\":null"), std::string::npos) << row;
  }
}

}  // namespace
}  // namespace kerneltest
