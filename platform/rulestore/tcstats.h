// Class statistics as `tc -s class show dev DEV` prints them. tc 6.1 prints
// HTB classes as text even when asked for JSON, so the text is what is read.
// The parser is a pure function of the text: no I/O, no global state.
#ifndef ORVI_TCSTATS_H
#define ORVI_TCSTATS_H

#include <cstdint>
#include <string>
#include <vector>

namespace tcstats {

struct ClassStats {
  uint32_t handle = 0;  // major << 16 | minor, as tc's "1:10" names it
  uint64_t bytes = 0;
  uint64_t packets = 0;
  uint64_t drops = 0;
  uint64_t overlimits = 0;
  uint64_t rateBits = 0;  // bits/s of the class's rate estimator; 0 without one
  uint64_t ratePackets = 0;
};

// The classes of the text in the order printed. A class whose handle or
// "Sent" line cannot be read is left out; unknown lines are skipped.
std::vector<ClassStats> ParseClassStats(const std::string& text);

}  // namespace tcstats

#endif
