// Applying the batches of a reload: written to <root>/run/tc/<dev>.tc in
// plan mode, run by one `tc -batch -` per device in kernel mode, with the
// last batch that tc accepted kept in the same file. A reload changes all
// its devices or none: when tc refuses one, every device of the reload goes
// back to its last good batch.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "olibc.h"
#include "orvi_root.h"
#include "tcapply.h"
#include "tcgen.h"
#include "tcgen_detail.h"
#include "tctree.h"

extern char** environ;

namespace tcgen {
namespace {

using Fd = orvi::FdCloser;

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&fa_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_;
};

constexpr int kTcTimeoutMs = 60000;  // a batch of 1000 filters takes well under a second
constexpr size_t kMaxErrText = 4096;
constexpr size_t kMaxOutText = 4u << 20;  // class statistics of 100 rules are about 30 KB
constexpr size_t kMaxBatchFile = 16u << 20;
// The listings of the largest tree a device takes (100,000 filters) run to
// about 15 MB.
constexpr size_t kMaxTreeText = 64u << 20;

const char* TcPath() {
  static const char* const candidates[] = {"/sbin/tc", "/usr/sbin/tc"};
  for (const char* p : candidates) {
    if (access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The network namespace that tc works in: ORVI_TC_NETNS names one of
// /run/netns (as `ip netns add` makes them), so that a process outside it can
// shape the devices inside. "" for the caller's own; false for a name that
// is not a plain file name.
bool TcNetns(std::string* name) {
  const char* env = getenv("ORVI_TC_NETNS");
  *name = env != nullptr ? env : "";
  if (name->empty()) return true;
  if (name->size() > 64 || (*name)[0] == '.' || (*name)[0] == '-') return false;
  for (char c : *name) {
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  }
  return true;
}

// Runs tc with args, `input` on its standard input. true when tc exits 0;
// otherwise *err says why (tc's own messages when it printed any). With out,
// the standard output is kept there, else discarded; more than outLimit
// bytes of it is a failure.
bool RunTc(const std::vector<std::string>& args, const std::string& input, std::string* out,
           std::string* err, size_t outLimit = kMaxOutText) {
  err->clear();
  if (out != nullptr) out->clear();
  const char* tc = TcPath();
  if (tc == nullptr) {
    *err = "tc not found in /sbin or /usr/sbin";
    return false;
  }
  std::string netns;
  if (!TcNetns(&netns)) {
    *err = "ORVI_TC_NETNS is not a network namespace name";
    return false;
  }
  std::vector<std::string> words{"tc"};
  if (!netns.empty()) words.insert(words.end(), {"-netns", netns});
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);

  // A socket rather than a pipe for tc's input: send(MSG_NOSIGNAL) reports a
  // tc that stopped reading without raising SIGPIPE in the caller.
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    *err = std::string("socketpair: ") + std::strerror(errno);
    return false;
  }
  Fd in(sv[0]), childIn(sv[1]);
  int ep[2], op[2];
  if (pipe2(ep, O_CLOEXEC) != 0) {
    *err = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  Fd errRead(ep[0]), errWrite(ep[1]);
  Fd outRead, outWrite;
  if (out != nullptr) {
    if (pipe2(op, O_CLOEXEC) != 0) {
      *err = std::string("pipe: ") + std::strerror(errno);
      return false;
    }
    outRead.Reset(op[0]);
    outWrite.Reset(op[1]);
  }

  SpawnActions fa;
  SpawnAttr attr;
  if (!fa.ok() || !attr.ok()) {
    *err = "posix_spawn setup failed";
    return false;
  }
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  const int outAction =
      out != nullptr ? posix_spawn_file_actions_adddup2(fa.get(), outWrite.fd, 1)
                     : posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
  if (posix_spawn_file_actions_adddup2(fa.get(), childIn.fd, 0) != 0 || outAction != 0 ||
      posix_spawn_file_actions_adddup2(fa.get(), errWrite.fd, 2) != 0 ||
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
      posix_spawn_file_actions_addclosefrom_np(fa.get(), 3) != 0 ||  // nothing else leaks to tc
#endif
      posix_spawnattr_setsigmask(attr.get(), &none) != 0 ||
      posix_spawnattr_setsigdefault(attr.get(), &defaults) != 0 ||
      posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0) {
    *err = "posix_spawn setup failed";
    return false;
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, tc, fa.get(), attr.get(), argv.data(), environ);
  childIn.Reset();
  errWrite.Reset();
  outWrite.Reset();
  if (rc != 0) {
    *err = std::string("cannot start tc: ") + std::strerror(rc);
    return false;
  }

  fcntl(in.fd, F_SETFL, fcntl(in.fd, F_GETFL) | O_NONBLOCK);
  fcntl(errRead.fd, F_SETFL, fcntl(errRead.fd, F_GETFL) | O_NONBLOCK);
  if (outRead.fd >= 0) fcntl(outRead.fd, F_SETFL, fcntl(outRead.fd, F_GETFL) | O_NONBLOCK);
  size_t sent = 0;
  if (input.empty()) in.Reset();
  const long long deadline = NowMs() + kTcTimeoutMs;
  bool timedOut = false;
  std::string tcErr;
  bool overflow = false;
  // Reads what is there of one of tc's outputs into *text (kept up to
  // limit); closes it at its end.
  auto drain = [&overflow](Fd& fd, std::string* text, size_t limit) {
    char buf[16384];
    ssize_t r = read(fd.fd, buf, sizeof buf);
    if (r > 0) {
      size_t room = limit - std::min(limit, text->size());
      overflow = overflow || static_cast<size_t>(r) > room;
      text->append(buf, std::min(room, static_cast<size_t>(r)));
    } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      fd.Reset();
    }
  };
  while (in.fd >= 0 || errRead.fd >= 0 || outRead.fd >= 0) {
    struct pollfd fds[3];
    nfds_t n = 0;
    int inIdx = -1, errIdx = -1, outIdx = -1;
    if (in.fd >= 0) {
      inIdx = static_cast<int>(n);
      fds[n++] = {in.fd, POLLOUT, 0};
    }
    if (errRead.fd >= 0) {
      errIdx = static_cast<int>(n);
      fds[n++] = {errRead.fd, POLLIN, 0};
    }
    if (outRead.fd >= 0) {
      outIdx = static_cast<int>(n);
      fds[n++] = {outRead.fd, POLLIN, 0};
    }
    long long left = deadline - NowMs();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    int pr = poll(fds, n, static_cast<int>(left));
    if (pr < 0) {
      if (errno == EINTR) continue;
      timedOut = true;  // cannot wait for tc any more: treat like a hang
      break;
    }
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      ssize_t w = send(in.fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (w > 0) {
        sent += static_cast<size_t>(w);
        if (sent == input.size()) in.Reset();  // EOF ends the batch
      } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        in.Reset();  // tc stopped reading: its exit status tells the rest
      }
    }
    if (errIdx >= 0 && fds[errIdx].revents != 0) drain(errRead, &tcErr, kMaxErrText);
    if (outIdx >= 0 && fds[outIdx].revents != 0) {
      drain(outRead, out, outLimit);
      if (overflow) {
        timedOut = true;  // no point in waiting for the rest
        break;
      }
    }
  }
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      *err = std::string("waitpid: ") + std::strerror(errno);
      return false;
    }
  }
  if (!timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (overflow) {
    *err = "tc printed more than " + std::to_string(outLimit) + " bytes";
  } else if (timedOut) {
    *err = "tc did not finish in time";
  } else if (WIFSIGNALED(status)) {
    *err = "tc killed by signal " + std::to_string(WTERMSIG(status));
  } else {
    *err = "tc exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (!tcErr.empty()) *err += ": " + tcErr;
  return false;
}

// Runs `tc -batch -` with the batch on standard input.
bool RunTcBatch(const std::string& batch, std::string* err) {
  return RunTc({"-batch", "-"}, batch, nullptr, err);
}

// tc's messages on one log line.
std::string OneLine(const std::string& s) {
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    out += c == '\n' ? ' ' : (u >= 0x20 && u < 0x7f) ? c : '?';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool EnsureRunDir(std::string* dir) {
  *dir = orvi::RootPath("/run/tc");
  return orvi::MakeDir(orvi::RootPath("/run"), 0755) && orvi::MakeDir(*dir, 0755);
}

// Written beside the target and renamed over it: readers never see half a
// batch. No fsync: run/ does not outlive a reboot (and the kernel's tree does
// not either), so it would only slow every apply down.
bool WriteFileAtomic(const std::string& path, const std::string& data) {
  std::string tmpl = path + ".XXXXXX";
  std::unique_ptr<char[]> name(new char[tmpl.size() + 1]);
  std::memcpy(name.get(), tmpl.c_str(), tmpl.size() + 1);
  Fd fd(mkostemp(name.get(), O_CLOEXEC));
  if (fd.fd < 0) return false;
  bool ok = fchmod(fd.fd, 0644) == 0 && orvi::WriteAll(fd.fd, data);
  fd.Reset();
  if (ok) ok = rename(name.get(), path.c_str()) == 0;
  if (!ok) unlink(name.get());
  return ok;
}

// false when the file is missing, unreadable or implausibly large.
bool ReadFile(const std::string& path, std::string* out) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return false;
  out->clear();
  char buf[8192];
  for (;;) {
    ssize_t r = read(fd.fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return true;
    out->append(buf, static_cast<size_t>(r));
    if (out->size() > kMaxBatchFile) return false;
  }
}

// One mutex per device for the threads of this process; the flock on the
// device's lock file keeps other processes out as well.
std::mutex& DeviceMutex(const std::string& dev) {
  static std::mutex mapMutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
  std::lock_guard<std::mutex> guard(mapMutex);
  std::unique_ptr<std::mutex>& m = mutexes[dev];
  if (!m) m.reset(new std::mutex);
  return *m;
}

// What one device of a reload had before it: its last good batch (or
// nothing), held in memory until every device of the reload is done.
struct DeviceRun {
  const DeviceBatch* in;
  std::string goodPath;
  std::string previous;
  bool havePrevious = false;
};

bool LoadPrevious(DeviceRun* d) {
  d->havePrevious = ReadFile(d->goodPath, &d->previous) && !d->previous.empty();
  if (!d->havePrevious) d->previous.clear();
  return d->havePrevious;
}

int ApplyPlan(std::vector<DeviceRun>& devices) {
  for (size_t i = 0; i < devices.size(); ++i) {
    DeviceRun& d = devices[i];
    LoadPrevious(&d);
    if (WriteFileAtomic(d.goodPath, d.in->batch)) continue;
    syslog(LOG_ERR, "tcgen: cannot write the planned batch of %s: %s", d.in->device.c_str(),
           std::strerror(errno));
    // The plans written so far go back to what they were.
    for (size_t j = 0; j < i; ++j) {
      if (devices[j].havePrevious) {
        WriteFileAtomic(devices[j].goodPath, devices[j].previous);
      } else {
        unlink(devices[j].goodPath.c_str());
      }
    }
    ORVI_ERR(OLIBC_ERR_IO);
    return -1;
  }
  return 0;
}

// The file beside a device's last good batch that summarises the tree the
// batch made, as the kernel showed it right after.
std::string TreePathOf(const std::string& goodPath) {
  return goodPath.substr(0, goodPath.size() - 3) + ".tree";
}

// Reads the device's tree back and keeps its summary; without one, the
// device's state cannot be told, so a stale summary goes too.
void RecordTree(const std::string& dev, const std::string& goodPath) {
  std::string text, err;
  bool missing = false;
  const std::string path = TreePathOf(goodPath);
  if (ReadTree(dev, &text, &err, &missing) == 0 &&
      WriteFileAtomic(path, tctree::Format(tctree::Read(text)))) {
    return;
  }
  unlink(path.c_str());
  syslog(LOG_WARNING, "tcgen: %s: applied, but its tree could not be read back: %s", dev.c_str(),
         OneLine(err.empty() ? std::strerror(errno) : err).c_str());
}

// Puts one device back on what it had before this reload.
void Restore(const DeviceRun& d) {
  const std::string& dev = d.in->device;
  // The summary of the tree goes with the last good batch it was read after.
  if (!d.havePrevious) unlink(TreePathOf(d.goodPath).c_str());
  std::string err;
  if (RunTcBatch(d.havePrevious ? d.previous : detail::RestoreDefaultCommands(dev), &err)) {
    syslog(LOG_WARNING, "tcgen: %s: %s", dev.c_str(),
           d.havePrevious ? "re-applied the last good batch" : "restored the default qdisc");
  } else {
    syslog(LOG_ERR, "tcgen: %s: restoring the previous configuration failed too: %s", dev.c_str(),
           OneLine(err).c_str());
  }
}

int ApplyKernel(std::vector<DeviceRun>& devices) {
  // One mutex per device for the threads of this process, the flock on the
  // device's lock file for other processes; taken in name order so that two
  // reloads sharing devices cannot wait for each other.
  std::vector<std::unique_lock<std::mutex>> guards;
  std::vector<std::unique_ptr<Fd>> locks;
  const std::string dir = orvi::RootPath("/run/tc");
  for (const DeviceRun& d : devices) {
    const std::string& dev = d.in->device;
    guards.emplace_back(DeviceMutex(dev));
    locks.emplace_back(
        new Fd(open((dir + "/" + dev + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)));
    if (locks.back()->fd < 0) {
      syslog(LOG_ERR, "tcgen: cannot open the lock file of %s: %s", dev.c_str(),
             std::strerror(errno));
      ORVI_ERR(OLIBC_ERR_IO);
      return -1;
    }
    while (flock(locks.back()->fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        syslog(LOG_ERR, "tcgen: cannot lock %s: %s", dev.c_str(), std::strerror(errno));
        ORVI_ERR(OLIBC_ERR_IO);
        return -1;
      }
    }
  }
  for (size_t i = 0; i < devices.size(); ++i) {
    DeviceRun& d = devices[i];
    LoadPrevious(&d);
    std::string err;
    if (RunTcBatch(d.in->batch, &err)) continue;
    syslog(LOG_ERR, "tcgen: tc refused the batch of %s: %s", d.in->device.c_str(),
           OneLine(err).c_str());
    // A refused batch may have stopped halfway, and the devices before it
    // took rules that will not be kept: all of them go back, never to a
    // partial tree.
    for (size_t j = i + 1; j-- > 0;) Restore(devices[j]);
    ORVI_ERR(ORVI_TC_ERR_APPLY);
    return -1;
  }
  for (const DeviceRun& d : devices) {
    if (!WriteFileAtomic(d.goodPath, d.in->batch)) {
      // The device has the new tree; only a later rollback would miss it.
      syslog(LOG_WARNING, "tcgen: applied to %s but could not keep the batch: %s",
             d.in->device.c_str(), std::strerror(errno));
    }
    RecordTree(d.in->device, d.goodPath);
  }
  return 0;
}

}  // namespace

int ApplyAll(const std::vector<DeviceBatch>& batches, ApplyMode mode) {
  std::vector<DeviceRun> devices;
  for (const DeviceBatch& b : batches) {
    if (!detail::ValidDeviceName(b.device)) {
      syslog(LOG_ERR, "tcgen: device name is not usable with tc");
      ORVI_ERR(0x0016);
      return -1;
    }
    if (b.batch.empty()) {
      // Every generated batch has commands; an empty one would also become a
      // last good batch that restores nothing.
      syslog(LOG_ERR, "tcgen: %s: refusing an empty batch", b.device.c_str());
      ORVI_ERR(0x0016);
      return -1;
    }
    devices.push_back(DeviceRun{&b, std::string(), std::string()});
  }
  std::sort(devices.begin(), devices.end(),
            [](const DeviceRun& a, const DeviceRun& b) { return a.in->device < b.in->device; });
  for (size_t i = 1; i < devices.size(); ++i) {
    if (devices[i].in->device == devices[i - 1].in->device) {
      syslog(LOG_ERR, "tcgen: %s: two batches for one device", devices[i].in->device.c_str());
      ORVI_ERR(0x0016);
      return -1;
    }
  }
  std::string dir;
  if (!EnsureRunDir(&dir)) {
    syslog(LOG_ERR, "tcgen: cannot create the run directory: %s", std::strerror(errno));
    ORVI_ERR(OLIBC_ERR_IO);
    return -1;
  }
  for (DeviceRun& d : devices) d.goodPath = dir + "/" + d.in->device + ".tc";
  return mode == ApplyMode::kPlan ? ApplyPlan(devices) : ApplyKernel(devices);
}

int ReadClassStats(const std::string& device, std::string* text, std::string* err) {
  if (!detail::ValidDeviceName(device)) {
    *err = "device name is not usable with tc";
    return -1;
  }
  return RunTc({"-s", "class", "show", "dev", device}, std::string(), text, err) ? 0 : -1;
}

int ReadTree(const std::string& device, std::string* text, std::string* err, bool* missing) {
  *missing = false;
  if (!detail::ValidDeviceName(device)) {
    *err = "device name is not usable with tc";
    return -1;
  }
  // One tc for the three listings.
  const std::string show = " show dev " + device + "\n";
  if (RunTc({"-batch", "-"}, "qdisc" + show + "class" + show + "filter" + show, text, err,
            kMaxTreeText)) {
    return 0;
  }
  *missing = err->find("Cannot find device") != std::string::npos;
  return -1;
}

std::string LastGoodPath(const std::string& device) {
  return orvi::RootPath("/run/tc/" + device + ".tc");
}

std::string TreePath(const std::string& device) { return TreePathOf(LastGoodPath(device)); }

int Apply(const std::string& device, const std::string& batch, ApplyMode mode) {
  return ApplyAll({DeviceBatch{device, batch}}, mode);
}

}  // namespace tcgen
