// The one JSON writer: ", " and ": " separators, ASCII only (\u escapes, surrogate pairs).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace tess {

using Json = nlohmann::ordered_json;

std::string to_json_text(const Json& value);

}  // namespace tess
