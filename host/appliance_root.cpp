/*
 * Builds simulated appliance root directories, tells whether a directory is one, and recovers its
 * rule store after an interrupted save. InitRoot strips trailing slashes, refuses an existing
 * directory that is neither empty nor already a root, then creates the fixed subdirectories, the
 * key file and, with demo, interface entries under sys/class/net. MakeFile never overwrites, so
 * running InitRoot again over a root only fills in what is missing. InitRoot's refusal and
 * IsApplianceRoot test for the same key file; RecoverRuleDirs works on the root the platform
 * libraries see, not on a path given here.
 */
#include "appliance_root.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "olibc.h"
#include "orvi_fw_tc.h"
#include "orvi_root.h"

namespace tcapi {

namespace {

const char kKeyFile[] = "etc/orviinfo.conf";
// Parents come before children (etc before etc/tc) because MakeDir creates a single level.
const char* const kDirs[] = {"etc", "etc/tc", "sys", "sys/class", "sys/class/net", "run", "run/tc"};
const char kDemoKeys[] =
    "support_net_topology=yes\n"
    "net_topology=router\n"
    "wan_interface=wan0\n";

struct DemoInterface {
  const char* name;
  bool bridge;
  bool hasSpeed;
};
// Bridges get a bridge subdirectory and no speed file; the other interfaces get a speed of 1000.
const DemoInterface kDemoInterfaces[] = {
    {"eth0", false, true}, {"eth1", false, true}, {"wan0", false, true},
    {"br0", true, false},  {"br1", true, false},  {"gbr", true, false},
};

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

std::string Reason(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + strerror(errno);
}

// mkdir -p
bool MakeDirs(const std::string& path, std::string* error) {
  // Searching from index 1 skips a leading slash: "/a/b/c" creates "/a" and "/a/b" in the loop and
  // "/a/b/c" after it; "a/b" creates "a", then "a/b".
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    if (!MakeDir(path.substr(0, pos), error)) return false;
  }
  return MakeDir(path, error);
}

// Creates the file with `text` unless it exists already, which is left alone.
bool MakeFile(const std::string& path, const std::string& text, std::string* error) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    // An existing file counts as done, which lets InitRoot complete a root without touching files
    // already in it.
    if (errno == EEXIST) return true;
    *error = Reason("cannot create", path);
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = Reason("cannot write", path);
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) {
    *error = Reason("cannot write", path);
    return false;
  }
  return true;
}

// 1 when dir has entries, 0 when empty, -1 when it cannot be read.
int HasEntries(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
  if (!d) return -1;
  while (struct dirent* entry = readdir(d.get())) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) return 1;
  }
  return 0;
}

}  // namespace

bool InitRoot(const std::string& dirArg, bool demo, std::string* error) {
  if (dirArg.empty()) {
    *error = "no directory given";
    return false;
  }
  std::string dir = dirArg;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      *error = dir + " exists and is not a directory";
      return false;
    }
    int entries = HasEntries(dir);
    if (entries < 0) {
      *error = Reason("cannot read directory", dir);
      return false;
    }
    // An empty directory, or one holding the key file, is accepted; any other directory with
    // entries is refused before anything is created in it.
    if (entries > 0 && access((dir + "/" + kKeyFile).c_str(), F_OK) != 0) {
      *error = dir + " is not empty and is not an appliance root (no " + kKeyFile + ")";
      return false;
    }
  } else if (!MakeDirs(dir, error)) {
    return false;
  }

  for (const char* sub : kDirs) {
    if (!MakeDir(dir + "/" + sub, error)) return false;
  }
  // Without demo the key file is created empty, which is still enough for IsApplianceRoot.
  if (!MakeFile(dir + "/" + kKeyFile, demo ? kDemoKeys : "", error)) return false;
  if (!demo) return true;

  const std::string net = dir + "/sys/class/net/";
  for (const DemoInterface& itf : kDemoInterfaces) {
    const std::string dev = net + itf.name;
    if (!MakeDir(dev, error)) return false;
    if (!MakeFile(dev + "/operstate", "up\n", error)) return false;
    if (itf.hasSpeed && !MakeFile(dev + "/speed", "1000\n", error)) return false;
    if (itf.bridge && !MakeDir(dev + "/bridge", error)) return false;
  }
  return true;
}

bool MakeDir(const std::string& path, std::string* error) {
  if (orvi::MakeDir(path, 0755)) return true;
  // The reason then reads as "not a directory" instead of "file exists".
  if (errno == EEXIST) errno = ENOTDIR;
  *error = Reason("cannot create directory", path);
  return false;
}

bool IsApplianceRoot(const std::string& dir) {
  return access((dir + "/" + kKeyFile).c_str(), F_OK) == 0;
}

bool RecoverRuleDirs(std::string* error) {
  TcDirLock* lock = ORVIFwTcDirLock(1);
  // Recovery runs only when the lock was taken; the unlock call is made either way.
  int r = lock != nullptr ? ORVIFwTcDirRecover("/etc/tc", "/etc/tc_tmp", ORVI_TC_RECOVER_ALL) : -1;
  ORVIFwTcDirUnlock(lock);
  if (r >= 0) return true;
  char detail[160];
  // The code, file and line come from the platform library's last error; snprintf cuts the message
  // to fit 160 bytes.
  snprintf(detail, sizeof detail, "cannot recover the rule directories (error 0x%04X at %s:%d)",
           OLIBCErrGet(), OLIBCErrorGetFile(), OLIBCErrorGetLine());
  *error = detail;
  return false;
}

bool ResolveRoot(const std::string& dir, std::string* absolute, std::string* error) {
  // realpath with a null buffer returns memory from malloc, released here by free.
  std::unique_ptr<char, decltype(&free)> real(realpath(dir.c_str(), nullptr), &free);
  struct stat st;
  if (!real || stat(real.get(), &st) != 0) {
    *error = Reason("cannot use appliance root", dir);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "appliance root " + dir + " is not a directory";
    return false;
  }
  *absolute = real.get();
  return true;
}

}  // namespace tcapi
