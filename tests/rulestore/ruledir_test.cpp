// Directories as a whole: recovery of interrupted saves, the commit, the
// staging copy, the emptying and the lock.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "store_fixture.h"

namespace {

namespace fs = std::filesystem;

// Everything under etc/: files with their contents, directories as "dir/".
using Tree = std::map<std::string, std::string>;

const char kLive[] = "/etc/tc";
const char kStaging[] = "/etc/tc_tmp";
const char kMarker[] = "tc_tmp/.commit-pending";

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
      out[e.is_directory() ? rel + "/" : rel] = e.is_directory() ? "" : Get("/etc/" + rel);
    }
    return out;
  }
  ino_t Inode(const char* rel) {
    struct stat st;
    return stat(Path(rel).c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

struct RecoverCase {
  const char* name;
  int mode;
  Tree before;
  int result;
  Tree after;
  const char* log;  // a fragment of the one line, or "" for none
};

// clang-format off
const RecoverCase kRecoverCases[] = {
  {"nothing to do", ORVI_TC_RECOVER_ALL, {{"tc/a.rules", "old"}}, ORVI_TC_DIR_READY,
   {{"tc/", ""}, {"tc/a.rules", "old"}}, ""},
  {"fresh", ORVI_TC_RECOVER_ALL, {}, ORVI_TC_DIR_FRESH, {}, ""},
  {"fresh, for a save", ORVI_TC_RECOVER_SAVE, {}, ORVI_TC_DIR_READY, {{"tc/", ""}},
   "created R/etc/tc: no rules were stored yet"},
  {"unfinished save", ORVI_TC_RECOVER_ALL,
   {{"tc/a.rules", "old"}, {"tc_tmp/a.rules", "new"}, {"tc_tmp/b.rules.tmp-Xy12Zq", "new"}},
   ORVI_TC_DIR_READY, {{"tc/", ""}, {"tc/a.rules", "old"}, {"tc_tmp/", ""}},
   "emptied R/etc/tc_tmp, left by a save that did not finish"},
  {"empty staging", ORVI_TC_RECOVER_ALL, {{"tc/a.rules", "old"}, {"tc_tmp/", ""}},
   ORVI_TC_DIR_READY, {{"tc/", ""}, {"tc/a.rules", "old"}, {"tc_tmp/", ""}}, ""},
  {"live missing beside staging", ORVI_TC_RECOVER_ALL, {{"tc_tmp/a.rules", "new"}},
   ORVI_TC_DIR_READY, {{"tc/", ""}, {"tc/a.rules", "new"}, {"tc_tmp/", ""}},
   "R/etc/tc was missing; restored its rules from R/etc/tc_tmp"},
  {"live without rules beside staging", ORVI_TC_RECOVER_ALL,
   {{"tc/notes", "x"}, {"tc_tmp/a.rules", "new"}}, ORVI_TC_DIR_READY,
   {{"tc/", ""}, {"tc/a.rules", "new"}, {"tc/notes", "x"}, {"tc_tmp/", ""}},
   "R/etc/tc held no rule file; restored its rules from R/etc/tc_tmp"},
  {"live missing beside a rescue copy", ORVI_TC_RECOVER_ALL, {{"tc_rescue/a.rules", "kept"}},
   ORVI_TC_DIR_READY, {{"tc/", ""}, {"tc/a.rules", "kept"}, {"tc_tmp/", ""}},
   "R/etc/tc was missing; restored its rules from R/etc/tc_rescue"},
  {"empty live beside a rescue copy", ORVI_TC_RECOVER_SAVE,
   {{"tc/", ""}, {"tc_rescue/a.rules", "kept"}}, ORVI_TC_DIR_READY,
   {{"tc/", ""}, {"tc/a.rules", "kept"}, {"tc_tmp/", ""}},
   "R/etc/tc held no rule file; restored its rules from R/etc/tc_rescue"},
  {"staging is newer than a rescue copy", ORVI_TC_RECOVER_ALL,
   {{"tc_tmp/a.rules", "new"}, {"tc_rescue/a.rules", "kept"}}, ORVI_TC_DIR_READY,
   {{"tc/", ""}, {"tc/a.rules", "new"}, {"tc_rescue/", ""}, {"tc_rescue/a.rules", "kept"},
    {"tc_tmp/", ""}},
   "restored its rules from R/etc/tc_tmp"},
  {"commit half done", ORVI_TC_RECOVER_ALL,
   {{"tc/a.rules", "new"}, {"tc/b.rules", "old"}, {"tc/c.rules", "old"},
    {"tc/a.rules.commit-Ab3dE9", "new"}, {"tc_tmp/a.rules", "new"}, {"tc_tmp/b.rules", "new"},
    {kMarker, "commit\n"}},
   ORVI_TC_DIR_READY, {{"tc/", ""}, {"tc/a.rules", "new"}, {"tc/b.rules", "new"}, {"tc_tmp/", ""}},
   "finished the interrupted commit of R/etc/tc_tmp into R/etc/tc"},
  // Adapters may be named like temporaries: only what is not a rule file is one.
  {"rule files named like temporaries", ORVI_TC_RECOVER_ALL,
   {{"tc/x.commit-.rules", "old"}, {"tc/x.rules.commit-Ab3dE9", "new"},
    {"tc_tmp/x.commit-.rules", "new"}, {"tc_tmp/x.tmp-.rules", "new"}, {kMarker, "commit\n"}},
   ORVI_TC_DIR_READY,
   {{"tc/", ""}, {"tc/x.commit-.rules", "new"}, {"tc/x.tmp-.rules", "new"}, {"tc_tmp/", ""}},
   "finished the interrupted commit"},
  {"commit begun with live missing", ORVI_TC_RECOVER_ALL,
   {{"tc_tmp/a.rules", "new"}, {kMarker, "commit\n"}}, ORVI_TC_DIR_READY,
   {{"tc/", ""}, {"tc/a.rules", "new"}, {"tc_tmp/", ""}}, "finished the interrupted commit"},
  {"rescue copy beside live", ORVI_TC_RECOVER_ALL,
   {{"tc/a.rules", "old"}, {"tc_rescue/a.rules", "kept"}}, ORVI_TC_DIR_READY,
   {{"tc/", ""}, {"tc/a.rules", "old"}, {"tc_rescue/", ""}, {"tc_rescue/a.rules", "kept"}},
   "R/etc/tc_rescue holds rules kept by an older version after a failed save; left alone"},
  {"look: leftover staging is no concern of a load", ORVI_TC_RECOVER_LOOK,
   {{"tc/a.rules", "old"}, {"tc_tmp/a.rules", "new"}}, ORVI_TC_DIR_READY,
   {{"tc/", ""}, {"tc/a.rules", "old"}, {"tc_tmp/", ""}, {"tc_tmp/a.rules", "new"}}, ""},
  {"look: empty live beside a copy", ORVI_TC_RECOVER_LOOK,
   {{"tc/", ""}, {"tc_tmp/a.rules", "new"}}, ORVI_TC_DIR_PENDING,
   {{"tc/", ""}, {"tc_tmp/", ""}, {"tc_tmp/a.rules", "new"}}, ""},
  {"look: commit begun", ORVI_TC_RECOVER_LOOK,
   {{"tc/a.rules", "old"}, {"tc_tmp/a.rules", "new"}, {kMarker, "commit\n"}}, ORVI_TC_DIR_PENDING,
   {{"tc/", ""}, {"tc/a.rules", "old"}, {"tc_tmp/", ""}, {"tc_tmp/a.rules", "new"},
    {kMarker, "commit\n"}}, ""},
  {"look: fresh", ORVI_TC_RECOVER_LOOK, {{"tc_tmp/", ""}}, ORVI_TC_DIR_FRESH, {{"tc_tmp/", ""}}, ""},
};
// clang-format on

TEST_F(Dirs, RecoveryStates) {
  for (const RecoverCase& c : kRecoverCases) {
    SCOPED_TRACE(c.name);
    Reset();
    Make(c.before);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ORVIFwTcDirRecover(kLive, kStaging, c.mode), c.result);
    const std::string log =  // the store's log lines, the root shown as "R"
        std::regex_replace(::testing::internal::GetCapturedStderr(), std::regex(root_), "R");
    EXPECT_EQ(Snapshot(), c.after);
    if (*c.log == '\0') {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
  }
}

// The commit changes the live directory's rule files, never the directory
// itself (it may be a mount point), and leaves anything else in it alone.
TEST_F(Dirs, CommitReplacesRuleFilesInPlace) {
  struct Case {
    const char* name;
    Tree before;
  } cases[] = {
      {"live there", {{"tc/a.rules", "old"}, {"tc/b.rules", "same"}, {"tc/gone.rules", "x"}}},
      {"live missing", {}},
  };
  const Tree staged = {
      {"tc_tmp/a.rules", "new"}, {"tc_tmp/b.rules", "same"}, {"tc_tmp/notes", "n"}};
  Tree after = {{"tc/", ""}, {"tc/a.rules", "new"}, {"tc/b.rules", "same"}};
  after.insert(staged.begin(), staged.end());
  after["tc_tmp/"] = "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Make(c.before);
    Make(staged);
    const ino_t liveBefore = Inode("/etc/tc");
    EXPECT_EQ(ORVIFwTcDirCommit(kStaging, kLive), 0);
    EXPECT_EQ(Snapshot(), after);
    if (liveBefore != 0) {
      EXPECT_EQ(Inode("/etc/tc"), liveBefore);
    }
  }
}

// A recovery that cannot finish a commit keeps its journal, however far it
// got, and a later one finishes it. (Here every file write fails: the file
// size limit is 0.)
TEST_F(Dirs, FailedRecoveryKeepsTheJournal) {
  const Tree before = {{"tc/a.rules", "new"},
                       {"tc/b.rules", "old"},
                       {"tc_tmp/a.rules", "new"},
                       {"tc_tmp/b.rules", "new"},
                       {kMarker, "commit\n"}};
  Make(before);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_FSIZE, &none);
    _exit(ORVIFwTcDirRecover(kLive, kStaging, ORVI_TC_RECOVER_ALL) == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Tree withDirs = before;
  withDirs.insert({{"tc/", ""}, {"tc_tmp/", ""}});
  EXPECT_EQ(Snapshot(), withDirs);
  EXPECT_EQ(ORVIFwTcDirRecover(kLive, kStaging, ORVI_TC_RECOVER_ALL), ORVI_TC_DIR_READY);
  EXPECT_EQ(Snapshot(),
            (Tree{{"tc/", ""}, {"tc/a.rules", "new"}, {"tc/b.rules", "new"}, {"tc_tmp/", ""}}));
}

TEST_F(Dirs, CopyTakesOnlyRuleFilesIntoAnEmptyDestination) {
  Make({{"tc/a.rules", "a"},
        {"tc/b.rules", "b"},
        {"tc/a.rules.tmp-Xy12Zq", "unfinished"},
        {"tc_tmp/old.rules", "stale"}});
  const Tree before = Snapshot();
  EXPECT_EQ(ORVIFwTcDirCopy(kLive, kStaging), -1);  // never mixed with older rules
  EXPECT_EQ(Snapshot(), before);
  ASSERT_EQ(ORVIFwTcDirEmpty(kStaging), 0);
  ASSERT_EQ(ORVIFwTcDirCopy(kLive, kStaging), 0);
  Tree expected = before;
  expected.erase("tc_tmp/old.rules");
  expected.insert({{"tc_tmp/a.rules", "a"}, {"tc_tmp/b.rules", "b"}});
  EXPECT_EQ(Snapshot(), expected);
  // The copy is the store's way to write: a rule file written into the copy
  // never reaches the source.
  ASSERT_EQ(Save(kStaging, "a", {storetest::Enabled(1, 2)}), 0);
  EXPECT_EQ(Get("/etc/tc/a.rules"), "a");
  EXPECT_EQ(ORVIFwTcDirCopy("/etc/none", kStaging), -1);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_IO);
}

