// Request text and program output on a log line: one function, so that no
// caller can forge a line or smuggle terminal control sequences into a log.
#ifndef ORVI_LOG_TEXT_H
#define ORVI_LOG_TEXT_H

#include <string>

namespace orvi {

// `text` with every control character (C0, DEL, and C1 written in UTF-8) and
// every byte that is not part of well-formed UTF-8 written as \xNN. Printable
// text, backslashes and multi-byte characters included, is unchanged.
std::string EscapeLogText(const std::string& text);

}  // namespace orvi

#endif
