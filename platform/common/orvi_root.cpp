/*
 * Resolves absolute paths under the root named by ORVI_ROOT and wraps the file calls the platform
 * needs: a size-capped read of a regular file, a directory test, a write that finishes short
 * writes, and directory creation with an exact mode. RootPath calls RootDir each time, so the root
 * follows the environment. Failures come back as false with errno telling why.
 */
#include "orvi_root.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvi {

std::string RootDir() {
  const char* env = std::getenv("ORVI_ROOT");
  // Unset or empty means the real root, so RootPath leaves absolute paths as they are.
  if (env == nullptr || *env == '\0') return "";
  std::string root(env);
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;  // "/" becomes "": the real root
}

std::string RootPath(const std::string& path) {
  // With root "/srv/r", "/etc/x" becomes "/srv/r/etc/x".
  if (path.empty() || path[0] != '/') return path;
  return RootDir() + path;
}

const char* BaseName(const char* file) {
  if (file == nullptr) return "";
  const char* slash = std::strrchr(file, '/');
  return slash ? slash + 1 : file;
}

bool ReadRegularFile(const std::string& path, size_t limit, std::string* data) {
  FdCloser fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.fd < 0) return false;
  struct stat st;
  if (fstat(fd.fd, &st) != 0) return false;
  // errno is set here because fstat succeeded and left none that tells why.
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  data->clear();
  // One allocation for the usual file that does not change while read (sysfs
  // files report a nominal size; the loop below copes either way).
  if (st.st_size > 0) data->reserve(std::min(static_cast<size_t>(st.st_size), limit) + 1);
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd.fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    data->append(buf, static_cast<size_t>(n));
    // Checked after each append: with limit 4096, a 5000-byte file fails with EFBIG after its
    // first read.
    if (data->size() > limit) {
      errno = EFBIG;
      return false;
    }
  }
}

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 would otherwise loop forever and leave errno unset.
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool MakeDir(const std::string& path, mode_t mode) {
  // chmod restores the bits the umask removed; an existing directory is accepted with its mode
  // unchanged.
  if (mkdir(path.c_str(), mode) == 0) return chmod(path.c_str(), mode) == 0;
  return errno == EEXIST && IsDir(path);
}

}  // namespace orvi
