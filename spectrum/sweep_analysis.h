// Turns one sweep into a verdict per watched frequency. Pure functions: no I/O, no clock.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/json_text.h"

namespace tess::spectrum {

inline constexpr double WINDOW_KHZ = 400;
inline constexpr double OCCUPIED_KHZ = 120;
inline constexpr double GUARD_KHZ = 300;
inline constexpr int POINTS = 300;
inline constexpr double INTERFERER_OVER_FLOOR_DB = 12;
inline constexpr double MIN_MARGIN_DB = 10;
// The coarsest point spacing a window may be swept at: a carrier's occupied band then holds
// 48 points and each guard flank 36, enough to tell apart signals an occupied width apart.
inline constexpr double WINDOW_STEP_KHZ = 5;

// (frequency Hz, level dBm), ascending in frequency.
using Point = std::pair<double, double>;
using Trace = std::vector<Point>;

struct Window {
  double start_hz = 0, stop_hz = 0;
  std::vector<double> targets;
};

struct PeakRecord {
  double offset_khz = 0, level_db = 0;
};

struct Metrics {
  double peak_db = 0, floor_db = 0, margin_db = 0;
  std::vector<PeakRecord> interferers;
  std::vector<PeakRecord> intermod;
  std::string risk = "clear";
};

double round1(double v);

std::vector<Window> _cluster(const std::vector<double>& frequencies, double window_hz = WINDOW_KHZ * 1000);
// The windows the monitor sweeps: _cluster's, each cut where needed so that `points` points
// cover it no coarser than WINDOW_STEP_KHZ (a dense plan must not become one coarse window).
std::vector<Window> _sweep_windows(const std::vector<double>& frequencies, int points = POINTS,
                                   double window_hz = WINDOW_KHZ * 1000);
// Third-order products 2fi-fj and fi+fj-fk over distinct positions; positive values, ascending, unique.
std::vector<double> _intermod_products(const std::vector<double>& frequencies);
// Points with a non-finite frequency or level are ignored: a device can report them.
std::map<double, Metrics> analyze_window(const Trace& trace, const std::vector<double>& targets,
                                         const std::vector<double>& intermod = {},
                                         const std::vector<double>* others = nullptr, double guard_khz = GUARD_KHZ,
                                         double occupied_khz = OCCUPIED_KHZ,
                                         double over_floor_db = INTERFERER_OVER_FLOOR_DB,
                                         double min_margin_db = MIN_MARGIN_DB);
std::vector<int> _downsample(const Trace& trace, size_t n);
Trace _peak_decimate(const Trace& trace, size_t points);

// Drops points whose frequency or level is NaN or infinite.
Trace finite_points(const Trace& trace);

Json peak_json(const PeakRecord& p);
Json metrics_json(const Metrics& m);

}  // namespace tess::spectrum
