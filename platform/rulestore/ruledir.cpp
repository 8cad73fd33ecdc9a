// Configuration directories as a whole: the lock shared by the saves and
// loads of every process, the staging copy, the commit that puts the staging
// directory in the place of the live one, and the recovery of a save that
// was interrupted.
//
// Commit. The two directories trade places with one
// renameat2(RENAME_EXCHANGE), so the live path names a complete directory at
// every instant; the old one, now at the staging path, is removed afterwards.
// Where the directories cannot be renamed (bind mounts inside a read-only
// /etc under a hardened service, or a file system without the exchange), the
// files move instead, under a journal:
//   1. every staged file that differs is written beside its live name as a
//      synced temporary file (the live names are untouched: a failure here
//      leaves the live directory as it was);
//   2. a marker file inside the staging directory, synced, says that the
//      staging copy is complete and the commit has begun;
//   3. the temporaries are renamed over the live names, live files that the
//      staging copy lacks are removed, the live directory is synced;
//   4. the marker goes.
// Recovery redoes 1-4 whenever it finds the marker, so a commit that began
// always ends, whatever is killed when.
//
// Recovery, under the exclusive lock:
//   marker in staging           -> finish the commit, then remove staging
//   live missing                -> promote the newest copy: staging, else the
//                                  rescue copy of older versions; none: fresh
//   live there, staging left    -> remove staging (a save that never committed,
//                                  or the old directory after an exchange)
// A rescue copy is never removed: it is promoted when the live directory is
// missing and otherwise left alone, with one log line per process.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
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

constexpr char kLockDir[] = "/run/tc";
constexpr char kLockFile[] = "/run/tc/rules.lock";
constexpr char kMarker[] = ".commit-pending";
constexpr char kRescueSuffix[] = "_rescue";
// Temporary files: "<name><infix>XXXXXX" (mkostemp). The rule file writer's
// own temporaries use ".tmp-" too.
constexpr char kCopyInfix[] = ".tmp-";
constexpr char kCommitInfix[] = ".commit-";
constexpr size_t kTempSuffix = 6;
// Rule files are small; anything larger is compared by rewriting it.
constexpr off_t kMaxCompare = 1 << 20;

std::string Join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool EndsWithTemp(const std::string& name, const char* infix) {
  const size_t n = std::strlen(infix) + kTempSuffix;
  return name.size() > n && name.compare(name.size() - n, std::strlen(infix), infix) == 0;
}

