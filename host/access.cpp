/*
 * Reads, creates and compares the bearer token of `tcapi serve`, and checks that files holding
 * secrets are private. Reading goes through OpenSecret, which hands back an open descriptor only
 * for a regular file with no group or other permission bits; ReadToken takes one line from that
 * descriptor, and LoadOrCreateToken falls back to ReadToken when exclusive creation finds the file
 * already there. A new token is 32 kernel-random bytes written as 64 lowercase hex digits.
 */
#include "access.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "module_host.h"
#include "orvi_root.h"

namespace tcapi {

namespace {

const size_t kTokenBytes = 32;
const size_t kMinToken = 16;
const size_t kMaxToken = 256;

std::string Reason(const std::string& path, const std::string& what) {
  return "token file " + OneLine(path) + ": " + what;
}

// Opens a file that holds a secret; -1 with a one-line reason unless it is a
// regular file that no one but its owner may read or change.
int OpenSecret(const std::string& what, const std::string& path, std::string* error) {
  const std::string name = what + " " + OneLine(path) + ": ";
  // Non-blocking, so that a FIFO in its place cannot hang the start.
  orvi::FdCloser fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0) return *error = name + strerror(errno), -1;
  if (!S_ISREG(st.st_mode)) return *error = name + "not a regular file", -1;
  // 077 masks every group and other bit, so mode 0640 is refused while 0600 or 0400 pass.
  if ((st.st_mode & 077) != 0) {
    return *error = name + "others may read or change it; chmod 600 it", -1;
  }
  // Taking the descriptor out of the closer keeps it open on return; the caller owns it from here.
  const int out = fd.fd;
  fd.fd = -1;
  return out;
}

bool ReadToken(const std::string& path, std::string* token, std::string* error) {
  orvi::FdCloser fd(OpenSecret("token file", path, error));
  if (fd.fd < 0) return false;
  // Room for a 256-character token plus "\r\n" in one read; a longer file fills all 258 bytes and
  // fails the length check, so a 300-byte token is refused rather than cut short.
  char buf[kMaxToken + 2];
  ssize_t n;
  do {
    n = read(fd.fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return *error = Reason(path, strerror(errno)), false;
  std::string text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  bool visible = !text.empty();
  // Visible means 0x21 to 0x7e: a space, a tab, a control byte or a non-ASCII byte anywhere in the
  // line makes the token invalid.
  for (char c : text) visible = visible && c > ' ' && c < 0x7f;
  if (!visible || text.size() < kMinToken || text.size() > kMaxToken) {
    return *error = Reason(path, "expected one line of 16 to 256 visible characters"), false;
  }
  *token = text;
  return true;
}

}  // namespace

bool CheckSecretFile(const std::string& what, const std::string& path, std::string* error) {
  orvi::FdCloser fd(OpenSecret(what, path, error));
  return fd.fd >= 0;
}

bool RandomToken(std::string* token, std::string* error) {
  unsigned char bytes[kTokenBytes];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return *error = std::string("no random token: ") + strerror(errno), false;
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  token->clear();
  // High nibble first: byte 0xA7 becomes "a7".
  for (unsigned char b : bytes) {
    *token += kHex[b >> 4];
    *token += kHex[b & 0xF];
  }
  return true;
}

bool LoadOrCreateToken(const std::string& path, std::string* token, std::string* error) {
  // O_EXCL makes the existence check and the creation one step, and O_NOFOLLOW refuses a symbolic
  // link at the path.
  orvi::FdCloser fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.fd < 0) {
    if (errno == EEXIST) return ReadToken(path, token, error);
    return *error = Reason(path, strerror(errno)), false;
  }
  std::string fresh;
  if (!RandomToken(&fresh, error)) {
    // Removing the new file matters: left empty, it would be found on the next start and refused
    // by ReadToken as shorter than 16 characters.
    unlink(path.c_str());
    return false;
  }
  const std::string line = fresh + "\n";
  if (write(fd.fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
      fsync(fd.fd) != 0) {
    *error = Reason(path, std::string("cannot write: ") + strerror(errno));
    unlink(path.c_str());
    return false;
  }
  *token = fresh;
  return true;
}

bool SameSecret(const std::string& a, const std::string& b) {
  // Only the length can show; the tokens this compares have a public length.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tcapi
