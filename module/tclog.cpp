#include "tclog.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "olibc.h"

namespace tclog {

namespace {

// Length of the well-formed UTF-8 sequence at p (1 to 4), 0 when malformed.
size_t Utf8Length(const unsigned char* p, size_t left) {
  auto cont = [&](size_t i, unsigned char lo, unsigned char hi) {
    return i < left && p[i] >= lo && p[i] <= hi;
  };
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no UTF-16 surrogates
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Copies text to out (room for 4 bytes per input byte and a NUL) with control
// characters (C0, DEL, C1) and malformed UTF-8 written as \xNN, so that text
// from a request can neither end a log line nor drive a terminal.
void Escape(const char* text, size_t len, char* out) {
  static const char kHex[] = "0123456789abcdef";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < len;) {
    size_t n = Utf8Length(p + i, len - i);
    const bool control =
        n == 1 ? (p[i] < 0x20 || p[i] == 0x7F) : (n == 2 && p[i] == 0xC2 && p[i + 1] < 0xA0);
    if (n == 0 || control) {
      const size_t bad = n == 0 ? 1 : n;
      for (size_t k = 0; k < bad; ++k) {
        *out++ = '\\';
        *out++ = 'x';
        *out++ = kHex[p[i + k] >> 4];
        *out++ = kHex[p[i + k] & 0xF];
      }
      i += bad;
    } else {
      memcpy(out, p + i, n);
      out += n;
      i += n;
    }
  }
  *out = '\0';
}

}  // namespace

const char* BaseName(const char* file) {
  const char* slash = strrchr(file, '/');
  return slash ? slash + 1 : file;
}

void Write(const char* file, int line, bool suffix, const char* fmt, ...) {
  // Bodies are short; a port list can reach 1023 characters, so leave room.
  char buf[4096];
  int used = snprintf(buf, sizeof buf, "%s:%d ", BaseName(file), line);
  if (used < 0) return;
  if (static_cast<size_t>(used) < sizeof buf) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + used, sizeof buf - used, fmt, ap);
    va_end(ap);
    if (n > 0) used += n;
  }
  if (suffix && static_cast<size_t>(used) < sizeof buf) {
    snprintf(buf + used, sizeof buf - used, "[0x%04X %s:%d]", OLIBCErrGet(), OLIBCErrorGetFile(),
             OLIBCErrorGetLine());
  }
  // The whole line is escaped once, whatever part of it came from a request.
  char escaped[4 * sizeof buf + 1];
  Escape(buf, strlen(buf), escaped);
  syslog(LOG_ERR, "%s", escaped);
}

}  // namespace tclog
