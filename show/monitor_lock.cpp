/*
 * Holds the monitor-only switch and its optional PIN digest in memory, and mirrors them to a JSON
 * file and to the request gate's flag. Switching and importing go through store() under
 * STORE_LOCK, which is taken before LOCK_STATE_MUTEX; the inner mutex covers only short reads and
 * writes, so the slow digest runs without it. load_monitor_lock() goes the other way, from file to
 * memory and flag, without saving. The count of wrong PINs lives in memory alone.
 */
#include "show/monitor_lock.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/debug_log.h"
#include "core/settings_file.h"
#include "core/store_lock.h"
#include "core/thread_annotations.h"
#include "http/access_control.h"
#include "http/crypto.h"

namespace tess::show {
namespace {

const char* const LOCK_FILE = "monitor_lock.json";

struct LockState {
  bool on = false;
  std::string salt;  // 32 hex digits, empty when no PIN is set
  std::string hash;  // 64 hex digits
};

Mutex LOCK_STATE_MUTEX;
LockState LOCK_STATE GUARDED_BY(LOCK_STATE_MUTEX);
// Wrong PINs in a row and when the next try may come (back-off against guessing).
int WRONG_PINS GUARDED_BY(LOCK_STATE_MUTEX) = 0;
double NEXT_TRY GUARDED_BY(LOCK_STATE_MUTEX) = 0;

double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
std::atomic<double (*)()> LOCK_CLOCK{steady_now};

bool hex_of(const std::string& s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The salt goes in as its 32 hex characters, not as the 16 bytes they stand for; hashing the
// decoded bytes would make stored digests stop matching.
std::string pin_digest(const std::string& pin, const std::string& salt_hex) {
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()),
                        reinterpret_cast<const unsigned char*>(salt_hex.data()), static_cast<int>(salt_hex.size()),
                        MONITOR_PIN_ROUNDS, EVP_sha256(), sizeof out, out) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return http::hex(std::string(reinterpret_cast<const char*>(out), sizeof out));
}

LockState from_json(const Json& v) {
  LockState s;
  s.on = settings::get_bool(v, "on", false);
  std::string salt = settings::get_string(v, "salt", ""), hash = settings::get_string(v, "hash", "");
  // Salt and hash are taken together or not at all, so a damaged pair leaves a lock without a PIN;
  // the on flag is kept either way.
  if (hex_of(salt, 32) && hex_of(hash, 64)) {
    s.salt = salt;
    s.hash = hash;
  }
  return s;
}

Json to_json(const LockState& s) {
  return Json{{"on", s.on}, {"salt", s.salt}, {"hash", s.hash}};
}

// Memory and file change together under the store lock; the gate's flag follows memory.
void store(const LockState& next) {
  RecursiveLock hold(STORE_LOCK);
  // Saving comes first: when it throws, memory and the gate's flag still hold the old state.
  settings::save(LOCK_FILE, to_json(next), settings::FileMode::secret);
  {
    MutexLock m(LOCK_STATE_MUTEX);
    LOCK_STATE = next;
  }
  http::set_monitor_only(next.on);
}

}  // namespace

bool monitor_pin_format_ok(const std::string& pin) {
  if (pin.size() < 4 || pin.size() > 8) return false;
  for (char c : pin)
    if (c < '0' || c > '9') return false;
  return true;
}

void load_monitor_lock() {
  LockState s;
  if (auto v = settings::load(LOCK_FILE)) s = from_json(*v);
  {
    MutexLock m(LOCK_STATE_MUTEX);
    LOCK_STATE = s;
  }
  http::set_monitor_only(s.on);
}

LockResult set_monitor_lock(bool on, const std::string& pin) {
  RecursiveLock hold(STORE_LOCK);
  LockState cur;
  // Read once, so the wait check and a new NEXT_TRY count from the same instant.
  const double now = LOCK_CLOCK.load()();
  {
    MutexLock m(LOCK_STATE_MUTEX);
    cur = LOCK_STATE;
    if (cur.on && !cur.hash.empty() && now < NEXT_TRY) return LockResult::too_soon;
  }
  if (cur.on && !cur.hash.empty()) {
    // Something that is no PIN at all tells a guesser nothing and costs no try.
    if (!monitor_pin_format_ok(pin)) return LockResult::wrong_pin;
    if (!http::equal_ct(pin_digest(pin, cur.salt), cur.hash)) {
      MutexLock m(LOCK_STATE_MUTEX);
      // The third wrong PIN waits ldexp(1, 0) = 1 s, the fourth 2 s, the eighth 32 s; the ninth
      // gives 64 s, cut to 60. Capping the exponent at 8 keeps the value small however long the
      // guessing goes on.
      if (++WRONG_PINS >= MONITOR_PIN_FREE_TRIES)
        NEXT_TRY =
            now + std::min(MONITOR_PIN_WAIT_MAX, std::ldexp(1.0, std::min(WRONG_PINS - MONITOR_PIN_FREE_TRIES, 8)));
      return LockResult::wrong_pin;
    }
    MutexLock m(LOCK_STATE_MUTEX);
    WRONG_PINS = 0;
    NEXT_TRY = 0;
  }
  // The right PIN switching on again: the lock stays as it is.
  if (on && cur.on && !cur.hash.empty()) return LockResult::ok;
  // Switching off stores this empty state, so salt and hash are dropped and the next switching on
  // starts without the old PIN.
  LockState next;
  if (on) {
    if (!pin.empty() && !monitor_pin_format_ok(pin)) return LockResult::bad_pin_format;
    next.on = true;
    if (!pin.empty()) {
      // A new salt each time gives the same PIN a different digest.
      next.salt = http::hex(http::secure_random_bytes(16));
      next.hash = pin_digest(pin, next.salt);
    }
  }
  store(next);
  return LockResult::ok;
}

bool monitor_lock_on() {
  MutexLock m(LOCK_STATE_MUTEX);
  return LOCK_STATE.on;
}

bool monitor_lock_has_pin() {
  MutexLock m(LOCK_STATE_MUTEX);
  return !LOCK_STATE.hash.empty();
}

Json monitor_lock_status() {
  MutexLock m(LOCK_STATE_MUTEX);
  return Json{{"on", LOCK_STATE.on}, {"pin", !LOCK_STATE.hash.empty()}};
}

Json export_monitor_lock() {
  MutexLock m(LOCK_STATE_MUTEX);
  return to_json(LOCK_STATE);
}

void import_monitor_lock(const Json& v) {
  if (!v.is_object()) return;
  RecursiveLock hold(STORE_LOCK);
  // STORE_LOCK keeps set_monitor_lock() from changing the state between these two reads and the
  // store.
  if (monitor_lock_on() && monitor_lock_has_pin()) return;
  store(from_json(v));
}

double monitor_pin_wait() {
  MutexLock m(LOCK_STATE_MUTEX);
  return std::max(0.0, NEXT_TRY - LOCK_CLOCK.load()());
}

void set_monitor_lock_clock_for_tests(double (*now)()) {
  LOCK_CLOCK = now ? now : steady_now;
}

void reset_monitor_lock_for_tests() {
  {
    MutexLock m(LOCK_STATE_MUTEX);
    LOCK_STATE = LockState{};
    WRONG_PINS = 0;
    NEXT_TRY = 0;
  }
  http::set_monitor_only(false);
}

}  // namespace tess::show
