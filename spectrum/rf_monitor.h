// The spectrum monitor: owns the analyser on its own thread, sweeps the country's band and
// one narrow window per pass, and publishes one held verdict per watched frequency.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/thread_annotations.h"
#include "spectrum/drivers/driver.h"
#include "spectrum/drivers/serial_port.h"
#include "spectrum/sweep_analysis.h"

namespace tess::spectrum {

inline constexpr int RISK_HOLD_SWEEPS = 2;
inline constexpr double SWEEP_PERIOD_S = 0.5;
inline constexpr double WEDGE_SECONDS = 6.0;
inline constexpr int OVERVIEW_POINTS = 290;
inline constexpr long long DEFAULT_BAND_LO = 470000000, DEFAULT_BAND_HI = 608000000;
inline constexpr double SEARCH_RETRY_S = 8.0;
inline constexpr double PROBE_RESET_S = 60.0;

// "507.150 MHz": the text the status assembly looks readings up by.
std::string freq_key(double hz);

struct Hold {
  std::string verdict = "clear";
  int count = 0;
};
// Feeds one raw verdict into a target's hold; the verdict to publish.
std::string _hold_step(Hold& hold, const std::string& raw);

// Third-order products of a carrier set, without those within 120 kHz of any target and
// without those farther than the guard zone (300 kHz) from every target, which no analysis
// of a window can report: built once per carrier set, looked up per window.
class ProductSet {
 public:
  ProductSet() = default;
  explicit ProductSet(const std::vector<double>& targets);
  // The products within [lo, hi], ascending.
  std::vector<double> between(double lo, double hi) const;
  size_t size() const { return p_.size(); }

 private:
  std::vector<int64_t> p_;  // ascending, unique, whole hertz
};

// Every product of ProductSet(targets), ascending.
std::vector<double> _monitor_products(const std::vector<double>& targets);

struct Reading {
  Metrics metrics;
  std::vector<int> spectrum;
};
Json reading_json(const Reading& r);

struct Overview {
  long long band_lo = 0, band_hi = 0;
  double lo = 0, hi = 0;
  std::vector<std::pair<long long, double>> pts;
};

using DriverList = std::vector<std::shared_ptr<Driver>>;

struct MonitorOptions {
  // Fresh drivers in probing order; empty means the real analysers.
  std::function<DriverList()> drivers;
  // Whose ports' probe counts are pruned; null when the drivers are not the real ones.
  std::shared_ptr<SerialHost> serial;
  // Monotonic seconds; a steady clock unless a test moves time itself.
  std::function<double()> clock;
};

class RFMonitor {
 public:
  explicit RFMonitor(bool simulate, MonitorOptions options = {});
  ~RFMonitor();
  RFMonitor(const RFMonitor&) = delete;
  RFMonitor& operator=(const RFMonitor&) = delete;

  void start();
  // Ends the loop after its pass and closes the driver; does not wait.
  void stop();
  void reselect();
  void set_targets(const std::vector<double>& frequencies);
  void set_hd(bool on);
  void set_overview_band(double lo, double hi);

  Json get_rf() const;
  // The readings by frequency key as JSON, made once per pass and shared by every reader.
  std::shared_ptr<const Json> readings_json() const;
  Json get_scan() const;
  std::optional<double> level_at(double hz) const;

  bool simulate() const { return simulate_; }
  bool present() const { return present_; }
  std::string status() const;
  std::string backend() const;
  std::string info() const;

  // One pass of the loop; the seconds to pause before the next. The thread calls it; tests drive it.
  double run_pass();

 private:
  // Takes the driver away (so readers see no analyser) and closes it outside the lock.
  void drop_driver(const char* note);
  bool _open();
  void drop_driver(const std::string& status_text, bool clear_overview);
  void set_state(const std::string* info, const std::string* backend, const std::string* status);
  void loop();
  double now() const { return clock_(); }

