// What the status payload takes from the audio solo.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.h"

namespace tess::audio::status_keys {

// Audio capture is available.
bool audio_available();
// The audio patch map; {} when there is no audio hub.
Json patches();

}  // namespace tess::audio::status_keys
