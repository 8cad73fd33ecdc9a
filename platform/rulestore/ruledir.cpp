// Configuration directories as a whole: the lock shared by the saves and
// loads of every process, the staging copy, the commit that puts the staged
// rule files in the live directory, and the recovery of a save that was
// interrupted.
//
// The live and the staging directory are never renamed or removed once they
// exist: only the files in them change. A hardened service sees both as bind
// mounts, and renaming or removing a directory that is a mount point in
// another mount namespace silently detaches that mount there. Only rule files
// ("<adapter>.rules") are copied and committed; nothing else in the two
// directories is touched, apart from the store's own temporaries.
//
// Commit, under a journal:
//   1. a marker file inside the staging directory, synced, says that the
//      staging copy is complete and the commit has begun; nothing of the live
//      directory has changed yet (it is created now when missing);
//   2. every staged rule file that differs is written beside its live name as
//      a synced temporary file "<name>.commit-XXXXXX";
//   3. the temporaries are renamed over the live names, live rule files that
//      the staging copy lacks are removed, the live directory is synced;
//   4. the marker goes.
// A failure before 3 removes the temporaries and the marker: the live
// directory is as it was. Recovery redoes 1-4 whenever it finds the marker,
// which stays until the commit is whole, so a commit that began always ends,
// whatever is killed when.
//
// Recovery, under the exclusive lock:
//   marker in staging               -> finish the commit
//   live missing or without a rule file, beside a copy that has rule files
//                                   -> commit the copy: staging, else the
//                                      rescue copy of older versions
//   live missing, no copy           -> fresh (a save creates it)
//   otherwise                       -> empty a leftover staging directory
// A rescue copy is left alone beside live rules, with one log line per
// process; it is removed only once its rules are live.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "olibc.h"
#include "orvi_fw_tc.h"
#include "orvi_root.h"
#include "rulestore_internal.h"

struct TcDirLock {
  int fd;
};

namespace {

using orvi::FdCloser;
using orvi::IsDir;
using rulestore::IsRuleFileName;
using rulestore::Unexpected;

constexpr char kLockDir[] = "/run/tc";
constexpr char kLockFile[] = "/run/tc/rules.lock";
// How long a save or load waits for the lock: a holder that is stopped (a
// `tcapi call` suspended at a terminal) must not stall every other one.
constexpr int kLockWaitSeconds = 30;
constexpr char kMarker[] = ".commit-pending";
constexpr char kRescueSuffix[] = "_rescue";
// Temporary files: "<rule file name><infix>XXXXXX" (mkostemp), which never
// end in ".rules".
constexpr char kCopyInfix[] = ".tmp-";
constexpr char kCommitInfix[] = ".commit-";
// Rule files are small; anything larger is compared by rewriting it.
constexpr off_t kMaxCompare = 1 << 20;

std::string Join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Entry names of dir without "." and ".."; false with errno on failure.
bool ListDir(const std::string& dir, std::vector<std::string>* names) {
  orvi::DirPtr d(opendir(dir.c_str()));
  if (!d) return false;
  errno = 0;
  while (struct dirent* e = readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names->push_back(e->d_name);
    }
  }
  return errno == 0;
}

