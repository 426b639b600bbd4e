// Channel annotations: labels, tape colours, groups, console channels and in-ear links,
// each a JSON object keyed by channel key in its own file of the data folder.
//
// Every load reads the file: other writers (show import, scenes, re-keying) replace these
// files too, and a copy held here could go stale behind their backs.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "core/json_text.h"

namespace tess::show {

inline constexpr size_t KEY_MAX = 64;
inline constexpr size_t LABEL_MAX = 60;
inline constexpr size_t COLOR_MAX = 16;
inline constexpr size_t GROUP_MAX = 24;

// Every character that is not a letter or digit (of any script) becomes "_".
std::string safe_key(const std::string& key);

// The first n characters (code points) of a UTF-8 text.
std::string cut_chars(const std::string& text, size_t n);
// Blanks (Unicode white space included) removed from both ends.
std::string trim_text(const std::string& text);
// Letters, digits, underscore, blank and hyphen only.
std::string group_chars(const std::string& text);
// "#" and 3 to 8 hex digits, or 1 to 16 ASCII letters.
bool color_ok(const std::string& c);

Json load_labels();
void save_labels(const Json& map);
Json load_colors();
void save_colors(const Json& map);
Json load_groups();
void save_groups(const Json& map);
Json load_consolech();
void save_consolech(const Json& map);
Json load_iemlinks();
void save_iemlinks(const Json& map);

// The store rules, applied on load and save.
Json clean_groups(const Json& map);
// Only the colours POST /color takes (color_ok): a colour is put into every dashboard's CSS.
Json clean_colors(const Json& map);
Json clean_consolech(const Json& map);
Json clean_iemlinks(const Json& map);

// Whether label changes are written into the gear; kept as `write_names` in "remote.json".
bool write_names();
void set_write_names(bool on);

// Name and face follow a person to the mic they wear; tape, group and console channel stay.
bool swap_person(const std::string& a, const std::string& b);

}  // namespace tess::show
