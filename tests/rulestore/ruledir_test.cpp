// Directories as a whole: recovery of interrupted saves, the commit in both
// of its forms, the staging copy and the removal.
#include <sched.h>
#include <sys/mount.h>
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
      if (e.first.back() == '/') {
        fs::create_directories(Path("/etc/" + e.first));
      } else {
        Put("/etc/" + e.first, e.second);
      }
    }
  }
  Tree Snapshot() {
    Tree out;
    const fs::path etc = Path("/etc");
    for (auto it = fs::recursive_directory_iterator(etc); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string rel = fs::relative(it->path(), etc).string();
      if (rel == "orviinfo.conf") continue;
      if (it->is_directory()) {
        out[rel + "/"] = "";
      } else {
        out[rel] = Get("/etc/" + rel);
      }
    }
    return out;
  }
  // The store's log lines of one call, the root shown as "R".
  template <typename F>
  std::string Logged(F call) {
    ::testing::internal::CaptureStderr();
    call();
    std::string text = ::testing::internal::GetCapturedStderr();
    return std::regex_replace(text, std::regex(root_), "R");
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
  {"unfinished save", ORVI_TC_RECOVER_ALL, {{"tc/a.rules", "old"}, {"tc_tmp/a.rules", "new"}},
   ORVI_TC_DIR_READY, {{"tc/", ""}, {"tc/a.rules", "old"}},
   "removed R/etc/tc_tmp, left by a save that did not finish"},
  {"empty staging", ORVI_TC_RECOVER_ALL, {{"tc/a.rules", "old"}, {"tc_tmp/", ""}},
   ORVI_TC_DIR_READY, {{"tc/", ""}, {"tc/a.rules", "old"}}, ""},
  {"live missing beside staging", ORVI_TC_RECOVER_ALL, {{"tc_tmp/a.rules", "new"}},
   ORVI_TC_DIR_READY, {{"tc/", ""}, {"tc/a.rules", "new"}},
   "R/etc/tc was missing; restored it from R/etc/tc_tmp"},
  {"live missing beside a rescue copy", ORVI_TC_RECOVER_ALL, {{"tc_rescue/a.rules", "kept"}},
   ORVI_TC_DIR_READY, {{"tc/", ""}, {"tc/a.rules", "kept"}},
   "R/etc/tc was missing; restored it from R/etc/tc_rescue"},
  {"staging is newer than a rescue copy", ORVI_TC_RECOVER_ALL,
   {{"tc_tmp/a.rules", "new"}, {"tc_rescue/a.rules", "kept"}}, ORVI_TC_DIR_READY,
   {{"tc/", ""}, {"tc/a.rules", "new"}, {"tc_rescue/", ""}, {"tc_rescue/a.rules", "kept"}},
   "restored it from R/etc/tc_tmp"},
  {"commit half done", ORVI_TC_RECOVER_ALL,
   {{"tc/a.rules", "new"}, {"tc/b.rules", "old"}, {"tc/c.rules", "old"},
    {"tc/a.rules.commit-Ab3dE9", "new"}, {"tc_tmp/a.rules", "new"}, {"tc_tmp/b.rules", "new"},
    {kMarker, "commit\n"}},
   ORVI_TC_DIR_READY, {{"tc/", ""}, {"tc/a.rules", "new"}, {"tc/b.rules", "new"}},
   "finished the interrupted commit of R/etc/tc_tmp into R/etc/tc"},
  {"commit begun with live missing", ORVI_TC_RECOVER_ALL,
   {{"tc_tmp/a.rules", "new"}, {kMarker, "commit\n"}}, ORVI_TC_DIR_READY,
   {{"tc/", ""}, {"tc/a.rules", "new"}}, "finished the interrupted commit"},
  {"rescue copy beside live", ORVI_TC_RECOVER_ALL,
   {{"tc/a.rules", "old"}, {"tc_rescue/a.rules", "kept"}}, ORVI_TC_DIR_READY,
   {{"tc/", ""}, {"tc/a.rules", "old"}, {"tc_rescue/", ""}, {"tc_rescue/a.rules", "kept"}},
   "R/etc/tc_rescue holds rules kept by an older version after a failed save; left alone"},
  {"look: leftover staging is no concern of a load", ORVI_TC_RECOVER_LOOK,
   {{"tc/a.rules", "old"}, {"tc_tmp/a.rules", "new"}}, ORVI_TC_DIR_READY,
   {{"tc/", ""}, {"tc/a.rules", "old"}, {"tc_tmp/", ""}, {"tc_tmp/a.rules", "new"}}, ""},
  {"look: live missing beside a copy", ORVI_TC_RECOVER_LOOK, {{"tc_rescue/a.rules", "kept"}},
   ORVI_TC_DIR_PENDING, {{"tc_rescue/", ""}, {"tc_rescue/a.rules", "kept"}}, ""},
  {"look: commit begun", ORVI_TC_RECOVER_LOOK,
   {{"tc/a.rules", "old"}, {"tc_tmp/a.rules", "new"}, {kMarker, "commit\n"}}, ORVI_TC_DIR_PENDING,
   {{"tc/", ""}, {"tc/a.rules", "old"}, {"tc_tmp/", ""}, {"tc_tmp/a.rules", "new"},
    {kMarker, "commit\n"}}, ""},
  {"look: fresh", ORVI_TC_RECOVER_LOOK, {}, ORVI_TC_DIR_FRESH, {}, ""},
};
// clang-format on

