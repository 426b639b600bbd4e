/*
 * Keeps an analyzer sweeping in a background thread and publishes what it hears around the
 * coordinated frequencies. Each pass opens a driver if there is none, sweeps the overview band and
 * one window of targets, grades the result against the intermodulation products, and swaps in new
 * immutable snapshots that readers share. lock_ guards driver, targets and snapshots, text_mutex_
 * the status texts, wake_mutex_ the stop and wake flags; the sweep plan, holds and attempts belong
 * to the loop thread. The second half manages one live and one simulated monitor for the program
 * and builds the views for polling.
 */
#include "spectrum/rf_monitor.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>
#include <numeric>
#include <regex>

#include "backends/live_set.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/settings_file.h"
#include "core/store_lock.h"
#include "platform/thread_name.h"
#include "rf/band_profiles.h"
#include "spectrum/drivers/harogic.h"
#include "spectrum/drivers/rf_explorer.h"
#include "spectrum/drivers/scpi.h"
#include "spectrum/drivers/signal_hound.h"
#include "spectrum/drivers/simulator.h"
#include "spectrum/drivers/text_util.h"
#include "spectrum/drivers/tinysa.h"

namespace tess::spectrum {
namespace {

// The order is the priority: the first driver that detects a device wins. The network analyzer is
// tried only when an address is set, and since this list is rebuilt for each search, a changed
// address is picked up.
DriverList real_drivers() {
  DriverList v;
  if (!_trim(scpi_addr()).empty()) v.push_back(std::make_shared<NetworkAnalyzerDriver>());
  v.push_back(std::make_shared<TinySADriver>());
  v.push_back(std::make_shared<RFExplorerDriver>());
  v.push_back(std::make_shared<HarogicDriver>());
  v.push_back(std::make_shared<SignalHoundDriver>());
  return v;
}

}  // namespace

// This text is the key for readings and holds, so lookups must go through it. It rounds to 1 kHz:
// 470125000 and 470125100 Hz both give "470.125 MHz" and share one entry.
std::string freq_key(double hz) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.3f MHz", hz / 1e6);
  return buf;
}

// Delays a bad verdict until it has come RISK_HOLD_SWEEPS times in a row, while "clear" applies at
// once. Were the limit 3, the raw run intermod, intermod, intermod would show clear, clear,
// intermod; a change to another verdict starts again at 1.
std::string _hold_step(Hold& h, const std::string& raw) {
  if (raw == "clear") {
    h = Hold{"clear", 0};
    return "clear";
  }
  h.count = raw == h.verdict ? h.count + 1 : 1;
  h.verdict = raw;
  return h.count < RISK_HOLD_SWEEPS ? "clear" : raw;
}

