// Walk test: chosen channels recorded at meter rate while a technician walks the room
// with the transmitters, with spoken-style markers, kept as one file per recording.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace tess::monitor {

inline constexpr int WALK_MAX_CHANNELS = 16;
inline constexpr double WALK_MAX_SECONDS = 30 * 60;
inline constexpr int WALK_TICK_MS = 100;
// What the recorder has sampled reaches the disk at least this often; a crash loses less.
inline constexpr int WALK_FLUSH_TICKS = 10;
inline constexpr size_t WALK_MARKER_MAX = 120;
inline constexpr int WALK_MARKERS_PER_SECOND = 5;

// One answer of a walk-test operation: HTTP code, and the body (or the error text).
struct WalkAnswer {
  int code = 200;
  Json body;
};

// keys are "ip:ch" of channels the current status has; `by` is who asked (shown on markers).
WalkAnswer walk_start(const std::vector<std::string>& keys, const std::string& by);
WalkAnswer walk_stop();
WalkAnswer walk_marker(const std::string& text, const std::string& by);
// The recording in progress (or the last one's end and why), for every screen.
Json walk_state();
// Every kept recording, newest first: id, started, channels, length, markers, end.
Json walk_list();
// A recording in columns for drawing, with dropout spans, as JSON text; nullopt for an
// unknown id or a file that is no recording.
std::optional<std::string> walk_read_text(const std::string& id);
std::optional<Json> walk_read(const std::string& id);
// One row per sample and channel, markers on their own rows.
std::optional<std::string> walk_csv(const std::string& id);
// A recording being written cannot be deleted.
WalkAnswer walk_delete(const std::string& id);

// Recordings attached to the show travel inside the show file; the list of their ids is a
// live file of the show.
inline constexpr const char* WALK_ATTACHED_FILE = "walk_attached.json";
WalkAnswer walk_attach(const std::string& id, bool on);
// The show file's member: [{"id", "text"}] of every attached recording.
Json walk_show_export();
// An opened show: its recordings are added where missing and become the attached ones.
// Returns how many it carried.
size_t walk_show_import(const Json& member);
// A new show attaches nothing (the recordings stay in the data folder).
void walk_show_new();

std::filesystem::path walk_dir();
// Recording ids are file names the recorder made: digits, dashes and a letter suffix.
bool valid_walk_id(const std::string& id);

// Parses a recording file's text; a line cut by a crash ends the data without an error.
Json parse_walk_text(const std::string& text, const std::string& id);

// Tests: where samples come from (default: the current backend), and a full stop of any
// recording in progress.
void set_walk_source_for_tests(std::function<Json()> source);
void reset_walk_for_tests();

}  // namespace tess::monitor