  const bool simulate_;
  MonitorOptions options_;
  std::function<double()> clock_;

  // Written by the loop and by reselect(); read by request threads.
  std::atomic<bool> present_{false};
  std::atomic<bool> hd_{false};
  std::atomic<long long> band_lo_{DEFAULT_BAND_LO}, band_hi_{DEFAULT_BAND_HI};
  mutable Mutex text_mutex_;
  std::string info_ GUARDED_BY(text_mutex_), backend_ GUARDED_BY(text_mutex_);
  std::string status_ GUARDED_BY(text_mutex_) = "starting";

  // The monitor lock: held only for copying.
  mutable Mutex lock_;
  std::vector<double> targets_ GUARDED_BY(lock_);
  std::optional<double> victim_ GUARDED_BY(lock_);
  std::shared_ptr<const std::map<std::string, Reading>> readings_ GUARDED_BY(lock_);
  std::shared_ptr<const Json> readings_json_ GUARDED_BY(lock_);
  std::shared_ptr<const Overview> overview_ GUARDED_BY(lock_);
  std::shared_ptr<Driver> driver_ GUARDED_BY(lock_);

  // Loop-only state. The products and windows follow the carrier set, not the pass.
  std::vector<double> plan_targets_;
  bool plan_hd_ = false, plan_made_ = false;
  ProductSet products_;
  std::vector<Window> windows_;
  size_t window_index_ = 0;
  std::map<std::string, Hold> hold_;
  Attempts attempts_;
  int failures_ = 0;
  double last_good_ = 0;
  double last_probe_reset_ = -1e18;

  std::atomic<bool> running_{false};
  Mutex wake_mutex_;
  std::condition_variable_any wake_cv_;
  bool stop_ GUARDED_BY(wake_mutex_) = false;
  bool wake_ GUARDED_BY(wake_mutex_) = false;  // reselect(): search again without waiting out the pause
  std::thread thread_;
};

// The monitor to use (live, or the simulated one in demo mode while no analyser is present), or null.
std::shared_ptr<RFMonitor> current_rf();
// The live monitor if it exists (no creation).
std::shared_ptr<RFMonitor> live_rf();

// The saved network analyser address ("" when none), also put into SCPI.
std::string load_rf_net();
// Saves a new address (trimmed; empty clears); false when it does not fit the address pattern.
bool set_rf_net(const std::string& addr);
bool _rf_net_ok(const std::string& trimmed);

// The level of the live overview at hz (for the suggestion engine and the backup list).
std::optional<double> rf_level_at(double hz);

// What the status assembly adds for one poll: hands the monitor its targets (channels then
// backups), the High Density switch and the overview band of the saved country, and returns
// {"rf_present", "rf_backend", "rf_status", "channels": readings by frequency key} and, for
// a caller on the host itself, "rf_net".
Json rf_status_view(const std::vector<double>& targets, bool high_density, const std::string& country, bool from_host);
// The monitor rf_status_view reads (null when none), after handing it this poll's targets,
// High Density switch and overview band.
std::shared_ptr<RFMonitor> rf_for_poll(const std::vector<double>& targets, bool high_density,
                                       const std::string& country);
// The reading for a frequency text ("512.100 MHz") out of rf_status_view's "channels"; null when none.
Json rf_reading_for(const Json& channels, double hz);

// The monitor's part of one backup frequency's risk: {"dbm": overview level at hz with 1
// decimal or null, "hot": level above backup_dbm, "why": the reading's "interference" or
// "intermod", else "rf_hot" when hot, else null}. level_at is the overview lookup to use.
Json rf_backup_pieces(double hz, const Json& channels, double backup_dbm,
                      const std::function<std::optional<double>(double)>& level_at = rf_level_at);

// Test seams: the live monitor's options, and a fresh world (monitors stopped and dropped).
void set_live_monitor_options_for_tests(std::function<MonitorOptions()> make);
void reset_rf_for_tests();

}  // namespace tess::spectrum