// The files a copy or a commit carries: regular files other than the marker
// and temporaries of unfinished writes.
bool Carried(const std::string& dir, const std::string& name) {
  if (name.empty() || name == kMarker) return false;
  if (EndsWithTemp(name, kCopyInfix) || EndsWithTemp(name, kCommitInfix)) return false;
  struct stat st;
  return lstat(Join(dir, name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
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

std::vector<std::string> CarriedFiles(const std::string& dir, bool* ok) {
  std::vector<std::string> names, out;
  *ok = ListDir(dir, &names);
  for (const std::string& n : names) {
    if (Carried(dir, n)) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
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

bool WriteAll(int fd, const char* p, size_t left) {
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Writes the contents of the regular file src to a new synced temporary file
// "<dir>/<name><infix>XXXXXX", whose path goes to *tmp. false with errno set,
// and nothing left behind, on failure.
bool CopyToTemp(const std::string& src, const std::string& dir, const std::string& name,
                const char* infix, std::string* tmp) {
  FdCloser in(open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.fd < 0) return false;
  std::string tmpl = Join(dir, name) + infix + std::string(kTempSuffix, 'X');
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
    ok = WriteAll(out.fd, buf, static_cast<size_t>(n));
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

enum class Removal { kGone, kMovedAside, kFailed };

// Removes dir with everything in it. A directory that cannot go itself (a
// mount point, a read-only parent) counts as removed once it is empty. One
// whose contents cannot all be removed is moved aside to a new unique name
// (*aside), so that its path is free for the next save and what stays in it
// is not lost. *why tells the first failure.
Removal RemoveTree(const std::string& dir, std::string* aside, int* why) {
  *why = 0;
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    *why = errno;
    return errno == ENOENT ? Removal::kGone : Removal::kFailed;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(dir.c_str()) == 0) return Removal::kGone;
    *why = errno;
    return Removal::kFailed;
  }
  if (EmptyDir(dir)) {
    rmdir(dir.c_str());  // an empty directory that must stay is as good as gone
    return Removal::kGone;
  }
  *why = errno;
  std::string tmpl = dir + ".stale-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) return Removal::kFailed;
  // Renaming onto the empty placeholder replaces it.
  if (rename(dir.c_str(), name.data()) != 0) {
    rmdir(name.data());
    return Removal::kFailed;
  }
  SyncPath(Parent(dir));
  *aside = name.data();
  return Removal::kMovedAside;
}

bool FallbackErrno(int err) {
  switch (err) {
    case EXDEV:
    case EBUSY:
    case EINVAL:
    case ENOSYS:
    case EROFS:
    case EPERM:
    case EACCES:
    case ENOTSUP:
    case ENOENT:
      return true;
    default:
      return false;
  }
}

void LogErrno(const char* what, const std::string& path, int err) {
  syslog(LOG_ERR, "rulestore: %s %s: %s", what, path.c_str(), std::strerror(err));
}

// Writes and syncs the journal marker inside the staging directory.
bool WriteMarker(const std::string& staging) {
  const std::string path = Join(staging, kMarker);
  FdCloser fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  return fd.fd >= 0 && WriteAll(fd.fd, "commit\n", 7) && fsync(fd.fd) == 0 && SyncPath(staging);
}

bool HasMarker(const std::string& staging) { return Exists(Join(staging, kMarker)); }

// Removes leftover temporaries of an interrupted file by file commit.
void RemoveCommitTemps(const std::string& live) {
  std::vector<std::string> names;
  if (!ListDir(live, &names)) return;
  for (const std::string& n : names) {
    if (EndsWithTemp(n, kCommitInfix)) unlink(Join(live, n).c_str());
  }
}

// The journaled commit described at the top: 0, -1 with live untouched, -2
// with the marker in place for recovery. Every failure is logged.
int CommitFiles(const std::string& staging, const std::string& live) {
  if (mkdir(live.c_str(), 0755) == 0) {
    SyncPath(Parent(live));
  } else if (errno != EEXIST || !IsDir(live)) {
    LogErrno("cannot create", live, errno);
    return -1;
  }
  bool listed = false;
  const std::vector<std::string> staged = CarriedFiles(staging, &listed);
  if (!listed) {
    LogErrno("cannot read", staging, errno);
    return -1;
  }
  struct Move {
    std::string tmp;
    std::string target;
  };
  std::vector<Move> moves;
  auto dropTemps = [&moves] {
    for (const Move& m : moves) unlink(m.tmp.c_str());
  };
  for (const std::string& name : staged) {
    const std::string target = Join(live, name);
    if (SameContents(Join(staging, name), target)) continue;
    Move m{std::string(), target};
    if (!CopyToTemp(Join(staging, name), live, name, kCommitInfix, &m.tmp)) {
      LogErrno("cannot write a file into", live, errno);
      dropTemps();
      return -1;
    }
    moves.push_back(m);
  }
  if (!WriteMarker(staging)) {
    LogErrno("cannot write the commit marker into", staging, errno);
    unlink(Join(staging, kMarker).c_str());
    dropTemps();
    return -1;
  }
  for (const Move& m : moves) {
    if (rename(m.tmp.c_str(), m.target.c_str()) != 0) {
      LogErrno("commit left unfinished for recovery: cannot rename into", live, errno);
      return -2;
    }
  }
  std::vector<std::string> present = CarriedFiles(live, &listed);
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

// Makes dst, created or emptied, hold the carried files of src: hard links
// where possible (rule files are replaced, never rewritten in place, so a
// link never lets a staged change reach the live file), synced copies
// otherwise. Logged on failure.
bool CopyDir(const std::string& src, const std::string& dst) {
  if (!IsDir(src)) {
    LogErrno("cannot copy", src, ENOTDIR);
    errno = ENOTDIR;
    return false;
  }
  if (IsDir(dst)) {
    if (HasMarker(dst)) {
      LogErrno("refusing to overwrite the unfinished commit in", dst, EBUSY);
      return false;
    }
    if (!EmptyDir(dst)) {
      LogErrno("cannot empty", dst, errno);
      return false;
    }
  } else if (mkdir(dst.c_str(), 0755) != 0) {
    LogErrno("cannot create", dst, errno);
    return false;
  }
  bool listed = false;
  for (const std::string& name : CarriedFiles(src, &listed)) {
    const std::string from = Join(src, name), to = Join(dst, name);
    if (link(from.c_str(), to.c_str()) == 0) continue;
    std::string tmp;
    if (!FallbackErrno(errno) && errno != EMLINK) {
      LogErrno("cannot copy a file into", dst, errno);
      return false;
    }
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

// Removes the staging directory of a finished or abandoned save; "what" says
// which in the log line.
bool DropStaging(const std::string& staging, const char* what) {
  std::string aside;
  int why = 0;
  switch (RemoveTree(staging, &aside, &why)) {
    case Removal::kGone:
      if (what != nullptr) syslog(LOG_NOTICE, "rulestore: removed %s, %s", staging.c_str(), what);
      return true;
    case Removal::kMovedAside:
      syslog(LOG_WARNING, "rulestore: %s could not be emptied (%s); moved aside to %s",
             staging.c_str(), std::strerror(why), aside.c_str());
      return true;
    case Removal::kFailed:
      break;
  }
  syslog(LOG_ERR, "rulestore: cannot remove %s: %s", staging.c_str(), std::strerror(why));
  return false;
}

// Puts a complete copy where the live directory is missing: renamed into
// place, or where that is refused, committed file by file (a rescue copy
// through the staging directory, so that the journal is where recovery
// looks, and it stays itself).
bool Promote(const std::string& copy, const std::string& staging, const std::string& live) {
  if (rename(copy.c_str(), live.c_str()) == 0) {
    SyncPath(Parent(live));
    return true;
  }
  if (!FallbackErrno(errno)) {
    LogErrno("cannot rename into place", copy, errno);
    return false;
  }
  if (copy != staging && !CopyDir(copy, staging)) return false;
  if (CommitFiles(staging, live) != 0) return false;
  return DropStaging(staging, nullptr);
}

std::atomic<bool> gRescueNoted{false};

int Recover(const std::string& live, const std::string& staging, int mode) {
  const std::string rescue = live + kRescueSuffix;
  const bool liveThere = IsDir(live);
  const bool stagingThere = Exists(staging);
  const bool marked = stagingThere && HasMarker(staging);
  if (mode == ORVI_TC_RECOVER_LOOK) {
    if (marked) return ORVI_TC_DIR_PENDING;
    if (liveThere) return ORVI_TC_DIR_READY;
    return IsDir(staging) || IsDir(rescue) ? ORVI_TC_DIR_PENDING : ORVI_TC_DIR_FRESH;
  }
  if (marked) {
    if (CommitFiles(staging, live) != 0) return -1;
    RemoveCommitTemps(live);
    DropStaging(staging, nullptr);
    syslog(LOG_WARNING, "rulestore: finished the interrupted commit of %s into %s", staging.c_str(),
           live.c_str());
    return ORVI_TC_DIR_READY;
  }
  if (!liveThere) {
    bool listed = false;
    const bool stagingHasFiles = IsDir(staging) && !CarriedFiles(staging, &listed).empty();
    std::string from = stagingHasFiles  ? staging
                       : IsDir(rescue)  ? rescue
                       : IsDir(staging) ? staging
                                        : std::string();
    if (from.empty()) {
      if (mode != ORVI_TC_RECOVER_SAVE) return ORVI_TC_DIR_FRESH;
      if (mkdir(live.c_str(), 0755) != 0 && !(errno == EEXIST && IsDir(live))) {
        LogErrno("cannot create", live, errno);
        return -1;
      }
      SyncPath(Parent(live));
      syslog(LOG_NOTICE, "rulestore: created %s: no rules were stored yet", live.c_str());
      return ORVI_TC_DIR_READY;
    }
    if (!Promote(from, staging, live)) return -1;
    syslog(LOG_WARNING, "rulestore: %s was missing; restored it from %s", live.c_str(),
           from.c_str());
    return ORVI_TC_DIR_READY;
  }
  RemoveCommitTemps(live);
  if (IsDir(rescue) && !gRescueNoted.exchange(true)) {
    syslog(LOG_WARNING,
           "rulestore: %s holds rules kept by an older version after a failed save; "
           "left alone",
           rescue.c_str());
  }
  if (!stagingThere) return ORVI_TC_DIR_READY;
  std::vector<std::string> names;
  if (IsDir(staging) && ListDir(staging, &names) && names.empty()) {
    rmdir(staging.c_str());  // nothing in it: no line, and a mount point stays
    return ORVI_TC_DIR_READY;
  }
  return DropStaging(staging, "left by a save that did not finish") ? ORVI_TC_DIR_READY : -1;
}

int Commit(const std::string& staging, const std::string& live) {
  if (!IsDir(staging)) {
    LogErrno("cannot commit", staging, ENOTDIR);
    return -1;
  }
  const char* force = std::getenv("ORVI_TC_COMMIT");
  if (force == nullptr || std::strcmp(force, "files") != 0) {
    if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE) == 0) {
      SyncPath(Parent(live));
      if (Parent(staging) != Parent(live)) SyncPath(Parent(staging));
      DropStaging(staging, nullptr);  // a failure is logged; the next save retries
      return 0;
    }
    if (!FallbackErrno(errno)) {
      syslog(LOG_ERR, "rulestore: cannot exchange %s and %s: %s", staging.c_str(), live.c_str(),
             std::strerror(errno));
      return -1;
    }
  }
  const int r = CommitFiles(staging, live);
  if (r == 0) DropStaging(staging, nullptr);
  return r;
}

// No exception may cross the C interface.
int Unexpected() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    ORVI_ERR(OLIBC_ERR_NOMEM);
  } catch (...) {
    ORVI_ERR(OLIBC_ERR_IO);
  }
  return -1;
}

}  // namespace

extern "C" {

TcDirLock* ORVIFwTcDirLock(int exclusive) {
  try {
    const std::string path = orvi::RootPath(kLockFile);
    mkdir(orvi::RootPath("/run").c_str(), 0755);
    mkdir(orvi::RootPath(kLockDir).c_str(), 0755);
    // Every holder opens its own description: flock then excludes the
    // threads of one process from each other as well. Readable by all, so
    // that a user who may read the rules can hold it (flock needs no write).
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      LogErrno("cannot open the lock file", path, errno);
      ORVI_ERR(OLIBC_ERR_IO);
      return nullptr;
    }
    while (flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno == EINTR) continue;
      LogErrno("cannot lock", path, errno);
      close(fd);
      ORVI_ERR(OLIBC_ERR_IO);
      return nullptr;
    }
    TcDirLock* lock = new (std::nothrow) TcDirLock{fd};
    if (lock == nullptr) {
      close(fd);
      ORVI_ERR(OLIBC_ERR_NOMEM);
    }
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
    int r = Commit(s, l);
    if (r < 0) ORVI_ERR(OLIBC_ERR_IO);
    return r;
  } catch (...) {
    return Unexpected();
  }
}

int ORVIFwTcDirRemove(const char* dir) {
  try {
    std::string d;
    if (!rulestore::ResolveDir(dir, &d)) return -1;
    if (IsDir(d) && HasMarker(d)) {
      syslog(LOG_ERR, "rulestore: %s holds an unfinished commit: kept for recovery", d.c_str());
      ORVI_ERR(OLIBC_ERR_IO);
      return -1;
    }
    if (DropStaging(d, nullptr)) return 0;
    ORVI_ERR(OLIBC_ERR_IO);
    return -1;
  } catch (...) {
    return Unexpected();
  }
}

}  // extern "C"
