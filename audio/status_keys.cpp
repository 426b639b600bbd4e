#include "audio/status_keys.h"

#include <nlohmann/json.hpp>

namespace tess::audio::status_keys {

bool audio_available() { return false; }
Json patches() { return Json::object(); }

}  // namespace tess::audio::status_keys
