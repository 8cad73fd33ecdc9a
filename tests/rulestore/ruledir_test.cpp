// Directories as a whole: recovery of interrupted saves, the commit, the
// staging copy, the emptying and the lock.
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
  void SetUp() override {
    StoreRoot::SetUp();
    fs::remove_all(Path("/etc/tc"));
  }
  void Make(const Tree& tree) {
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
  ino_t Inode(const char* rel) {
    struct stat st;
    return stat(Path(rel).c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

const int kAll = ORVI_TC_RECOVER_ALL, kSave = ORVI_TC_RECOVER_SAVE, kLook = ORVI_TC_RECOVER_LOOK;
const int kReady = ORVI_TC_DIR_READY;

// clang-format off
const struct {
  const char* name;
  int mode;
  const char* before;
  int result;
  const char* after;
  const char* log;  // a fragment of the one line, or "" for none
} kRecoverCases[] = {
  {"nothing to do", kAll, "tc/a.rules=old", kReady, "tc/a.rules=old", ""},
  {"fresh", kAll, "", ORVI_TC_DIR_FRESH, "", ""},
  {"fresh, for a save", kSave, "", kReady, "tc/", "created R/etc/tc"},
  {"unfinished save", kAll, "tc/a.rules=old tc_tmp/a.rules=new tc_tmp/b.rules.tmp-Xy12Zq=new",
   kReady, "tc/a.rules=old tc_tmp/", "emptied R/etc/tc_tmp"},
  {"live missing beside staging", kAll, "tc_tmp/a.rules=new", kReady, "tc/a.rules=new tc_tmp/",
   "was missing; restored its rules from R/etc/tc_tmp"},
  {"live without rules beside staging", kAll, "tc/notes=x tc_tmp/a.rules=new", kReady,
   "tc/a.rules=new tc/notes=x tc_tmp/", "held no rule file; restored its rules from R/etc/tc_tmp"},
  {"empty live beside a rescue copy", kSave, "tc/ tc_rescue/a.rules=kept", kReady,
   "tc/a.rules=kept tc_tmp/", "held no rule file; restored its rules from R/etc/tc_rescue"},
  {"staging is newer than a rescue copy", kAll, "tc_tmp/a.rules=new tc_rescue/a.rules=kept", kReady,
   "tc/a.rules=new tc_rescue/a.rules=kept tc_tmp/", "restored its rules from R/etc/tc_tmp"},
  {"commit half done", kAll,
   "tc/a.rules=new tc/b.rules=old tc/c.rules=old tc/a.rules.commit-Ab3dE9=new"
   " tc_tmp/a.rules=new tc_tmp/b.rules=new tc_tmp/.commit-pending=commit", kReady,
   "tc/a.rules=new tc/b.rules=new tc_tmp/", "finished the interrupted commit of R/etc/tc_tmp"},
  // Adapters may be named like temporaries: only what is not a rule file is one.
  {"rule files named like temporaries", kAll, "tc/x.commit-.rules=old tc/x.rules.commit-Ab3dE9=new"
   " tc_tmp/x.commit-.rules=new tc_tmp/x.tmp-.rules=new tc_tmp/.commit-pending=commit", kReady,
   "tc/x.commit-.rules=new tc/x.tmp-.rules=new tc_tmp/", "finished the interrupted commit"},
  {"rescue copy beside live", kAll, "tc/a.rules=old tc_rescue/a.rules=kept", kReady,
   "tc/a.rules=old tc_rescue/a.rules=kept", "R/etc/tc_rescue holds rules"},
  {"look: leftover staging is no concern of a load", kLook, "tc/a.rules=old tc_tmp/a.rules=new",
   kReady, "tc/a.rules=old tc_tmp/a.rules=new", ""},
  {"look: empty live beside a copy", kLook, "tc/ tc_tmp/a.rules=new", ORVI_TC_DIR_PENDING,
   "tc/ tc_tmp/a.rules=new", ""},
  {"look: commit begun", kLook, "tc/a.rules=old tc_tmp/a.rules=new tc_tmp/.commit-pending=commit",
   ORVI_TC_DIR_PENDING, "tc/a.rules=old tc_tmp/a.rules=new tc_tmp/.commit-pending=commit", ""},
};
// clang-format on

TEST_F(Dirs, RecoveryStates) {
  for (const auto& c : kRecoverCases) {
    SCOPED_TRACE(c.name);
    Reset();
    Make(T(c.before));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ORVIFwTcDirRecover(kLive, kStaging, c.mode), c.result);
    const std::string log =  // the store's log lines, the root shown as "R"
        std::regex_replace(::testing::internal::GetCapturedStderr(), std::regex(root_), "R");
    EXPECT_EQ(Snapshot(), T(c.after));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), *c.log ? 1 : 0) << log;
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

// The commit changes the live directory's rule files, never the directory
// itself (it may be a mount point), and leaves anything else in it alone.
TEST_F(Dirs, CommitReplacesRuleFilesInPlace) {
  for (const char* live : {"tc/a.rules=old tc/gone.rules=x", ""}) {
    Reset();
    Make(T(live));
    Make(T("tc_tmp/a.rules=new tc_tmp/b.rules=same tc_tmp/n=n"));
    const ino_t liveBefore = Inode("/etc/tc");
    EXPECT_EQ(ORVIFwTcDirCommit(kStaging, kLive), 0);
    EXPECT_EQ(Snapshot(), T("tc/a.rules=new tc/b.rules=same tc_tmp/a.rules=new tc_tmp/b.rules=same"
                            " tc_tmp/n=n"))
        << live;
    EXPECT_TRUE(liveBefore == 0 || Inode("/etc/tc") == liveBefore) << live;
  }
}

// A recovery that cannot finish a commit keeps its journal, however far it
// got, and a later one finishes it. (Here every file write fails: the file
// size limit is 0.)
TEST_F(Dirs, FailedRecoveryKeepsTheJournal) {
  Make(
      T("tc/a.rules=new tc/b.rules=old tc_tmp/a.rules=new tc_tmp/b.rules=new"
        " tc_tmp/.commit-pending=commit"));
  const Tree before = Snapshot();
  EXPECT_EQ(InChild([] {
              signal(SIGXFSZ, SIG_IGN);
              struct rlimit none = {0, 0};
              setrlimit(RLIMIT_FSIZE, &none);
              return ORVIFwTcDirRecover(kLive, kStaging, kAll);
            }),
            255);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(ORVIFwTcDirRecover(kLive, kStaging, kAll), kReady);
  EXPECT_EQ(Snapshot(), T("tc/a.rules=new tc/b.rules=new tc_tmp/"));
}

// The copy takes only rule files, and only into an empty destination, so
// that it never mixes with older rules; the emptying keeps the directory and
// refuses while a commit is unfinished.
TEST_F(Dirs, CopyAndEmptyStaging) {
  Make(
      T("tc/a.rules=a tc/a.rules.tmp-Xy12Zq=torn tc_tmp/old.rules=stale tc_tmp/sub/x=y"
        " tc_tmp/.commit-pending=commit"));
  const Tree before = Snapshot();
  EXPECT_EQ(ORVIFwTcDirCopy(kLive, kStaging), -1);
  EXPECT_EQ(ORVIFwTcDirEmpty(kStaging), -1);
  EXPECT_EQ(Snapshot(), before);
  fs::remove(Path("/etc/tc_tmp/.commit-pending"));
  ASSERT_EQ(ORVIFwTcDirEmpty(kStaging), 0);
  EXPECT_EQ(ORVIFwTcDirEmpty("/etc/nothing"), 0);
  ASSERT_EQ(ORVIFwTcDirCopy(kLive, kStaging), 0);
  EXPECT_EQ(Snapshot(), T("tc/a.rules=a tc/a.rules.tmp-Xy12Zq=torn tc_tmp/a.rules=a"));
  // A rule file written into the copy never reaches the source.
  ASSERT_EQ(Save(kStaging, "a", {storetest::Rule{}}), 0);
  EXPECT_EQ(Get("/etc/tc/a.rules"), "a");
  EXPECT_EQ(ORVIFwTcDirCopy("/etc/none", kStaging), -1);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_IO);
}

TEST_F(Dirs, LockExcludesOtherHoldersOfTheSameProcess) {
  TcDirLock* reader = ORVIFwTcDirLock(0);
  ASSERT_NE(reader, nullptr);
  TcDirLock* second = ORVIFwTcDirLock(0);  // shared with shared
  ASSERT_NE(second, nullptr);
  ORVIFwTcDirUnlock(second);
  // An exclusive request from another thread must wait for the reader.
  std::atomic<bool> got{false};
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

// Under a umask of 0077 (a hardened service's) the lock file and the
// directories the store makes stay readable by all, so that a user who may
// read the rules can load them.
TEST_F(Dirs, OtherUsersCanLoadWhateverTheUmask) {
  if (geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root to become another user";
  fs::remove_all(Path("/run"));
  const mode_t old = umask(077);
  TcDirLock* lock = ORVIFwTcDirLock(1);
  const int created = ORVIFwTcDirRecover(kLive, kStaging, kSave);
  umask(old);
  ORVIFwTcDirUnlock(lock);
  ASSERT_NE(lock, nullptr);
  ASSERT_EQ(created, kReady);
  ASSERT_EQ(Save(kLive, "a", {storetest::Rule{}}), 0);
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  // 1 when the child cannot become nobody, 2.. for the first failed step.
  EXPECT_EQ(InChild([] {
              if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                return 1;
              TcDirLock* reader = ORVIFwTcDirLock(0);
              if (reader == nullptr) return 2;
              if (ORVIFwTcDirRecover(kLive, kStaging, kLook) != kReady) return 3;
              TcRuleList* list = nullptr;
              const int count = ORVIFwTcRuleGetByAdapter(kLive, "a", &list);
              ORVIFwTcRulesFreeByAdapter(list);
              ORVIFwTcDirUnlock(reader);
              return count == 1 ? 0 : 4;
            }),
            0);
}

// Mount points, as a hardened service sees /etc/tc and /etc/tc_tmp: bind
// mounts that cannot be renamed or removed. Run in a child process with a
// mount namespace of its own, so that nothing stays mounted.
TEST_F(Dirs, MountPointsStayAndSavesGoOn) {
  if (geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root for a mount namespace";
  Make(T("tc/a.rules=old tc/b.rules=old tc_tmp/"));
  const ino_t liveBefore = Inode("/etc/tc");
  // 1 when mounting is impossible here, 2.. for the first failed step. Types
  // are named, not null, so that memcheck can follow the calls.
  const int status = InChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr))
      return 1;
    for (const char* d : {"/etc/tc", "/etc/tc_tmp"}) {
      if (mount(Path(d).c_str(), Path(d).c_str(), "none", MS_BIND, nullptr) != 0) return 1;
    }
    if (ORVIFwTcDirCopy(kLive, kStaging) != 0) return 2;
    if (Save(kStaging, "a", {storetest::Rule{}}) != 0) return 3;
    if (ORVIFwTcDirCommit(kStaging, kLive) != 0 || ORVIFwTcDirEmpty(kStaging) != 0) return 4;
    // A leftover staging copy holding a mount point cannot be emptied: what
    // is not a rule file stays, and does not block the next save.
    tmp_->MkDir("etc/tc_tmp/sub");
    if (mount("tmpfs", Path("/etc/tc_tmp/sub").c_str(), "tmpfs", 0, "size=64k") != 0) return 5;
    Put("/etc/tc_tmp/b.rules", "unfinished");
    if (ORVIFwTcDirRecover(kLive, kStaging, kSave) != kReady) return 6;
    if (ORVIFwTcDirCopy(kLive, kStaging) != 0 || ORVIFwTcDirCommit(kStaging, kLive) != 0) return 7;
    return fs::is_directory(Path("/etc/tc_tmp/sub")) ? 0 : 8;
  });
  if (status == 1) GTEST_SKIP() << "SKIPPED: no mount namespace here";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Inode("/etc/tc"), liveBefore);
  EXPECT_NE(Get("/etc/tc/a.rules"), "old");
  EXPECT_EQ(Get("/etc/tc/b.rules"), "old");
}

}  // namespace
