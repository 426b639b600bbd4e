// The size and face box of a JPEG, read from its headers and "tsq-frame:" comments.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/json_text.h"

namespace tess::show {

// [width, height] or [width, height, x, y, w, h]; nullopt when the bytes are not a JPEG or
// no frame header comes before the scan. Never reads outside `bytes`.
std::optional<Json> jpeg_frame(std::string_view bytes);

}  // namespace tess::show
