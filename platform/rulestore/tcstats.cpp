// Reading of `tc -s class show` text. One class is printed as
//   class htb 1:10 parent 1:1 leaf 10: prio 0 rate 800Kbit ceil 8Mbit ...
//    Sent 208400 bytes 200 pkt (dropped 0, overlimits 0 requeues 0)
//    rate 151408bit 18pps backlog 0b 0p requeues 0      (with an estimator)
//    lended: 200 borrowed: 0 giants: 0 ...
// The first line's "rate" is the configured one; only an indented line that
// starts with "rate" is the estimate.
#include "tcstats.h"

#include <sstream>

namespace tcstats {
namespace {

// Decimal digits only, no overflow.
bool ParseU64(const std::string& s, uint64_t* out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// 0 to ffff in hex; "" counts as 0, as tc leaves out a zero part.
bool ParseHex16(const std::string& s, uint32_t* out) {
  if (s.size() > 4) return false;
  uint32_t v = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

// "1:10", ":10" or "1:".
bool ParseHandle(const std::string& s, uint32_t* out) {
  size_t colon = s.find(':');
  uint32_t major = 0, minor = 0;
  if (colon == std::string::npos || s.size() == 1 || !ParseHex16(s.substr(0, colon), &major) ||
      !ParseHex16(s.substr(colon + 1), &minor))
    return false;
  *out = major << 16 | minor;
  return true;
}

// A number followed by exactly `suffix` after an optional SI prefix
// (K, M, G, T: powers of 1000), as tc prints rates ("151408bit", "8Mbit").
bool ParseScaled(const std::string& s, const std::string& suffix, uint64_t* out) {
  if (s.size() <= suffix.size() || s.compare(s.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  std::string number = s.substr(0, s.size() - suffix.size());
  uint64_t scale = 1;
  const char* prefixes = "KMGT";
  for (int i = 0; i < 4; ++i) {
    if (!number.empty() && number.back() == prefixes[i]) {
      number.pop_back();
      for (int k = 0; k <= i; ++k) scale *= 1000;
      break;
    }
  }
  uint64_t v = 0;
  if (!ParseU64(number, &v) || v > UINT64_MAX / scale) return false;
  *out = v * scale;
  return true;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    // "(dropped 0, overlimits 0 requeues 0)": the punctuation is not part of a word.
    if (c == ' ' || c == '\t' || c == '(' || c == ')' || c == ',') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

// Value of the word after `key`, when it is a number.
bool After(const std::vector<std::string>& w, const char* key, uint64_t* out) {
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    if (w[i] == key) return ParseU64(w[i + 1], out);
  }
  return false;
}

}  // namespace

std::vector<ClassStats> ParseClassStats(const std::string& text) {
  std::vector<ClassStats> out;
  std::istringstream lines(text);
  std::string line;
  ClassStats current;
  bool inClass = false;  // a class line was read and its handle is usable
  bool sent = false;     // ... and its Sent line too
  auto finish = [&]() {
    if (inClass && sent) out.push_back(current);
    inClass = sent = false;
  };
  while (std::getline(lines, line)) {
    const std::vector<std::string> w = Words(line);
    if (w.empty()) continue;
    const bool indented = line[0] == ' ' || line[0] == '\t';
    if (!indented && w[0] == "class") {
      finish();
      current = ClassStats();
      inClass = w.size() >= 3 && ParseHandle(w[2], &current.handle);
      continue;
    }
    if (!inClass || !indented) continue;
    if (w[0] == "Sent" && !sent) {
      sent = w.size() >= 5 && w[2] == "bytes" && w[4] == "pkt" && ParseU64(w[1], &current.bytes) &&
             ParseU64(w[3], &current.packets);
      if (!sent) {
        inClass = false;  // a class without readable counters is left out
        continue;
      }
      After(w, "dropped", &current.drops);
      After(w, "overlimits", &current.overlimits);
    } else if (w[0] == "rate" && w.size() >= 3) {
      uint64_t bits = 0, packets = 0;
      if (ParseScaled(w[1], "bit", &bits) && ParseScaled(w[2], "pps", &packets)) {
        current.rateBits = bits;
        current.ratePackets = packets;
      }
    }
  }
  finish();
  return out;
}

}  // namespace tcstats
