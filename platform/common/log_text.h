// Request text and program output on a log line: one implementation, so that
// no caller can forge a line or smuggle terminal control sequences into a
// log. Header only: the module, which links no platform internals, uses it
// too.
#ifndef ORVI_LOG_TEXT_H
#define ORVI_LOG_TEXT_H

#include <cstddef>
#include <string>

namespace orvi {

namespace logtext {

// Length of the well-formed UTF-8 sequence at p (1 to 4), 0 when malformed.
inline size_t Utf8Length(const unsigned char* p, size_t left) {
  auto cont = [&](size_t i, unsigned char lo, unsigned char hi) {
    return i < left && p[i] >= lo && p[i] <= hi;
  };
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // No overlong forms (E0) and no UTF-16 surrogates (ED).
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

}  // namespace logtext

// Hands `text` to put(const char* data, size_t size) piece by piece, with
// every control character (C0, DEL, and C1 written in UTF-8) and every byte
// that is not part of well-formed UTF-8 written as \xNN: at most four bytes
// out per byte in. Printable text, backslashes and multi-byte characters
// included, is unchanged.
template <class Put>
void EscapeLogBytes(const char* text, size_t size, Put put) {
  static const char kHex[] = "0123456789abcdef";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < size;) {
    const size_t n = logtext::Utf8Length(p + i, size - i);
    // C1 controls (U+0080..U+009F) are C2 80..C2 9F: terminals act on them too.
    const bool control =
        n == 1 ? (p[i] < 0x20 || p[i] == 0x7F) : (n == 2 && p[i] == 0xC2 && p[i + 1] < 0xA0);
    if (n == 0 || control) {
      const size_t bad = n == 0 ? 1 : n;
      for (size_t k = 0; k < bad; ++k) {
        const char escaped[4] = {'\\', 'x', kHex[p[i + k] >> 4], kHex[p[i + k] & 0xF]};
        put(escaped, sizeof escaped);
      }
      i += bad;
    } else {
      put(text + i, n);
      i += n;
    }
  }
}

// `text` escaped as EscapeLogBytes does.
inline std::string EscapeLogText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  EscapeLogBytes(text.data(), text.size(),
                 [&out](const char* data, size_t size) { out.append(data, size); });
  return out;
}

}  // namespace orvi

#endif