// The rule files of dir, sorted (only the first one found with firstOnly);
// *ok is false when dir cannot be listed.
std::vector<std::string> RuleFiles(const std::string& dir, bool* ok, bool firstOnly = false) {
  std::vector<std::string> names, out;
  *ok = ListDir(dir, &names);
  for (const std::string& n : names) {
    struct stat st;
    if (IsRuleFileName(n) && lstat(Join(dir, n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      out.push_back(n);
      if (firstOnly) break;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool HasRuleFile(const std::string& dir) {
  bool listed = false;
  return !RuleFiles(dir, &listed, true).empty();
}

bool SyncPath(const std::string& path) {
  FdCloser fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.fd >= 0 && fsync(fd.fd) == 0;
}

std::string Parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates a missing directory of the store, mode 0755, and makes its entry
// durable; false with errno set.
bool CreateDir(const std::string& dir) {
  if (IsDir(dir)) return true;
  if (!orvi::MakeDir(dir, 0755)) return false;
  SyncPath(Parent(dir));
  return true;
}

// Writes the contents of the regular file src to a new synced temporary file
// "<dir>/<name><infix>XXXXXX", whose path goes to *tmp. false with errno set,
// and nothing left behind, on failure.
bool CopyToTemp(const std::string& src, const std::string& dir, const std::string& name,
                const char* infix, std::string* tmp) {
  FdCloser in(open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.fd < 0) return false;
  std::string tmpl = Join(dir, name) + infix + "XXXXXX";
  std::vector<char> path(tmpl.begin(), tmpl.end());
  path.push_back('\0');
  FdCloser out(mkostemp(path.data(), O_CLOEXEC));
  if (out.fd < 0) return false;
  *tmp = path.data();
  bool ok = fchmod(out.fd, 0644) == 0;
  char buf[16384];
  while (ok) {
    ssize_t n = read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = orvi::WriteAll(out.fd, buf, static_cast<size_t>(n));
  }
  ok = ok && fsync(out.fd) == 0;
  const int fd = out.fd;
  out.fd = -1;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    const int err = errno;
    unlink(tmp->c_str());
    errno = err;
  }
  return ok;
}

// True when b exists with exactly the bytes of a.
bool SameContents(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (lstat(a.c_str(), &sa) != 0 || lstat(b.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
    return false;
  }
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  if (sa.st_size != sb.st_size || sa.st_size > kMaxCompare) return false;
  std::string da, db;
  return orvi::ReadRegularFile(a, kMaxCompare, &da) && orvi::ReadRegularFile(b, kMaxCompare, &db) &&
         da == db;
}

// Removes everything inside dir, not dir itself; false (errno of the first
// failure) when anything stays.
bool EmptyDir(const std::string& dir) {
  std::vector<std::string> names;
  if (!ListDir(dir, &names)) return false;
  int err = 0;
  for (const std::string& name : names) {
    const std::string path = Join(dir, name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) err = errno;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!EmptyDir(path) || rmdir(path.c_str()) != 0) err = errno;
    } else if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      err = errno;
    }
  }
  errno = err;
  return err == 0;
}

void LogErrno(const char* what, const std::string& path, int err) {
  syslog(LOG_ERR, "rulestore: %s %s: %s", what, path.c_str(), std::strerror(err));
}

// Empties a staging directory, which itself stays. What cannot be removed (a
// mount point inside it) is logged and kept; it fails the call only when it
// could be taken for rules: a rule file or the marker.
bool Clear(const std::string& dir) {
  if (EmptyDir(dir)) return true;
  const int err = errno;
  std::vector<std::string> left;
  bool blocked = !ListDir(dir, &left);
  for (const std::string& n : left) blocked = blocked || n == kMarker || IsRuleFileName(n);
  if (blocked) {
    LogErrno("cannot empty", dir, err);
  } else {
    syslog(LOG_WARNING,
           "rulestore: %s keeps entries that cannot be removed (%s); none is a rule file",
           dir.c_str(), std::strerror(err));
  }
  return !blocked;
}

// Writes and syncs the journal marker inside the staging directory.
bool WriteMarker(const std::string& staging) {
  const std::string path = Join(staging, kMarker);
  FdCloser fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  return fd.fd >= 0 && orvi::WriteAll(fd.fd, "commit\n", 7) && fsync(fd.fd) == 0 &&
         SyncPath(staging);
}

bool HasMarker(const std::string& staging) { return Exists(Join(staging, kMarker)); }

// Removes leftover temporaries of an interrupted commit.
void RemoveCommitTemps(const std::string& live) {
  const size_t n = std::strlen(kCommitInfix) + 6;
  std::vector<std::string> names;
  if (!ListDir(live, &names)) return;
  for (const std::string& name : names) {
    if (!IsRuleFileName(name) && name.size() > n &&
        name.compare(name.size() - n, std::strlen(kCommitInfix), kCommitInfix) == 0) {
      unlink(Join(live, name).c_str());
    }
  }
}

// The journaled commit described at the top: 0; -1 with the live rule files
// as they were and no journal left; -2 with the commit begun and its journal
// in place for recovery. A commit whose marker is there already (recovery
// finishing one) keeps it until the commit is whole. Every failure is logged.
int CommitFiles(const std::string& staging, const std::string& live) {
  const bool resumed = HasMarker(staging);
  bool listed = false;
  const std::vector<std::string> staged = RuleFiles(staging, &listed);
  if (!listed) {
    LogErrno("cannot read", staging, errno);
    return resumed ? -2 : -1;
  }
  struct Move {
    std::string tmp;
    std::string target;
  };
  std::vector<Move> moves;
  // Before the first rename nothing of the live directory has changed: the
  // commit is taken back, unless recovery is finishing it.
  auto abandon = [&](const char* what, const std::string& path) {
    LogErrno(what, path, errno);
    for (const Move& m : moves) unlink(m.tmp.c_str());
    if (resumed) return -2;
    if (unlink(Join(staging, kMarker).c_str()) == 0 || errno == ENOENT) {
      SyncPath(staging);
      return -1;
    }
    LogErrno("commit left for recovery: cannot remove the commit marker of", staging, errno);
    return -2;
  };
  if (!resumed && !WriteMarker(staging)) {
    return abandon("cannot write the commit marker into", staging);
  }
  if (!CreateDir(live)) return abandon("cannot create", live);
  for (const std::string& name : staged) {
    const std::string target = Join(live, name);
    if (SameContents(Join(staging, name), target)) continue;
    Move m{std::string(), target};
    if (!CopyToTemp(Join(staging, name), live, name, kCommitInfix, &m.tmp)) {
      return abandon("cannot write a file into", live);
    }
    moves.push_back(m);
  }
  for (const Move& m : moves) {
    if (rename(m.tmp.c_str(), m.target.c_str()) != 0) {
      LogErrno("commit left unfinished for recovery: cannot rename into", live, errno);
      return -2;
    }
  }
  const std::vector<std::string> present = RuleFiles(live, &listed);
  if (!listed) {
    LogErrno("commit left unfinished for recovery: cannot read", live, errno);
    return -2;
  }
  for (const std::string& name : present) {
    if (!std::binary_search(staged.begin(), staged.end(), name) &&
        unlink(Join(live, name).c_str()) != 0 && errno != ENOENT) {
      LogErrno("commit left unfinished for recovery: cannot remove a file of", live, errno);
      return -2;
    }
  }
  if (!SyncPath(live)) {
    LogErrno("commit left unfinished for recovery: cannot sync", live, errno);
    return -2;
  }
  if (unlink(Join(staging, kMarker).c_str()) != 0 || !SyncPath(staging)) {
    // Recovery will redo a commit that is already whole: harmless.
    LogErrno("cannot remove the commit marker of", staging, errno);
  }
  return 0;
}

// Puts the rule files of src into dst, created when missing, which must hold
// no rule file and no marker (recovery empties a leftover staging
// directory): hard links where possible (rule files are replaced, never
// rewritten in place, so a link never lets a staged change reach the live
// file), synced copies otherwise. Logged on failure.
bool CopyDir(const std::string& src, const std::string& dst) {
  if (!IsDir(src)) {
    LogErrno("cannot copy", src, ENOTDIR);
    errno = ENOTDIR;
    return false;
  }
  if (!CreateDir(dst)) {
    LogErrno("cannot create", dst, errno);
    return false;
  }
  if (HasMarker(dst) || HasRuleFile(dst)) {
    LogErrno("cannot copy rule files into", dst, EEXIST);
    return false;
  }
  bool listed = false;
  for (const std::string& name : RuleFiles(src, &listed)) {
    const std::string from = Join(src, name), to = Join(dst, name);
    if (link(from.c_str(), to.c_str()) == 0) continue;
    // Across mounts (bind mounts of one file system too), or links refused.
    std::string tmp;
    if (!CopyToTemp(from, dst, name, kCopyInfix, &tmp) || rename(tmp.c_str(), to.c_str()) != 0) {
      LogErrno("cannot copy a file into", dst, errno);
      unlink(tmp.c_str());
      return false;
    }
  }
  if (!listed) {
    LogErrno("cannot read", src, errno);
    return false;
  }
  if (!SyncPath(dst)) {
    LogErrno("cannot sync", dst, errno);
    return false;
  }
  return true;
}

std::atomic<bool> gRescueNoted{false};

int Recover(const std::string& live, const std::string& staging, int mode) {
  const std::string rescue = live + kRescueSuffix;
  const bool marked = HasMarker(staging);
  const bool liveThere = IsDir(live);
  // A live directory without a single rule file beside a copy that has some
  // is no more than a placeholder (made by an installer, or by a commit
  // killed right after creating it): the copy holds the rules.
  std::string copy;
  if (!marked && !(liveThere && HasRuleFile(live))) {
    copy = HasRuleFile(staging) ? staging : HasRuleFile(rescue) ? rescue : "";
  }
  if (mode == ORVI_TC_RECOVER_LOOK) {
    if (marked || !copy.empty()) return ORVI_TC_DIR_PENDING;
    return liveThere ? ORVI_TC_DIR_READY : ORVI_TC_DIR_FRESH;
  }
  if (marked) {
    if (CommitFiles(staging, live) != 0 || !Clear(staging)) return -1;
    RemoveCommitTemps(live);
    syslog(LOG_WARNING, "rulestore: finished the interrupted commit of %s into %s", staging.c_str(),
           live.c_str());
    return ORVI_TC_DIR_READY;
  }
  if (!copy.empty()) {
    // A rescue copy goes through the staging directory, where recovery
    // looks for the journal; it goes once its rules are live.
    if (copy == rescue && !CopyDir(rescue, staging)) return -1;
    if (CommitFiles(staging, live) != 0 || !Clear(staging)) return -1;
    syslog(LOG_WARNING, "rulestore: %s %s; restored its rules from %s", live.c_str(),
           liveThere ? "held no rule file" : "was missing", copy.c_str());
    if (copy == rescue && (!EmptyDir(rescue) || rmdir(rescue.c_str()) != 0)) {
      LogErrno("cannot remove", rescue, errno);
    }
    return ORVI_TC_DIR_READY;
  }
  if (!liveThere) {
    if (mode != ORVI_TC_RECOVER_SAVE) return ORVI_TC_DIR_FRESH;
    if (!CreateDir(live)) {
      LogErrno("cannot create", live, errno);
      return -1;
    }
    syslog(LOG_NOTICE, "rulestore: created %s: no rules were stored yet", live.c_str());
    return ORVI_TC_DIR_READY;
  }
  RemoveCommitTemps(live);
  if (IsDir(rescue) && !gRescueNoted.exchange(true)) {
    syslog(LOG_WARNING,
           "rulestore: %s holds rules kept by an older version after a failed save; "
           "left alone",
           rescue.c_str());
  }
  std::vector<std::string> left;
  if (!ListDir(staging, &left) || left.empty()) return ORVI_TC_DIR_READY;
  if (!Clear(staging)) return -1;
  syslog(LOG_NOTICE, "rulestore: emptied %s, left by a save that did not finish", staging.c_str());
  return ORVI_TC_DIR_READY;
}

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

}  // namespace

extern "C" {

TcDirLock* ORVIFwTcDirLock(int exclusive) {
  try {
    const std::string path = orvi::RootPath(kLockFile);
    orvi::MakeDir(orvi::RootPath("/run"), 0755);
    orvi::MakeDir(orvi::RootPath(kLockDir), 0755);
    // Every holder opens its own description: flock then excludes the
    // threads of one process from each other as well. Readable by all
    // whatever the umask, so that a user who may read the rules can hold it
    // (flock needs no write).
    FdCloser fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.fd >= 0) {
      fchmod(fd.fd, 0644);  // not ours to change when another user made it
    } else {
      fd.Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    }
    if (fd.fd < 0) {
      LogErrno("cannot open the lock file", path, errno);
      ORVI_ERR(OLIBC_ERR_IO);
      return nullptr;
    }
    const long long deadline = NowMs() + kLockWaitSeconds * 1000LL;
    useconds_t pause = 500;
    while (flock(fd.fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        LogErrno("cannot lock", path, errno);
        ORVI_ERR(OLIBC_ERR_IO);
        return nullptr;
      }
      if (NowMs() >= deadline) {
        syslog(LOG_ERR, "rulestore: %s still held by another save or load after %d s; giving up",
               path.c_str(), kLockWaitSeconds);
        ORVI_ERR(OLIBC_ERR_IO);
        return nullptr;
      }
      usleep(pause);
      pause = std::min<useconds_t>(pause * 2, 10000);
    }
    TcDirLock* lock = new (std::nothrow) TcDirLock{fd.fd};
    if (lock == nullptr) {
      ORVI_ERR(OLIBC_ERR_NOMEM);
      return nullptr;
    }
    fd.fd = -1;
    return lock;
  } catch (...) {
    Unexpected();
    return nullptr;
  }
}

void ORVIFwTcDirUnlock(TcDirLock* lock) {
  if (lock == nullptr) return;
  close(lock->fd);  // releases the flock
  delete lock;
}

int ORVIFwTcDirRecover(const char* live, const char* staging, int mode) {
  try {
    std::string l, s;
    if (!rulestore::ResolveDir(live, &l) || !rulestore::ResolveDir(staging, &s)) return -1;
    if (mode != ORVI_TC_RECOVER_LOOK && mode != ORVI_TC_RECOVER_ALL &&
        mode != ORVI_TC_RECOVER_SAVE) {
      ORVI_ERR(OLIBC_ERR_INVAL);
      return -1;
    }
    int r = Recover(l, s, mode);
    if (r < 0) ORVI_ERR(OLIBC_ERR_IO);
    return r;
  } catch (...) {
    return Unexpected();
  }
}

int ORVIFwTcDirCopy(const char* src, const char* dst) {
  try {
    std::string s, d;
    if (!rulestore::ResolveDir(src, &s) || !rulestore::ResolveDir(dst, &d)) return -1;
    if (CopyDir(s, d)) return 0;
    ORVI_ERR(OLIBC_ERR_IO);
    return -1;
  } catch (...) {
    return Unexpected();
  }
}

int ORVIFwTcDirCommit(const char* staging, const char* live) {
  try {
    std::string s, l;
    if (!rulestore::ResolveDir(staging, &s) || !rulestore::ResolveDir(live, &l)) return -1;
    int r = -1;
    if (IsDir(s)) {
      r = CommitFiles(s, l);
    } else {
      LogErrno("cannot commit", s, ENOTDIR);
    }
    if (r < 0) ORVI_ERR(OLIBC_ERR_IO);
    return r;
  } catch (...) {
    return Unexpected();
  }
}

int ORVIFwTcDirEmpty(const char* dir) {
  try {
    std::string d;
    if (!rulestore::ResolveDir(dir, &d)) return -1;
    if (HasMarker(d)) {
      syslog(LOG_ERR, "rulestore: %s holds an unfinished commit: kept for recovery", d.c_str());
      ORVI_ERR(OLIBC_ERR_IO);
      return -1;
    }
    if (!Exists(d) || Clear(d)) return 0;
    ORVI_ERR(OLIBC_ERR_IO);
    return -1;
  } catch (...) {
    return Unexpected();
  }
}

}  // extern "C"
