// Chat between the host and the paired phones: CHAT in memory, "chat.json" on disk.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "core/json_text.h"

namespace tess::show {

inline constexpr size_t CHAT_MAX = 500;
inline constexpr size_t CHAT_TEXT_MAX = 500;
inline constexpr size_t CHAT_FROM_MAX = 24;
// Per caller address: at most CHAT_RATE_COUNT messages within CHAT_RATE_S seconds.
inline constexpr int CHAT_RATE_COUNT = 10;
inline constexpr double CHAT_RATE_S = 10.0;

// Raised on every message added and on clearing; the autosave compares it.
extern std::atomic<long long> CHAT_REV;

// Boot: reads "chat.json"; missing, unreadable or not an array gives an empty chat.
void load_chat();
// Writes "chat.json" through a temporary file; throws when the write fails.
void save_chat();
// A clean message list (ids renumbered from 1, the newest CHAT_MAX kept).
Json _chat_norm(const Json& items);
// The new message, or nullopt for an empty text or a sender over the rate limit.
std::optional<Json> chat_add(const std::string& from, const std::string& text, bool is_host,
                             const std::string& address);
// Every message with an id above since, oldest first.
Json chat_since(long long since);
// The whole list, oldest first (the show file's member).
Json chat_messages();
// Id of the newest message, 0 when none.
long long chat_last();
// Replaces the chat by a normalised copy of items and saves it (a failure is logged);
// the show file's open and new show. Does not mark the show unsaved.
void chat_replace(const Json& items);
// Empties the chat, saves it, raises CHAT_REV and marks the show unsaved.
void chat_clear();

void reset_chat_for_tests();
// The clock of the rate memory and the message times; nullptr restores the real one.
void set_chat_clock_for_tests(double (*now)());

}  // namespace tess::show
