#include <cstddef>
#include <cstdint>
#include <string>

#include "host/problem_report.h"

// Log files and operator text of any shape go through the scrubber before they leave.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string out = tess::host::scrub_secrets(text);
  // A secret is only ever shortened to the mark; nothing else grows the text.
  if (out.size() > text.size() + 9 * (text.size() / 2 + 1)) __builtin_trap();
  return 0;
}
