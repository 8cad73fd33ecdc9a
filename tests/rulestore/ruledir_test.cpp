// Rule directories: recovery, commit, copy, emptying, the lock and the modes.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "store_fixture.h"

namespace {

namespace fs = std::filesystem;

// Everything under etc/: files with their contents, empty directories as "dir/".
using Tree = std::map<std::string, std::string>;

// "dir/f=text dir/ ...": a Tree written as words.
Tree T(const std::string& text) {
  Tree tree;
  std::istringstream words(text);
  for (std::string w; words >> w;) {
    const size_t eq = w.find('=');
    tree[w.substr(0, eq)] = eq == std::string::npos ? "" : w.substr(eq + 1);
  }
  return tree;
}

const char kLive[] = "/etc/tc";
const char kStaging[] = "/etc/tc_tmp";

// The exit status of body run in a child process, -1 when it did not exit.
int InChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Dirs : public storetest::StoreRoot {
 protected:
  // Only what tree holds under etc/.
  void Make(const Tree& tree) {
    fs::remove_all(Path("/etc/tc"));
    for (const auto& e : tree) {
      if (e.first.back() == '/') tmp_->MkDir("etc/" + e.first);
      if (e.first.back() != '/') Put("/etc/" + e.first, e.second);
    }
  }
  Tree Snapshot() {
    Tree out;
    for (const auto& e : fs::recursive_directory_iterator(Path("/etc"))) {
      const std::string rel = fs::relative(e.path(), Path("/etc")).string();
      if (!e.is_directory()) out[rel] = Get("/etc/" + rel);
      if (e.is_directory() && fs::is_empty(e.path())) out[rel + "/"] = "";
    }
    return out;
  }
};

const int kReady = ORVI_TC_DIR_READY;

// One call on the live and staging directories: recovery for everything (A),
// for a save (S) or for a load (L), the commit (c), the copy (p), the emptying
// of the staging copy (e).
int Call(char op) {
  if (op == 'c') return ORVIFwTcDirCommit(kStaging, kLive);
  if (op == 'p') return ORVIFwTcDirCopy(kLive, kStaging);
  if (op == 'e') return ORVIFwTcDirEmpty(kStaging);
  return ORVIFwTcDirRecover(kLive, kStaging,
                            op == 'S'   ? ORVI_TC_RECOVER_SAVE
                            : op == 'L' ? ORVI_TC_RECOVER_LOOK
                                        : ORVI_TC_RECOVER_ALL);
}

// clang-format off
const struct {
  const char* name;
  char op;
  const char* before;
  int result;
  const char* after;  // "=": as before
  const char* log;  // a fragment of the one line, or "" for none
  bool noWrites = false;  // run in a child whose every file write fails
} kCases[] = {
  {"nothing to do", 'A', "tc/a.rules=old", kReady, "=", ""},
  {"fresh", 'A', "", ORVI_TC_DIR_FRESH, "", ""},
  {"fresh, for a save", 'S', "", kReady, "tc/", "created R/etc/tc"},
  {"unfinished save", 'A', "tc/a.rules=old tc_tmp/a.rules=new tc_tmp/b.rules.tmp-Xy12Zq=new",
   kReady, "tc/a.rules=old tc_tmp/", "emptied R/etc/tc_tmp"},
  {"live missing beside staging", 'A', "tc_tmp/a.rules=new", kReady, "tc/a.rules=new tc_tmp/",
   "was missing; restored its rules from R/etc/tc_tmp"},
  {"live without rules beside staging", 'A', "tc/notes=x tc_tmp/a.rules=new", kReady,
   "tc/a.rules=new tc/notes=x tc_tmp/", "held no rule file; restored its rules from R/etc/tc_tmp"},
  {"empty live beside a rescue copy", 'S', "tc/ tc_rescue/a.rules=kept", kReady,
   "tc/a.rules=kept tc_tmp/", "held no rule file; restored its rules from R/etc/tc_rescue"},
  {"staging is newer than a rescue copy", 'A', "tc_tmp/a.rules=new tc_rescue/a.rules=kept", kReady,
   "tc/a.rules=new tc_rescue/a.rules=kept tc_tmp/", "restored its rules from R/etc/tc_tmp"},
  {"commit half done", 'A',
   "tc/a.rules=new tc/b.rules=old tc/c.rules=old tc/a.rules.commit-Ab3dE9=new"
   " tc_tmp/a.rules=new tc_tmp/b.rules=new tc_tmp/.commit-pending=commit", kReady,
   "tc/a.rules=new tc/b.rules=new tc_tmp/", "finished the interrupted commit of R/etc/tc_tmp"},
  // A recovery that cannot finish a commit keeps its journal, however far it
  // got (nor can it write its log).
  {"commit half done, nothing can be written", 'A', "tc/a.rules=new tc/b.rules=old"
   " tc_tmp/a.rules=new tc_tmp/b.rules=new tc_tmp/.commit-pending=commit", -1, "=", "", true},
  // Adapters may be named like temporaries: only what is not a rule file is one.
  {"rule files named like temporaries", 'A', "tc/x.commit-.rules=old tc/x.rules.commit-Ab3dE9=new"
   " tc_tmp/x.commit-.rules=new tc_tmp/x.tmp-.rules=new tc_tmp/.commit-pending=commit", kReady,
   "tc/x.commit-.rules=new tc/x.tmp-.rules=new tc_tmp/", "finished the interrupted commit"},
  {"rescue copy beside live", 'A', "tc/a.rules=old tc_rescue/a.rules=kept", kReady, "=",
   "R/etc/tc_rescue holds rules"},
  {"look: leftover staging is no concern of a load", 'L', "tc/a.rules=old tc_tmp/a.rules=new",
   kReady, "=", ""},
  {"look: empty live beside a copy", 'L', "tc/ tc_tmp/a.rules=new", ORVI_TC_DIR_PENDING, "=", ""},
  {"look: commit begun", 'L', "tc/a.rules=old tc_tmp/a.rules=new tc_tmp/.commit-pending=commit",
   ORVI_TC_DIR_PENDING, "=", ""},
  // The commit replaces rule files, never the live directory (it may be a
  // mount point), and leaves anything else alone.
  {"commit", 'c', "tc/a.rules=old tc/gone.rules=x tc/n=x tc_tmp/a.rules=new tc_tmp/b.rules=same"
   " tc_tmp/n=n", 0, "tc/a.rules=new tc/b.rules=same tc/n=x tc_tmp/a.rules=new tc_tmp/b.rules=same"
   " tc_tmp/n=n", ""},
  {"commit without live", 'c', "tc_tmp/a.rules=new", 0, "tc/a.rules=new tc_tmp/a.rules=new", ""},
  // The copy takes only rule files, and only into a staging copy without
  // rules or a commit, so that it never mixes with older rules.
  {"copy", 'p', "tc/a.rules=a tc/a.rules.tmp-Xy12Zq=torn tc_tmp/", 0,
   "tc/a.rules=a tc/a.rules.tmp-Xy12Zq=torn tc_tmp/a.rules=a", ""},
  {"copy over older rules", 'p', "tc/a.rules=a tc_tmp/old.rules=stale", -1, "=",
   "cannot copy rule files into R/etc/tc_tmp"},
  {"copy during a commit", 'p', "tc/a.rules=a tc_tmp/.commit-pending=commit", -1, "=",
   "cannot copy rule files into R/etc/tc_tmp"},
  {"copy without live", 'p', "tc_tmp/", -1, "=", "cannot copy R/etc/tc"},
  // The emptying keeps the directory, and refuses while a commit is unfinished.
  {"empty", 'e', "tc_tmp/old.rules=stale tc_tmp/sub/x=y", 0, "tc_tmp/", ""},
  {"empty during a commit", 'e', "tc_tmp/a.rules=new tc_tmp/.commit-pending=commit", -1, "=",
   "holds an unfinished commit"},
  {"empty without staging", 'e', "", 0, "", ""},
};
// clang-format on

TEST_F(Dirs, StatesAndCalls) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Reset();
    Make(T(c.before));
    ::testing::internal::CaptureStderr();
    const int result = !c.noWrites ? Call(c.op) : InChild([&] {
      signal(SIGXFSZ, SIG_IGN);
      const struct rlimit none = {0, 0};
      setrlimit(RLIMIT_FSIZE, &none);
      return Call(c.op);
    });
    EXPECT_EQ(result, c.noWrites ? c.result & 0xff : c.result);
    const std::string log =  // the store's log lines, the root shown as "R"
        std::regex_replace(::testing::internal::GetCapturedStderr(), std::regex(tmp_->Dir()), "R");
    EXPECT_EQ(Snapshot(), T(std::string(c.after) == "=" ? c.before : c.after));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), *c.log ? 1 : 0) << log;
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