// Collects the third-order products 2a-b and a+b-c that fall within the guard distance of a target
// but not on an occupied carrier. Targets 500.0 and 500.4 MHz, for example, yield the candidates
// 499.6 and 500.8. The result in p_ is ascending and free of duplicates, which between() depends
// on.
ProductSet::ProductSet(const std::vector<double>& targets) {
  const size_t n = targets.size();
  if (n < 2) return;
  // Targets are whole hertz (set_targets truncates), so the products are exact in integers.
  std::vector<int64_t> f;
  f.reserve(n);
  for (double x : targets) f.push_back(static_cast<int64_t>(std::llround(x)));
  std::vector<int64_t> t = f;
  std::sort(t.begin(), t.end());
  t.erase(std::unique(t.begin(), t.end()), t.end());
  if (t.size() < 2) return;  // every product of one value is that value: on the carrier
  const int64_t occ = static_cast<int64_t>(OCCUPIED_KHZ * 1000), guard = static_cast<int64_t>(GUARD_KHZ * 1000);
  // The product set grows with the cube of the targets. A map of 8 kHz cells says for most
  // products at once whether they are kept (inside a guard zone, clear of every carrier) or
  // dropped; only cells that straddle a zone edge need the exact test.
  const int64_t lo = t.front() - guard, hi = t.back() + guard;
  constexpr int SHIFT = 13;
  constexpr int64_t CELL = int64_t{1} << SHIFT;
  const size_t cells = static_cast<size_t>((hi - lo) >> SHIFT) + 1;
  enum : unsigned char { G_FULL = 1, G_PART = 2, O_FULL = 4, O_PART = 8 };
  std::vector<unsigned char> map(cells, 0);
  auto mark = [&](int64_t a, int64_t b, unsigned char full, unsigned char part) {
    // A cell wholly inside a to b gets the full flag, one that is only touched the partial flag.
    // Counting from lo = 0, the zone 4000 to 20000 marks cells 0 and 2 as partial and cell 1 (8192
    // to 16383) as full.
    for (int64_t c = (a - lo) >> SHIFT; c <= (b - lo) >> SHIFT; ++c) {
      const int64_t c0 = lo + c * CELL, c1 = c0 + CELL - 1;
      map[static_cast<size_t>(c)] |= (c0 >= a && c1 <= b) ? full : part;
    }
  };
  for (int64_t x : t) {
    mark(x - guard, x + guard, G_FULL, G_PART);
    mark(x - occ, x + occ, O_FULL, O_PART);
  }
  enum : unsigned char { DROP, KEEP, CHECK };
  for (auto& m : map) {
    // Being on a carrier outranks being in a guard zone, since a cell may lie in the guard of one
    // target and on another. A cell covered jointly by two zones that each touch it partly ends as
    // CHECK, which costs time but not accuracy.
    if ((m & O_FULL) || !(m & (G_FULL | G_PART)))
      m = DROP;
    else if ((m & G_FULL) && !(m & O_PART))
      m = KEEP;
    else
      m = CHECK;
  }
  auto kept = [&](int64_t p) {
    if (p < lo || p > hi) return false;
    const unsigned char m = map[static_cast<size_t>((p - lo) >> SHIFT)];
    if (m == DROP) return false;
    if (m == CHECK) {
      // The first target at or above p - guard decides whether p is in some guard zone. The second
      // search may start from there only because the occupied half-width is taken to be no larger
      // than the guard; keep that relation when changing the constants.
      auto it = std::lower_bound(t.begin(), t.end(), p - guard);
      if (it == t.end() || *it > p + guard) return false;  // beyond every guard zone: never a hit
      it = std::lower_bound(it, t.end(), p - occ);
      if (it != t.end() && *it <= p + occ) return false;  // on a coordinated carrier
    }
    return true;
  };
  // Every product lies on the lattice t0 + k*g (g: the gcd of the spacings), so one bit per
  // lattice point dedupes the millions of candidates of a big plan without holding them.
  int64_t g = 0;
  // At least two distinct targets remain here, so g is above zero. Spacings of 400 and 1000 kHz
  // from the lowest target give g = 200 kHz.
  for (int64_t x : t) g = std::gcd(g, x - t.front());
  // The lowest lattice point not below lo. With a guard of 500 kHz and g = 200 kHz it lies 400 kHz
  // under the lowest target.
  const int64_t base = t.front() - (t.front() - lo) / g * g;
  const uint64_t bits = static_cast<uint64_t>((hi - base) / g) + 1;
  constexpr uint64_t MAX_BITS = uint64_t{1} << 26;  // 8 MB, freed when the set is built
  std::vector<uint64_t> seen;
  std::vector<int64_t> buffer, merged;
  // An empty bitmap is the signal for the fallback: when the lattice has too many points, products
  // are gathered in a buffer and merged instead.
  if (bits <= MAX_BITS) seen.assign((bits + 63) / 64, 0);
  // Folds the buffer into the sorted p_ and drops repeats, so memory follows the number of
  // distinct products rather than candidates.
  auto flush = [&] {
    std::sort(buffer.begin(), buffer.end());
    buffer.erase(std::unique(buffer.begin(), buffer.end()), buffer.end());
    merged.clear();
    std::set_union(p_.begin(), p_.end(), buffer.begin(), buffer.end(), std::back_inserter(merged));
    p_.swap(merged);
    buffer.clear();
  };
  // Feeds the two-signal products, then the three-signal ones, to consider. The sum is symmetric,
  // so j starts above i and each pair is formed once. full is asked once per outer round, which
  // keeps its cost out of the inner loops.
  auto run = [&](const std::vector<int64_t>& v, auto&& consider, auto&& full) {
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j)
        if (i != j) consider(2 * v[i] - v[j]);
    for (size_t i = 0; i < n; ++i) {
      if (full()) return;
      for (size_t j = i + 1; j < n; ++j) {
        const int64_t s = v[i] + v[j];
        for (size_t k = 0; k < n; ++k)
          if (k != i && k != j) consider(s - v[k]);
      }
    }
  };
  if (!seen.empty()) {
    // In lattice units the products need no division.
    std::vector<int64_t> u;
    u.reserve(n);
    for (int64_t x : f) u.push_back((x - base) / g);
    const int64_t last = static_cast<int64_t>(bits);
    // A dense plan's products soon take every keepable lattice point; then the rest is moot.
    size_t keepable = 0, found = 0;
    // Counts the points that could pass at all; once found reaches this number no further product
    // can add anything. If it is zero, the three-signal loop ends before its first round.
    for (int64_t k = 0; k < last; ++k) keepable += kept(base + k * g);
    run(
        u,
        [&](int64_t k) {
          // The range test must come first, as k indexes the bitmap. The bit test comes before
          // kept() because repeats are frequent and cheap to reject this way.
          if (k < 0 || k >= last || (seen[static_cast<size_t>(k) >> 6] >> (k & 63) & 1) || !kept(base + k * g)) return;
          seen[static_cast<size_t>(k) >> 6] |= uint64_t{1} << (k & 63);
          ++found;
        },
        [&] { return found == keepable; });
  } else {
    run(
        f,
        [&](int64_t p) {
          if (!kept(p)) return;
          buffer.push_back(p);
          if (buffer.size() >= (size_t{1} << 20)) flush();
        },
        [] { return false; });
  }
  if (!seen.empty()) {
    // Words and bits are read from low to high, so p_ comes out ascending without a sort. word &=
    // word - 1 clears the lowest set bit after it has been used.
    for (size_t w = 0; w < seen.size(); ++w)
      for (uint64_t word = seen[w]; word; word &= word - 1)
        p_.push_back(base + static_cast<int64_t>(w * 64 + static_cast<size_t>(std::countr_zero(word))) * g);
  } else {
    flush();
  }
  p_.shrink_to_fit();
}

