// The backup frequency list BACKUPS ("backups.json"): spare frequencies in the US core,
// kept clear by the suggestions and watched like carriers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace tess::rf {

inline constexpr const char* BACKUPS_FILE = "backups.json";
inline constexpr double BACKUP_LO_MHZ = 470.0;
inline constexpr double BACKUP_HI_MHZ = 608.0;
inline constexpr size_t BACKUPS_BODY_MAX = 200000;

// Every \d{3}\.\d{1,3} of the text, left to right, rounded to 3 decimals, in 470..608 MHz,
// each value once, in order of first appearance.
std::vector<double> parse_backups(std::string_view text);

// The list in MHz, and as the JSON array [{"mhz": ...}, ...].
std::vector<double> backups();
Json backups_json();
void set_backups(std::vector<double> mhz);
// The backups in whole hertz, list order.
std::vector<std::int64_t> backup_freqs_hz();

// Start-up: the file's entries in 470..608 MHz; a missing or bad file, or any entry without a
// usable mhz, gives an empty list.
void load_backups();
// Writes "backups.json" through a .tmp file under STORE_LOCK; counts as a show change. Throws.
void save_backups();

// An entry's mhz rounded to 3 decimals when it is a number (or numeric text) in 470..608.
std::optional<double> _usable_mhz(const Json& entry);

// Show-file hooks: export is the JSON list; import keeps the usable entries, replaces the
// list, saves (a failure is logged) and returns how many it took; a new show empties it.
Json export_backups();
size_t import_backups(const Json& entries);
void new_show_backups();

void reset_backups_for_tests();

}  // namespace tess::rf
