// Whole-buffer gzip for the TV data files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tess::rf {

// The inflated bytes of one complete gzip stream; nullopt when the bytes are not gzip, are
// cut short, fail their CRC or would inflate beyond limit. Never a partial result: a
// truncated station table must read as "no data", not as a shorter list.
std::optional<std::string> gunzip(std::string_view bytes, size_t limit = 256u << 20);
// A gzip stream of text (no name, zero time stamp). Throws std::runtime_error on failure.
std::string gzip(std::string_view text);

}  // namespace tess::rf