// Both ends are inclusive: 499.5 to 502.5 Hz covers the stored values 500, 501 and 502. The bounds
// are cast to 64-bit integers, so they must be finite and fit; a reversed range gives an empty
// list.
std::vector<double> ProductSet::between(double lo, double hi) const {
  auto a = std::lower_bound(p_.begin(), p_.end(), static_cast<int64_t>(std::ceil(lo)));
  auto b = std::upper_bound(a, p_.end(), static_cast<int64_t>(std::floor(hi)));
  return std::vector<double>(a, b);
}

std::vector<double> _monitor_products(const std::vector<double>& targets) {
  return ProductSet(targets).between(-1e18, 1e18);
}

Json reading_json(const Reading& r) {
  Json j = metrics_json(r.metrics);
  j["spectrum"] = r.spectrum;
  return j;
}

RFMonitor::RFMonitor(bool simulate, MonitorOptions options)
    : simulate_(simulate), options_(std::move(options)), clock_(options_.clock ? options_.clock : core::mono_seconds) {
  // Injected drivers keep the serial host they came with, even if it is null; the system host is
  // filled in only along with the real drivers.
  if (!options_.drivers && !simulate_) {
    options_.drivers = real_drivers;
    if (!options_.serial) options_.serial = system_serial_host();
  }
  MutexLock hold(lock_);
  readings_ = std::make_shared<const std::map<std::string, Reading>>();
  readings_json_ = std::make_shared<const Json>(Json::object());
}

