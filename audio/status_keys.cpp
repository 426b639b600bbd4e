/*
 * Answers the audio status values from the capture state and the hub, giving null for an empty
 * note and an empty object without a hub.
 */
#include "audio/status_keys.h"

#include <nlohmann/json.hpp>

#include "audio/audio_hub.h"

namespace tess::audio::status_keys {

bool audio_available() { return _audio_available(); }

Json audio_note() {
  const CaptureState st = capture_state();
  return st.note.empty() ? Json(nullptr) : Json(st.note);
}

Json patches() {
  AudioHub* hub = _audio_available() ? audio_hub() : nullptr;
  return hub ? hub->patch_map() : Json::object();
}

}  // namespace tess::audio::status_keys
