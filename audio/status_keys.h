// What the status payload takes from the audio solo.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.h"

namespace tess::audio::status_keys {

// The audio solo is there (the test tone at least); never waits on the sound system.
bool audio_available();
// Why the capture inputs are not listed (looking, overran, no library); null when they are.
Json audio_note();
// The audio patch map; {} when there is no audio hub.
Json patches();

}  // namespace tess::audio::status_keys
