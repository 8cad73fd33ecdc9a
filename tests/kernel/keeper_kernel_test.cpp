// Rules that stay applied: `tcapi status` tells when the kernel runs something
// else than the stored rules, `tcapi serve` puts them back whatever is done
// behind its back, and a trial save comes back unless confirmed, also across
// a restart of serve. serve runs inside R, with a check every second and
// trials of two seconds.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "kernel_env.h"

namespace kerneltest {
namespace {

const char kToken[] = "0123456789abcdef0123456789abcdef";
// br0's rule 1 as saved and as tried; rw0 gets upload rules.
const char kSaved[] =
    R"({"adapter":"br0","rules":[{"enabled":true,"protocol":"tcp","minrate":100,"maxrate":1000,)"
    R"("port_type":"SELF","port_num":"80,443","port_direction":"dest"}]})";
const char kSavedClass[] = "rate 800Kbit ceil 8Mbit";
const char kTrial[] =
    R"({"api":"Rules","timeout":2,"params":{"adapter":"br0","rules":[{"enabled":true,)"
    R"("protocol":"udp","minrate":50,"maxrate":60,"port_type":"ALL"}]}})";
const char kTrialClass[] = "rate 400Kbit ceil 480Kbit";

bool WaitFor(const std::function<bool()>& done, int seconds) {
  for (int i = 0; i < seconds * 20; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50)))
    if (done()) return true;
  return false;
}

class Keeper : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    if (IsSkipped()) return;
    tcsupport::WriteFile(root().Join("token"), std::string(kToken) + "\n");
    chmod(root().Join("token").c_str(), 0600);
    ASSERT_EQ(Call(kRules, "save", kSaved).exitCode, 0);
    ASSERT_EQ(Call(kRouterRules, "save",
                   R"({"direction":"upload","rules":[{"enabled":true,"protocol":"udp",)"
                   R"("minrate":100,"maxrate":0,"port_type":"ALL"}]})")
                  .exitCode,
              0);
  }
  void TearDown() override {
    serve_.reset();
    KernelTest::TearDown();
  }

  void StartServe(const std::string& interval = "1") {
    serve_.reset(new tcsupport::Background({Sbin("ip"), "netns", "exec", r_, tcsupport::TcapiPath(),
                                            "serve", "--root", root().path(), "--token-file",
                                            root().Join("token"), "--check-interval", interval}));
    ASSERT_TRUE(WaitFor([this] { return Http("status").find("200") == 0; }, 10)) << Log();
  }
  std::string Log() { return serve_ ? serve_->Out() + serve_->Err() : ""; }

  // "STATUS BODY" of a GET, or with a body a POST, to a host endpoint of serve.
  std::string Http(const std::string& name, const std::string& body = "") {
    std::vector<std::string> argv{"/usr/bin/curl", "-sSm10", "-w%{http_code}",
                                  "-HAuthorization: Bearer " + std::string(kToken),
                                  "-HContent-Type: application/json"};
    if (!body.empty()) argv.push_back("-d" + body);
    argv.push_back("http://127.0.0.1:8080/api/host/" + name);
    const RunResult r = Exec(argv);
    if (r.out.size() < 3) return "000 " + r.err;
    return r.out.substr(r.out.size() - 3) + " " + r.out.substr(0, r.out.size() - 3);
  }
  std::string Class10() { return Tc("class show dev br0 classid 1:10"); }

  std::unique_ptr<tcsupport::Background> serve_;
};

const char kChangeClass[] = "tc class change dev br0 classid 1:10 htb rate 100kbit ceil 200kbit";

// A namespace name tc could take for a path or an option is not passed on.
TEST_F(Keeper, StatusTellsWhetherTheKernelRunsTheStoredRules) {
  const std::string rw0 = "rw0: in sync; rules of upload\n";
  const std::string unread =
      "; its tree cannot be read: ORVI_TC_NETNS is not a network namespace name\n";
  const struct {
    std::string change, out;  // run in R
    std::string netns = "";   // "": tc in R itself
  } cases[] = {
      {"", "br0: in sync; rules of br0\n" + rw0},
      {"", "br0: drifted; rules of br0" + unread + "rw0: drifted; rules of upload" + unread, ".."},
      {kChangeClass, "br0: drifted; rules of br0; a class, qdisc or filter was changed\n" + rw0},
      {"rm " + root().Join("run/tc/br0.tc"),  // as after a reboot
       "br0: not applied; rules of br0; nothing applied to it since the system started\n" + rw0},
      {"ip link del br0", "br0: missing; rules of br0; device br0 is not in the kernel\n" + rw0},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Call(kRules, "save", kSaved).exitCode, 0) << c.change;
    ASSERT_EQ(InR(c.change.empty() ? "true" : c.change).exitCode, 0) << c.change;
    const RunResult r = Exec({tcsupport::TcapiPath(), "status", "--root", root().path()},
                             {{"ORVI_TC_NETNS", c.netns}});
    EXPECT_EQ(r.out, c.out) << c.change << c.netns << "\n" << r.err;
    EXPECT_EQ(r.exitCode, &c == cases ? 0 : 1) << c.change;
  }
}

