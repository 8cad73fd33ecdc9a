// ASCII case folding for names, schemes and header values compared without
// regard to case: the same in every locale, and never touching bytes of
// multi-byte characters.
#ifndef ORVI_ASCII_CASE_H
#define ORVI_ASCII_CASE_H

#include <string>

namespace orvi {

inline char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with its ASCII letters in lower case.
inline std::string Lower(std::string text) {
  for (char& c : text) c = Lower(c);
  return text;
}

}  // namespace orvi

#endif
