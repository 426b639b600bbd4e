// Host preferences: display name and accent, update preference, reload-last-show prompt,
// and the shared card layout every screen follows. Each lives in memory and in its own file.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/json_text.h"

namespace tess::show {

inline constexpr size_t HOST_LABEL_MAX = 40;
inline constexpr size_t VIEW_LIST_MAX = 512;
inline constexpr double VIEW_COORD_MAX = 100000;

// --- host label and accent ("host_label.json")
void load_host_label();
// Saves both members; a missing argument keeps that member. Throws when the write fails.
void save_host_label(std::optional<std::string> name = std::nullopt, std::optional<std::string> accent = std::nullopt);
// The stored name; empty in demo mode gives "Host Name", else the computer's host name.
std::string host_label();
std::string stored_host_name();
std::string host_accent();
std::string computer_host_name();
// The text lower-cased when it is "#" and six hexadecimal digits, else empty.
std::string _accent_ok(const std::string& text);
// What a name typed into the host label means: a plain name, or one of the two accent phrases.
enum class LabelPhrase { name, pick_accent, clear_accent };
LabelPhrase label_phrase(const std::string& typed);
// Trimmed, cut to HOST_LABEL_MAX bytes without splitting a UTF-8 sequence.
std::string clean_host_name(const std::string& text);

// --- update preference ("update.json")
void load_update_pref();
void save_update_pref(bool on);
bool update_pref();

// --- reload-last-show prompt ("startup.json") and its state at boot
bool load_startup();
void save_startup(bool on);
// Show summary as the show-file module gives it: file, dirty, scenes, labels, autosave, autosave_ts.
using SummaryFn = std::function<Json()>;
void set_show_summary(SummaryFn fn);
Json show_summary_now();
// Takes the summary and decides whether the prompt is pending (boot step 3).
void prepare_startup_prompt();
Json _startup_payload(bool consume);
// "9:05 PM, Dec 15" in local time.
std::string startup_time_text(double epoch_seconds);

// --- shared view ("view.json")
void load_view();
// Throws when the write fails.
void save_view();
Json update_view(const Json& patch);
// The view base with a patch applied by the view's own checks; changes nothing stored.
Json _view_with(Json base, const Json& patch);
Json view_copy();
bool view_key_ok(const Json& key);

// Forgets every value held in memory (tests build a fresh world).
void reset_host_prefs_for_tests();

}  // namespace tess::show