TEST_F(Dirs, EmptyingKeepsTheDirectoryAndAnUnfinishedCommit) {
  Make({{"tc_tmp/a.rules", "new"}, {"tc_tmp/sub/x", "y"}});
  EXPECT_EQ(ORVIFwTcDirEmpty("/etc/nothing"), 0);
  Make({{kMarker, "commit\n"}});
  EXPECT_EQ(ORVIFwTcDirEmpty(kStaging), -1);
  EXPECT_EQ(Snapshot().count(kMarker), 1u);
  fs::remove(Path(std::string("/etc/") + kMarker));
  EXPECT_EQ(ORVIFwTcDirEmpty(kStaging), 0);
  EXPECT_EQ(Snapshot(), (Tree{{"tc_tmp/", ""}}));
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
  const int created = ORVIFwTcDirRecover(kLive, kStaging, ORVI_TC_RECOVER_SAVE);
  umask(old);
  ORVIFwTcDirUnlock(lock);
  ASSERT_NE(lock, nullptr);
  ASSERT_EQ(created, ORVI_TC_DIR_READY);
  ASSERT_EQ(Save(kLive, "a", {storetest::Enabled(1, 2)}), 0);
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: 1 when it cannot become nobody, 2.. for the first failed step.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
    TcDirLock* reader = ORVIFwTcDirLock(0);
    if (reader == nullptr) _exit(2);
    if (ORVIFwTcDirRecover(kLive, kStaging, ORVI_TC_RECOVER_LOOK) != ORVI_TC_DIR_READY) _exit(3);
    TcRuleList* list = nullptr;
    const int count = ORVIFwTcRuleGetByAdapter(kLive, "a", &list);
    ORVIFwTcRulesFreeByAdapter(list);
    ORVIFwTcDirUnlock(reader);
    _exit(count == 1 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Mount points, as a hardened service sees /etc/tc and /etc/tc_tmp: bind
// mounts that cannot be renamed or removed. Run in a child process with a
// mount namespace of its own, so that nothing stays mounted.
TEST_F(Dirs, MountPointsStayAndSavesGoOn) {
  if (geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root for a mount namespace";
  Make({{"tc/a.rules", "old"}, {"tc/b.rules", "old"}, {"tc_tmp/", ""}});
  const ino_t liveBefore = Inode("/etc/tc");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: 1 when mounting is impossible here, 2..n for the first failed
    // step. Types are named, not null, so that memcheck can follow the calls.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr)) {
      _exit(1);
    }
    for (const char* d : {"/etc/tc", "/etc/tc_tmp"}) {
      if (mount(Path(d).c_str(), Path(d).c_str(), "none", MS_BIND, nullptr) != 0) _exit(1);
    }
    if (ORVIFwTcDirCopy(kLive, kStaging) != 0) _exit(2);
    if (Save(kStaging, "a", {storetest::Enabled(1, 2)}) != 0) _exit(3);
    if (ORVIFwTcDirCommit(kStaging, kLive) != 0 || ORVIFwTcDirEmpty(kStaging) != 0) _exit(4);
    // A leftover staging copy holding a mount point cannot be emptied: what
    // is not a rule file stays, and does not block the next save.
    fs::create_directories(Path("/etc/tc_tmp/sub"));
    if (mount("tmpfs", Path("/etc/tc_tmp/sub").c_str(), "tmpfs", 0, "size=64k") != 0) _exit(5);
    Put("/etc/tc_tmp/b.rules", "unfinished");
    if (ORVIFwTcDirRecover(kLive, kStaging, ORVI_TC_RECOVER_SAVE) != ORVI_TC_DIR_READY) _exit(6);
    if (ORVIFwTcDirCopy(kLive, kStaging) != 0) _exit(7);
    if (ORVIFwTcDirCommit(kStaging, kLive) != 0) _exit(8);
    _exit(fs::is_directory(Path("/etc/tc_tmp/sub")) ? 0 : 9);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 1) GTEST_SKIP() << "SKIPPED: no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Inode("/etc/tc"), liveBefore);
  EXPECT_NE(Get("/etc/tc/a.rules"), "old");
  EXPECT_EQ(Get("/etc/tc/b.rules"), "old");
}

}  // namespace