TEST_F(Dirs, LockExcludesOtherHoldersOfTheSameProcess) {
  TcDirLock* reader = ORVIFwTcDirLock(0);
  TcDirLock* second = ORVIFwTcDirLock(0);  // shared with shared
  ASSERT_TRUE(reader != nullptr && second != nullptr);
  ORVIFwTcDirUnlock(second);
  std::atomic<bool> got{false};  // an exclusive request from another thread waits
  std::thread writer([&] {
    TcDirLock* w = ORVIFwTcDirLock(1);
    got = w != nullptr;
    ORVIFwTcDirUnlock(w);
  });
  usleep(100 * 1000);
  EXPECT_FALSE(got);
  ORVIFwTcDirUnlock(reader);
  writer.join();
  EXPECT_TRUE(got);
}

// Under a hardened service's umask of 0077 the lock file and the directories
// the store makes stay readable by all: a user who may read rules loads them.
TEST_F(Dirs, OtherUsersCanLoadWhateverTheUmask) {
  if (geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root to become another user";
  fs::remove_all(Path("/run"));
  fs::remove_all(Path("/etc/tc"));
  const mode_t old = umask(077);
  TcDirLock* lock = ORVIFwTcDirLock(1);
  const int created = Call('S');
  umask(old);
  ORVIFwTcDirUnlock(lock);
  ASSERT_NE(lock, nullptr);
  ASSERT_EQ(created, kReady);
  ASSERT_EQ(Save(kLive, "a", {storetest::Rule{}}), 0);
  ASSERT_EQ(chmod(tmp_->Dir().c_str(), 0755), 0);
  // 1 when the child cannot become nobody, 2 when it cannot load.
  EXPECT_EQ(InChild([] {
              if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                return 1;
              TcDirLock* reader = ORVIFwTcDirLock(0);
              TcRuleList* list = nullptr;
              const bool ok = reader != nullptr && Call('L') == kReady &&
                              ORVIFwTcRuleGetByAdapter(kLive, "a", &list) == 1;
              ORVIFwTcRulesFreeByAdapter(list);
              ORVIFwTcDirUnlock(reader);
              return ok ? 0 : 2;
            }),
            0);
}

// /etc/tc and /etc/tc_tmp as a hardened service sees them: bind mounts that
// cannot be renamed or removed, in a child's own mount namespace.
TEST_F(Dirs, MountPointsStayAndSavesGoOn) {
  if (geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root for a mount namespace";
  Make(T("tc/a.rules=old tc/b.rules=old tc_tmp/"));
  // 1 when mounting is impossible here, 2.. for the first failed step. Types
  // are named, not null, so that memcheck can follow the calls.
  const int status = InChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr))
      return 1;
    for (const char* d : {"/etc/tc", "/etc/tc_tmp"}) {
      if (mount(Path(d).c_str(), Path(d).c_str(), "none", MS_BIND, nullptr) != 0) return 1;
    }
    if (Call('p') != 0) return 2;
    if (Save(kStaging, "a", {storetest::Rule{}}) != 0) return 3;
    if (Call('c') != 0 || Call('e') != 0) return 4;
    // A leftover staging copy holding a mount point cannot be emptied: what
    // is not a rule file stays, and does not block the next save.
    tmp_->MkDir("etc/tc_tmp/sub");
    if (mount("tmpfs", Path("/etc/tc_tmp/sub").c_str(), "tmpfs", 0, "size=64k") != 0) return 5;
    Put("/etc/tc_tmp/b.rules", "unfinished");
    if (Call('S') != kReady) return 6;
    if (Call('p') != 0 || Call('c') != 0) return 7;
    return fs::is_directory(Path("/etc/tc_tmp/sub")) ? 0 : 8;
  });
  if (status == 1) GTEST_SKIP() << "SKIPPED: no mount namespace here";
  EXPECT_EQ(status, 0);
  EXPECT_NE(Get("/etc/tc/a.rules"), "old");
  EXPECT_EQ(Get("/etc/tc/b.rules"), "old");
}

}  // namespace
