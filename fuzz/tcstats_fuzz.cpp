// Fuzz entry point for the reader of `tc -s class show` text: whatever tc
// (or a stranger in its place) prints must not crash, leak or overflow it.
#include <cstdint>
#include <string>

#include "tcstats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tcstats::ParseClassStats(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