// Checks a minute apart: serve follows the kernel's link and tc events. A
// fourth repair within seconds is held (another program keeps changing the
// device), until the device goes down and up again (once serve knows it), not
// by other news of it.
TEST_F(Keeper, ServePutsTheStoredRulesBackWhateverIsDoneBehindItsBack) {
  StartServe("60");
  const std::vector<std::string> flap = {"ip link set br0 down", "ip link set br0 up"};
  const std::string br0 = Tree("br0"), rw0 = Tree("rw0");
  ASSERT_NE(br0.find(kSavedClass), std::string::npos) << br0;
  const struct {
    std::vector<std::string> commands;  // run in R
    const char* device;
    bool repaired;       // else the kernel kept the tree itself
    const char* status;  // part of serve's status afterwards
  } cases[] = {
      {flap, "br0", false, ""},
      {{"tc qdisc del dev br0 root"}, "br0", true, ""},
      {{kChangeClass}, "br0", true, ""},
      {{"tc qdisc replace dev br0 root handle 5: pfifo"}, "br0", true, ""},
      {{kChangeClass}, "br0", true, R"("repair":{"error":"","failures":0,"next_try_s":)"},
      {{"ip link set br0 mtu 1400"}, "br0", false, R"("next_try_s":)"},  // stays held
      {flap, "br0", false, R"("repair":null)"},
      {{kChangeClass}, "br0", true, ""},
      {{"ip link del br0", "ip link add br0 type bridge", "ip link set rl0 master br0",
        "ip link set br0 up"},
       "br0",
       true,
       ""},
      {{"ip -n " + w_ + " link del w0",
        "ip -n " + w_ + " link add w0 type veth peer name rw0 netns " + r_, "ip link set rw0 up"},
       "rw0",
       true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commands.back());
    const std::string repaired = std::string("tcapi: repaired ") + c.device + ":";
    const size_t repairs = Count(Log(), repaired) + (c.repaired ? 1 : 0);
    for (const auto& line : c.commands) ASSERT_EQ(InR(line).exitCode, 0) << line;
    const std::string& expected = std::string(c.device) == "br0" ? br0 : rw0;
    EXPECT_TRUE(WaitFor(
        [&] { return Count(Log(), repaired) == repairs && Tree(c.device) == expected; }, 10))
        << Tree(c.device) << Log();
    if (!c.repaired) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      EXPECT_EQ(Count(Log(), repaired), repairs) << Log();
      EXPECT_EQ(Tree(c.device), expected);
    }
    // br0's part of the status: all before rw0's device.
    const std::string status = Http("status");
    EXPECT_NE(status.substr(0, status.find(R"("device":"rw0")")).find(c.status), std::string::npos)
        << status;
  }
  EXPECT_EQ(Count(Http("status"), R"("state":"in_sync")"), 2u);
}

TEST_F(Keeper, ServeSaysWhenItCannotFollowLinkEvents) {
  tcsupport::Background serve({tcsupport::TcapiPath(), "serve", "--listen", "127.0.0.1:0", "--root",
                               root().path(), "--token-file", root().Join("token")},
                              {{"ORVI_TC_NETNS", ".."}});
  const std::string line = "only: ORVI_TC_NETNS is not a network namespace name";
  EXPECT_TRUE(WaitFor([&] { return serve.Err().find(line) != std::string::npos; }, 10))
      << serve.Out() << serve.Err();
}

// A bound lowered below a stored ceiling: the stored rules cannot be applied
// any more. serve tries again later and later, says why, and the device keeps
// the tree it had.
TEST_F(Keeper, ARepairThatKeepsFailingBacksOffAndSaysSo) {
  StartServe();
  const std::string tree = Tree("br0");
  tcsupport::WriteFile(root().Join("etc/orviinfo.conf"),
                       "support_net_topology=yes\nnet_topology=router\nwan_interface=rw0\n"
                       "tc_bandwidth_br0=500\n");
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const size_t tries = Count(Log(), "tcapi: cannot repair br0");
  // Every check is a second apart; the retries wait 1, 2, 4 s.
  EXPECT_TRUE(tries >= 1 && tries <= 3) << Log();
  const std::string status = Http("status");
  EXPECT_NE(status.find(R"("repair":{"error":"a rule's ceiling exceeds the link's bound")"),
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
  } cases[] = {{false, kNone}, {true, kNone}, {false, kBeforeDeadline}, {false, kAfterDeadline}};
  StartServe();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "confirm " << c.confirm << ", restart " << c.restart);
    ASSERT_EQ(Call(kRules, "save", kSaved).exitCode, 0);
    EXPECT_EQ(Http("trial", kTrial).substr(0, 3), "200");
    EXPECT_NE(Class10().find(kTrialClass), std::string::npos) << Class10();
    // Only where no confirmation is in a hurry: a second trial waits for the first.
    if (!c.confirm) {
      EXPECT_EQ(Http("trial", kTrial).substr(0, 3), "409");
    }
    if (c.restart != kNone) {
      serve_->Stop(SIGTERM);
      if (c.restart == kAfterDeadline) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      StartServe();
    }
    if (c.confirm) {
      EXPECT_EQ(Http("trial/confirm", "{}").substr(0, 3), "200");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the trial's time
    const char* stays = c.confirm ? kTrialClass : kSavedClass;
    EXPECT_TRUE(WaitFor([&] { return Class10().find(stays) != std::string::npos; }, 5))
        << Class10() << Log();
    const std::string stored = Call(kRules, "load", R"({"adapter":"br0"})").out;
    EXPECT_NE(stored.find(c.confirm ? "\"maxrate\":60" : "\"maxrate\":1000"), std::string::npos)
        << stored;
    EXPECT_NE(Http("status").find("\"trial\":null"), std::string::npos);
  }
}

}  // namespace
}  // namespace kerneltest
