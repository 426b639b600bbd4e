// The monitor-only lock: while on, phones and integrations may look, identify and listen but
// change nothing (the request gate refuses their changing routes). The host switches it; an
// optional 4 to 8 digit PIN is asked to switch it off. Kept in "monitor_lock.json" and in the
// show file; the PIN only as a salted PBKDF2 digest.
#pragma once

#include <string>

#include "core/json_text.h"

namespace tess::show {

inline constexpr int MONITOR_PIN_ROUNDS = 60000;

enum class LockResult { ok, bad_pin_format, wrong_pin };

void load_monitor_lock();
// Switches the lock on (with pin, empty for none) or off (pin must match a PIN that was set).
// Saves the file; throws when the write fails.
LockResult set_monitor_lock(bool on, const std::string& pin);
bool monitor_lock_on();
bool monitor_lock_has_pin();
// {"on", "pin"} for the status payload: never the digest.
Json monitor_lock_status();
// {"on", "salt", "hash"} for the show file.
Json export_monitor_lock();
// A show file's lock: a digest that is not salt and hash hex means no PIN. Saves.
void import_monitor_lock(const Json& v);
// 4 to 8 decimal digits.
bool monitor_pin_format_ok(const std::string& pin);
void reset_monitor_lock_for_tests();

}  // namespace tess::show
