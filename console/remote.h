// The remote-recall and follower settings ("remote.json"), the scene owner rule, remote
// recall by number or name, and the rules every console feed shares: when a reported
// console scene is new, how it is applied, how lockstep stores it. The follower's report
// (CONSOLE_LAST) and its traffic log (OSC_SEEN) live here too, in memory only.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/json_text.h"

namespace tess::console {

inline constexpr const char* DEFAULT_SCENE_ADDR = "/-show/prepos/current";
inline constexpr const char* LISTEN_SCENE_ADDR = "/tessarine/snapshot";
inline constexpr size_t OSC_SEEN_MAX = 40;

// The record with every member (defaults where the file has none).
Json remote_defaults();
void load_remote();
void save_remote();
// A copy of REMOTE; set_remote replaces members (and does not save).
Json remote();
void set_remote(const Json& members);
bool remote_allow();
// osc_family, else "x32" in poll mode and "digico" in listen mode.
std::string effective_family(const Json& rec);

// "console", "streamdeck" or "manual".
std::string scene_owner();
// [{"n", "name", "active"}] ordered by number (none sorts as 9999).
Json scenes_list();
// (403, -) when recall is off; (404, -) for no such scene; (200, name) or (500, -).
std::pair<int, std::optional<std::string>> remote_recall(std::optional<long long> num,
                                                         std::optional<std::string> name = std::nullopt);
// Lockstep: the cards stored as scene n (named by the console, else "Scene n"), made active.
bool console_store(long long n, const std::optional<std::string>& name);
// A recall event is new when it differs from the active scene; a state report when it
// differs from the last one applied (or, before the first, from the active scene).
bool _desk_scene_is_new(long long num, std::optional<long long> last, bool event);
// Recall scene num, or store it in lockstep; the outcome goes to CONSOLE_LAST.
bool _apply_console_scene(long long num, bool store_on, const std::optional<std::string>& name);
// A title the console gave its scene: the lockstep scene still named "Scene N" takes it.
void take_console_title(long long n, const std::string& title);

// CONSOLE_LAST: members are replaced, never merged deeper.
Json console_last();
void console_last_update(const Json& members);
// OSC_SEEN: the last 40 messages heard, oldest first.
void osc_seen_add(const std::string& addr, const Json& val);
Json osc_seen(size_t last_n = OSC_SEEN_MAX);
void osc_seen_clear();

double wall_now();
// A fresh world for tests.
void reset_remote_for_tests();

}  // namespace tess::console
