// The monitor-only lock: while on, phones and integrations may look, identify and listen but
// change nothing (the request gate refuses their changing routes). The host switches it; an
// optional 4 to 8 digit PIN is asked to switch it off. Kept in "monitor_lock.json" and in the
// show file; the PIN only as a salted PBKDF2 digest.
#pragma once

#include <string>

#include "core/json_text.h"

namespace tess::show {

inline constexpr int MONITOR_PIN_ROUNDS = 60000;

enum class LockResult { ok, bad_pin_format, wrong_pin, too_soon };
// Wrong PINs allowed before each further guess waits: 1 s, doubling up to the cap.
inline constexpr int MONITOR_PIN_FREE_TRIES = 3;
inline constexpr double MONITOR_PIN_WAIT_MAX = 60.0;

void load_monitor_lock();
// Switches the lock on (with pin, empty for none) or off. While a PIN is set, either needs it
// (switching on again keeps the lock as it is); after MONITOR_PIN_FREE_TRIES wrong PINs each
// further try waits out a back-off (too_soon, the PIN not even checked). Saves the file;
// throws when the write fails.
LockResult set_monitor_lock(bool on, const std::string& pin);
bool monitor_lock_on();
bool monitor_lock_has_pin();
// {"on", "pin"} for the status payload: never the digest.
Json monitor_lock_status();
// {"on", "salt", "hash"} for the show file.
Json export_monitor_lock();
// A show file's lock: a digest that is not salt and hash hex means no PIN. Saves. A lock with
// a PIN on this host stays as it is.
void import_monitor_lock(const Json& v);
// 4 to 8 decimal digits.
bool monitor_pin_format_ok(const std::string& pin);
void reset_monitor_lock_for_tests();
// Seconds until the next PIN may be tried (0: now).
double monitor_pin_wait();
void set_monitor_lock_clock_for_tests(double (*now)());

}  // namespace tess::show