TEST_F(Dirs, RecoveryStates) {
  for (const RecoverCase& c : kRecoverCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    fs::remove_all(Path("/etc/tc"));
    Make(c.before);
    int result = -9;
    const std::string log = Logged([&] { result = ORVIFwTcDirRecover(kLive, kStaging, c.mode); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Snapshot(), c.after);
    if (*c.log == '\0') {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
  }
}

// Both forms of the commit give the same live directory; only the file by
// file one keeps the live directory itself (the form bind mounts need).
TEST_F(Dirs, CommitInBothForms) {
  struct Case {
    const char* name;
    bool files;
    Tree before;
  } cases[] = {
      {"exchange", false, {{"tc/a.rules", "old"}, {"tc/b.rules", "same"}, {"tc/gone.rules", "x"}}},
      {"file by file",
       true,
       {{"tc/a.rules", "old"}, {"tc/b.rules", "same"}, {"tc/gone.rules", "x"}}},
      {"file by file, live missing", true, {}},
  };
  const Tree staged = {{"tc_tmp/a.rules", "new"}, {"tc_tmp/b.rules", "same"}};
  const Tree after = {{"tc/", ""}, {"tc/a.rules", "new"}, {"tc/b.rules", "same"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Make(c.before);
    Make(staged);
    const ino_t liveBefore = Inode("/etc/tc");
    if (c.files) setenv("ORVI_TC_COMMIT", "files", 1);
    EXPECT_EQ(ORVIFwTcDirCommit(kStaging, kLive), 0);
    unsetenv("ORVI_TC_COMMIT");
    EXPECT_EQ(Snapshot(), after);
    if (liveBefore != 0) {
      EXPECT_EQ(Inode("/etc/tc") == liveBefore, c.files);
    }
  }
}

TEST_F(Dirs, CopyReplacesTheDestinationWithoutNesting) {
  Make({{"tc/a.rules", "a"},
        {"tc/b.rules", "b"},
        {"tc/a.rules.tmp-Xy12Zq", "unfinished"},
        {"tc_tmp/old.rules", "stale"},
        {"tc_tmp/tc/a.rules", "nested"}});
  ASSERT_EQ(ORVIFwTcDirCopy(kLive, kStaging), 0);
  Tree expected = Snapshot();
  for (const auto& e : Snapshot()) {
    if (e.first.rfind("tc_tmp/", 0) == 0) expected.erase(e.first);
  }
  expected.insert({{"tc_tmp/", ""}, {"tc_tmp/a.rules", "a"}, {"tc_tmp/b.rules", "b"}});
  EXPECT_EQ(Snapshot(), expected);
  // The copy is the store's way to write: a rule file written into the copy
  // never reaches the source.
  ASSERT_EQ(Save(kStaging, "a", {storetest::Enabled(1, 2)}), 0);
  EXPECT_EQ(Get("/etc/tc/a.rules"), "a");
  EXPECT_EQ(ORVIFwTcDirCopy("/etc/none", kStaging), -1);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_IO);
}

TEST_F(Dirs, RemovalKeepsAnUnfinishedCommit) {
  Make({{"tc_tmp/a.rules", "new"}, {"tc_tmp/sub/x", "y"}});
  EXPECT_EQ(ORVIFwTcDirRemove("/etc/nothing"), 0);
  Make({{kMarker, "commit\n"}});
  EXPECT_EQ(ORVIFwTcDirRemove(kStaging), -1);
  EXPECT_EQ(Snapshot().count(kMarker), 1u);
  fs::remove(Path(std::string("/etc/") + kMarker));
  EXPECT_EQ(ORVIFwTcDirRemove(kStaging), 0);
  EXPECT_EQ(Snapshot(), Tree());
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

// Mount points, as a hardened service sees /etc/tc and /etc/tc_tmp: bind
// mounts that cannot be renamed or removed. Run in a child process with a
// mount namespace of its own, so that nothing stays mounted.
TEST_F(Dirs, MountPointsAreEmptiedNotRemoved) {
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
    if (ORVIFwTcDirCommit(kStaging, kLive) != 0) _exit(4);  // exchange refused: file by file
    if (!fs::is_directory(Path("/etc/tc_tmp")) || !fs::is_empty(Path("/etc/tc_tmp"))) _exit(5);
    // A leftover staging copy holding a mount point cannot be emptied: it
    // is moved aside, so that it does not block every later save.
    if (umount2(Path("/etc/tc_tmp").c_str(), 0) != 0) _exit(6);
    fs::create_directories(Path("/etc/tc_tmp/sub"));
    if (mount("tmpfs", Path("/etc/tc_tmp/sub").c_str(), "tmpfs", 0, "size=64k") != 0) _exit(7);
    Put("/etc/tc_tmp/a.rules", "unfinished");
    if (ORVIFwTcDirRecover(kLive, kStaging, ORVI_TC_RECOVER_ALL) != ORVI_TC_DIR_READY) _exit(8);
    if (fs::exists(Path("/etc/tc_tmp"))) _exit(9);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 1) GTEST_SKIP() << "SKIPPED: no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Inode("/etc/tc"), liveBefore);
  EXPECT_NE(Get("/etc/tc/a.rules"), "old");
  EXPECT_EQ(Get("/etc/tc/b.rules"), "old");
  int aside = 0;
  for (const auto& e : fs::directory_iterator(Path("/etc"))) {
    aside += e.path().filename().string().rfind("tc_tmp.stale-", 0) == 0;
  }
  EXPECT_EQ(aside, 1);
}

}  // namespace