RFMonitor::~RFMonitor() {
  stop();
  if (thread_.joinable()) {
    // A thread can't join itself, so if the last reference is released on the monitor's own
    // thread, that thread is detached.
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
}

void RFMonitor::start() {
  // A second start while the loop is running does nothing.
  if (running_.exchange(true)) return;
  {
    MutexLock hold(wake_mutex_);
    stop_ = false;
  }
  // A loop that has ended still leaves a joinable thread object, and assigning over one would
  // terminate the program.
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread([this] { loop(); });
}

void RFMonitor::stop() {
  {
    // The flag is changed under the mutex the loop waits with, so the wake-up can't slip in
    // between its check and its sleep.
    MutexLock hold(wake_mutex_);
    stop_ = true;
  }
  wake_cv_.notify_all();
  std::shared_ptr<Driver> d;
  {
    MutexLock hold(lock_);
    d = driver_;
  }
  // Wakes a sweep blocked on the device; the loop drops the driver when it sees the stop.
  if (d) try {
      d->close();
    } catch (...) {
      dbg("rf stop close");
    }
}

void RFMonitor::loop() {
  platform::name_thread(simulate_ ? "rf-monitor-sim" : "rf-monitor");
  while (true) {
    {
      MutexLock hold(wake_mutex_);
      if (stop_) break;
    }
    // Preset so that a pass that throws is still followed by a normal pause instead of a tight
    // retry loop.
    double pause = SWEEP_PERIOD_S;
    try {
      pause = run_pass();
    } catch (...) {
      dbg("rf monitor pass");
    }
    // A pause of zero starts the next pass at once. Otherwise the sleep ends early on a stop or a
    // reselect.
    if (pause > 0) {
      std::unique_lock<Mutex> hold(wake_mutex_);
      wake_cv_.wait_for(hold, std::chrono::duration<double>(pause),
                        [this]() NO_THREAD_SAFETY_ANALYSIS { return stop_ || wake_; });
      wake_ = false;
    }
  }
  drop_driver("rf monitor close");
  running_ = false;
}

// May run on a caller's thread through reselect(), so it leaves the loop's own attempts_ and hold_
// alone. The driver is swapped out under the lock but closed after it, so a slow close doesn't
// hold up readers.
void RFMonitor::drop_driver(const char* note) {
  std::shared_ptr<Driver> d;
  {
    MutexLock hold(lock_);
    d.swap(driver_);
    present_ = false;
  }
  if (d) try {
      d->close();
    } catch (...) {
      dbg(note);
    }
}

// A null pointer leaves that text as it is; a failed search, for example, replaces only the
// status. The texts given are changed under one lock.
void RFMonitor::set_state(const std::string* info, const std::string* backend, const std::string* status) {
  MutexLock hold(text_mutex_);
  if (info) info_ = *info;
  if (backend) backend_ = *backend;
  if (status) status_ = *status;
}

std::string RFMonitor::status() const {
  MutexLock hold(text_mutex_);
  return status_;
}
std::string RFMonitor::backend() const {
  MutexLock hold(text_mutex_);
  return backend_;
}
std::string RFMonitor::info() const {
  MutexLock hold(text_mutex_);
  return info_;
}

// With the driver gone, the next pass searches again from a fresh driver list. A sweep already
// running keeps its own reference to the old driver.
void RFMonitor::reselect() {
  drop_driver("rf reselect close");
  {
    MutexLock hold(wake_mutex_);
    wake_ = true;
  }
  wake_cv_.notify_all();
}

// Reduces input to distinct whole hertz in ascending order: 470125000.7 becomes 470125000, while
// 0.5 truncates to 0 and is dropped. The fixed order lets run_pass compare lists directly to see
// whether its plan is still valid. The lowest target becomes the simulator's victim.
void RFMonitor::set_targets(const std::vector<double>& frequencies) {
  std::vector<double> t;
  for (double f : frequencies) {
    if (!std::isfinite(f)) continue;
    const double w = std::trunc(f);
    if (w > 0) t.push_back(w);
  }
  std::sort(t.begin(), t.end());
  t.erase(std::unique(t.begin(), t.end()), t.end());
  MutexLock hold(lock_);
  victim_ = t.empty() ? std::nullopt : std::optional<double>(t.front());
  targets_ = std::move(t);
}

void RFMonitor::set_hd(bool on) {
  hd_ = on;
}

void RFMonitor::set_overview_band(double lo, double hi) {
  // The size limit comes before the cast because converting a double outside the integer's range
  // is undefined. A refused band leaves the previous one in force.
  if (!std::isfinite(lo) || !std::isfinite(hi) || std::fabs(lo) > 1e15 || std::fabs(hi) > 1e15) return;
  const long long l = static_cast<long long>(lo), h = static_cast<long long>(hi);
  if (h <= l) return;
  // One value pair: the loop reads both at the start of a pass.
  MutexLock hold(lock_);
  band_lo_ = l;
  band_hi_ = h;
}

bool RFMonitor::_open() {
  if (simulate_) {
    auto sim = std::make_shared<SimulatedDriver>();
    auto desc = sim->detect(nullptr);
    {
      MutexLock hold(lock_);
      driver_ = sim;
    }
    const std::string b = "simulated", s = "simulated (no analyzer plugged in)";
    set_state(&*desc, &b, &s);
    present_ = true;
    return true;
  }
  // Entries of ports no longer listed are removed, so what was noted about an unplugged device
  // doesn't stick to the next one using that port name.
  if (options_.serial && options_.serial->supported()) {
    std::vector<std::string> listed;
    try {
      for (const auto& p : options_.serial->ports()) listed.push_back(p.name);
    } catch (...) {
      dbg("rf list ports");
    }
    for (auto it = attempts_.begin(); it != attempts_.end();)
      it = std::find(listed.begin(), listed.end(), it->first) == listed.end() ? attempts_.erase(it) : std::next(it);
  }
  std::vector<std::string> notes;
  for (const auto& d : options_.drivers()) {
    std::optional<std::string> desc;
    // One driver's failure becomes a note and the search moves on. If no driver succeeds, the
    // notes joined by "; " become the status.
    try {
      desc = d->detect(&attempts_);
    } catch (const std::exception& e) {
      notes.push_back(d->name() + ": " + e.what());
      continue;
    } catch (...) {
      notes.push_back(d->name() + ": unknown failure");
      continue;
    }
    if (desc) {
      {
        MutexLock hold(lock_);
        driver_ = d;
      }
      const std::string b = d->name(), s = "connected: " + *desc;
      set_state(&*desc, &b, &s);
      present_ = true;
      return true;
    }
    if (!d->note().empty()) notes.push_back(d->note());
  }
  std::string s;
  for (const auto& n : notes) s += (s.empty() ? "" : "; ") + n;
  if (s.empty()) s = "no analyzer found on USB";
  set_state(nullptr, nullptr, &s);
  return false;
}

// The loop's full reset: besides the driver it clears the readings, probe attempts and holds, so
// verdicts build up anew after a reconnect. An empty status text leaves the shown status alone,
// and the overview may be kept on screen.
void RFMonitor::drop_driver(const std::string& status_text, bool clear_overview) {
  std::shared_ptr<Driver> d;
  {
    MutexLock hold(lock_);
    d.swap(driver_);
    readings_ = std::make_shared<const std::map<std::string, Reading>>();
    readings_json_ = std::make_shared<const Json>(Json::object());
    if (clear_overview) overview_.reset();
  }
  present_ = false;
  if (!status_text.empty()) set_state(nullptr, nullptr, &status_text);
  attempts_.clear();
  hold_.clear();
  if (d) try {
      d->close();
    } catch (...) {
    }
}

// One round of work; the result is the number of seconds to wait before the next. Without a driver
// it searches, and returns SEARCH_RETRY_S if none is found. Sweep errors are caught here and
// counted, so they don't reach the loop.
double RFMonitor::run_pass() {
  std::shared_ptr<Driver> drv;
  {
    MutexLock hold(lock_);
    drv = driver_;
  }
  if (!drv) {
    const double t = now();
    // Remembered probe attempts are forgotten from time to time, giving ports that were turned
    // down earlier another chance.
    if (t - last_probe_reset_ > PROBE_RESET_S) {
      attempts_.clear();
      last_probe_reset_ = t;
    }
    if (!_open()) return SEARCH_RETRY_S;
    failures_ = 0;
    last_good_ = now();
    MutexLock hold(lock_);
    drv = driver_;
  }
  std::vector<double> targets;
  std::optional<double> victim;
  long long lo, hi;
  std::shared_ptr<const std::map<std::string, Reading>> previous;
  {
    // Works on copies taken in one go, so targets or band changed during a long sweep apply from
    // the next pass and the lock stays free meanwhile.
    MutexLock hold(lock_);
    targets = targets_;
    victim = victim_;
    previous = readings_;
    lo = band_lo_;
    hi = band_hi_;
  }
  auto* sim = dynamic_cast<SimulatedDriver*>(drv.get());
  if (sim) sim->victim = victim;
  try {
    const bool hd = hd_;
    // Products and windows are costly, so they are rebuilt only when the targets or the mode
    // change. plan_made_ goes false first: if building throws, the next pass starts over instead
    // of using half a plan. High-density mode runs with an empty product set.
    if (!plan_made_ || targets != plan_targets_ || hd != plan_hd_) {
      plan_made_ = false;
      products_ = hd ? ProductSet() : ProductSet(targets);
      windows_ = _sweep_windows(targets);
      plan_targets_ = targets;
      plan_hd_ = hd;
      plan_made_ = true;
    }

    if (sim) sim->window_targets = targets;
    bool got_points = false;
    Trace overview = finite_points(drv->sweep(static_cast<double>(lo), static_cast<double>(hi), OVERVIEW_POINTS));
    // A sweep without usable points leaves the previous overview in place.
    if (!overview.empty()) {
      got_points = true;
      auto ov = std::make_shared<Overview>();
      ov->band_lo = lo, ov->band_hi = hi;
      ov->lo = ov->hi = overview.front().second;
      ov->pts.reserve(overview.size());
      for (const auto& [f, l] : overview) {
        ov->lo = std::min(ov->lo, l), ov->hi = std::max(ov->hi, l);
        ov->pts.push_back({std::llround(f), round1(l)});
      }
      ov->lo = round1(ov->lo), ov->hi = round1(ov->hi);
      MutexLock hold(lock_);
      overview_ = std::move(ov);
    }

    // The published map is shared and constant, so changes go into a copy. Readings of windows not
    // swept in this pass carry over.
    auto readings = std::make_shared<std::map<std::string, Reading>>(*previous);
    bool swept_window = false;
    if (!windows_.empty()) {
      // Only one window is swept per pass, in rotation: with three windows each is refreshed every
      // third pass. The modulo also covers a plan that shrank, so index 5 with three windows
      // becomes 2.
      const size_t idx = window_index_ % windows_.size();
      window_index_ = (idx + 1) % windows_.size();
      const Window& w = windows_[idx];
      if (sim) sim->window_targets = w.targets;
      Trace trace = finite_points(drv->sweep(w.start_hz, w.stop_hz, POINTS));
      swept_window = true;
      if (!trace.empty()) {
        got_points = true;
        const double guard = GUARD_KHZ * 1000;
        // Kept products lie within the guard distance of a target, so this range holds all that
        // can touch the window's targets.
        const auto near = products_.between(w.targets.front() - guard, w.targets.back() + guard);
        auto metrics = analyze_window(trace, w.targets, near, &targets);
        auto spectrum = _downsample(trace, 48);
        for (auto& [f, m] : metrics) {
          const std::string key = freq_key(f);
          // The stored risk is the held verdict, not the raw one, with a separate hold for each
          // frequency key.
          m.risk = _hold_step(hold_[key], m.risk);
          (*readings)[key] = Reading{std::move(m), spectrum};
        }
      }
    }
    // Removes readings and holds of frequencies no longer targeted; a target that returns later
    // starts with a fresh hold. The keys are sorted because the lookup is a binary search.
    std::vector<std::string> keys;
    keys.reserve(targets.size());
    for (double f : targets) keys.push_back(freq_key(f));
    std::sort(keys.begin(), keys.end());
    auto current = [&](const std::string& k) { return std::binary_search(keys.begin(), keys.end(), k); };
    for (auto it = readings->begin(); it != readings->end();)
      it = current(it->first) ? std::next(it) : readings->erase(it);
    for (auto it = hold_.begin(); it != hold_.end();) it = current(it->first) ? std::next(it) : hold_.erase(it);
    // Built once per pass and outside the lock, so polling only copies a pointer. Both forms are
    // then published together.
    auto as_json = std::make_shared<Json>(Json::object());
    for (const auto& [k, v] : *readings) (*as_json)[k] = reading_json(v);
    {
      MutexLock hold(lock_);
      readings_ = std::move(readings);
      readings_json_ = std::move(as_json);
    }

    const double t = now();
    if (got_points || sim) last_good_ = t;
    failures_ = 0;
    // Guards against a device that answers without delivering points. It needs a swept window, so
    // with no targets an empty overview alone doesn't force a reconnect. The overview stays
    // visible, and returning 0 starts the new search at once.
    if (swept_window && !got_points && t - last_good_ > WEDGE_SECONDS) {
      drop_driver("analyzer stopped responding \u2014 reconnecting\u2026", false);
      last_good_ = now();
      return 0;
    }
  } catch (...) {
    dbg("rf monitor sweep");
    // The first two failures in a row are tolerated and the third drops the driver; a pass that
    // completes sets the count back to zero. The simulator is never dropped here.
    if (++failures_ >= 3 && !simulate_) {
      drop_driver("", true);
      failures_ = 0;
    }
  }
  return SWEEP_PERIOD_S;
}

std::shared_ptr<const Json> RFMonitor::readings_json() const {
  MutexLock hold(lock_);
  return readings_json_;
}

// Each field is read under its own lock, so during a reconnect the status and the channels may
// stem from slightly different moments.
Json RFMonitor::get_rf() const {
  return Json{{"present", present()},
              {"info", info()},
              {"status", status()},
              {"backend", backend()},
              {"channels", *readings_json()}};
}

Json RFMonitor::get_scan() const {
  std::shared_ptr<const Overview> ov;
  {
    MutexLock hold(lock_);
    ov = overview_;
  }
  Json o = nullptr;
  if (ov) {
    Json pts = Json::array();
    for (const auto& [f, l] : ov->pts) pts.push_back(Json::array({f, l}));
    o = Json{
        {"band", Json::array({ov->band_lo, ov->band_hi})}, {"lo", ov->lo}, {"hi", ov->hi}, {"pts", std::move(pts)}};
  }
  return Json{{"present", present()}, {"backend", backend()}, {"status", status()}, {"overview", std::move(o)}};
}

// Gives the level of the nearest overview point, without interpolation: with points at 470.0 and
// 470.5 MHz, 470.2 takes the first. A tie goes to the earlier point, and a frequency outside the
// band gets the level of the closest end.
std::optional<double> RFMonitor::level_at(double hz) const {
  std::shared_ptr<const Overview> ov;
  {
    MutexLock hold(lock_);
    ov = overview_;
  }
  if (!ov || ov->pts.empty() || !std::isfinite(hz)) return std::nullopt;
  size_t best = 0;
  double bd = std::fabs(ov->pts[0].first - hz);
  for (size_t i = 1; i < ov->pts.size(); ++i) {
    const double d = std::fabs(ov->pts[i].first - hz);
    if (d < bd) bd = d, best = i;
  }
  return ov->pts[best].second;
}

// ---- program side ----

namespace {

// Guards which monitors exist, not their contents; those have their own locks.
Mutex RF_LOCK;
struct Monitors {
  std::shared_ptr<RFMonitor> live, sim;
  std::function<MonitorOptions()> live_options;
};
// Never destroyed: at exit no destructor waits for a monitor thread in the middle of a sweep.
Monitors* const MONITORS PT_GUARDED_BY(RF_LOCK) = new Monitors;

}  // namespace

// Starts the live monitor on first use and prefers it whenever it has a device. In demo mode the
// simulated one stands in, but the live one goes on searching, so a newly connected analyzer takes
// over at the next call. Null is returned only if the live monitor can't be created.
std::shared_ptr<RFMonitor> current_rf() {
  MutexLock hold(RF_LOCK);
  Monitors& m = *MONITORS;
  if (!m.live) {
    try {
      auto live = std::make_shared<RFMonitor>(false, m.live_options ? m.live_options() : MonitorOptions{});
      live->start();
      m.live = std::move(live);
    } catch (...) {
      dbg("rf live monitor");
      return nullptr;
    }
  }
  if (m.live->present()) return m.live;
  if (backends::demo()) {
    if (!m.sim) {
      try {
        auto sim = std::make_shared<RFMonitor>(true);
        sim->start();
        m.sim = std::move(sim);
      } catch (...) {
        dbg("rf simulated monitor");
        return m.live;
      }
    }
    return m.sim;
  }
  return m.live;
}

// Unlike current_rf() this starts nothing and may return null.
std::shared_ptr<RFMonitor> live_rf() {
  MutexLock hold(RF_LOCK);
  return MONITORS->live;
}

// Accepts a host name or IPv4 address with an optional port, such as "analyzer.local:5025"; empty
// text passes and means no network analyzer. The port is checked for one to five digits, not for
// its range.
bool _rf_net_ok(const std::string& a) {
  static const std::regex PATTERN(R"([\w.\-]{1,64}(:\d{1,5})?)");
  return a.empty() || std::regex_match(a, PATTERN);
}

std::string load_rf_net() {
  std::string addr;
  if (auto j = settings::load("rf_net.json")) addr = _trim(settings::get_string(*j, "addr", ""));
  // A hand-edited file gets the same check as the route.
  if (!_rf_net_ok(addr)) addr.clear();
  set_scpi_addr(addr);
  return addr;
}

bool set_rf_net(const std::string& raw) {
  const std::string addr = _trim(raw);
  if (!_rf_net_ok(addr)) return false;
  // Saving and reading back happen in one locked step, so the address in use is the one on file.
  // The reselect follows afterwards, because the new driver list reads that address.
  _locked([&] {
    settings::save("rf_net.json", Json{{"addr", addr}});
    load_rf_net();
  });
  if (auto m = live_rf()) m->reselect();
  return true;
}

std::optional<double> rf_level_at(double hz) {
  auto m = current_rf();
  return m ? m->level_at(hz) : std::nullopt;
}

// Each poll passes on the current targets, mode and band, which the monitor takes up at its next
// pass. The result is null when no monitor could be made.
std::shared_ptr<RFMonitor> rf_for_poll(const std::vector<double>& targets, bool high_density,
                                       const std::string& country) {
  auto m = current_rf();
  if (m) {
    m->set_targets(targets);
    m->set_hd(high_density);
    const rf::Range band = rf::scan_band(country);
    m->set_overview_band(static_cast<double>(band.lo), static_cast<double>(band.hi));
  }
  return m;
}

Json rf_status_view(const std::vector<double>& targets, bool high_density, const std::string& country, bool from_host) {
  Json out = Json::object();
  if (auto m = rf_for_poll(targets, high_density, country)) {
    Json rf = m->get_rf();
    out["rf_present"] = rf["present"];
    out["rf_backend"] = rf["backend"];
    out["rf_status"] = rf["status"];
    out["channels"] = std::move(rf["channels"]);
  } else {
    out["rf_present"] = false;
    out["rf_backend"] = "";
    out["rf_status"] = "";
    out["channels"] = Json::object();
  }
  if (from_host) out["rf_net"] = load_rf_net();
  return out;
}

Json rf_reading_for(const Json& channels, double hz) {
  // Written as !(hz > 0) so that NaN is refused along with zero and negative values.
  if (!channels.is_object() || !(hz > 0)) return nullptr;
  auto it = channels.find(freq_key(hz));
  return it == channels.end() ? Json(nullptr) : *it;
}

// Judges a backup frequency: it is hot when its level is strictly above backup_dbm. With a limit
// of -90, a level of -80 is hot and gives "rf_hot", unless the channel's reading already says
// interference or intermod, which is the more specific reason. The comparison uses the level
// before rounding, and an unknown level is never hot.
Json rf_backup_pieces(double hz, const Json& channels, double backup_dbm,
                      const std::function<std::optional<double>(double)>& level_at) {
  std::optional<double> level = level_at ? level_at(hz) : std::nullopt;
  const bool hot = level && *level > backup_dbm;
  Json why = nullptr;
  Json reading = rf_reading_for(channels, hz);
  if (reading.is_object() && reading.contains("risk") && reading["risk"].is_string()) {
    const std::string r = reading["risk"].get<std::string>();
    if (r == "interference" || r == "intermod") why = r;
  }
  if (why.is_null() && hot) why = "rf_hot";
  return Json{{"dbm", level ? Json(round1(*level)) : Json(nullptr)}, {"hot", hot}, {"why", why}};
}

void set_live_monitor_options_for_tests(std::function<MonitorOptions()> make) {
  MutexLock hold(RF_LOCK);
  MONITORS->live_options = std::move(make);
}

void reset_rf_for_tests() {
  std::shared_ptr<RFMonitor> a, b;
  {
    MutexLock hold(RF_LOCK);
    a.swap(MONITORS->live);
    b.swap(MONITORS->sim);
  }
  // Released after RF_LOCK is let go, since destroying a monitor may wait for its thread to finish
  // a sweep.
  a.reset();
  b.reset();
  set_scpi_addr("");
}

}  // namespace tess::spectrum
