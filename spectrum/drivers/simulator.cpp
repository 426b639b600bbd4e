/*
 * Computes a synthetic spectrum from sine waves and parabolic humps, with no randomness, so the
 * same time and inputs give the same trace. sweep() reads the clock once and asks level() for each
 * point, where the strongest contribution wins.
 */
#include "spectrum/drivers/simulator.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/clock.h"

namespace tess::spectrum {
namespace {

struct Ambient {
  double centre, peak, half;
};
constexpr Ambient AMBIENT[] = {
    {497.6e6, -73, 240e3}, {534.0e6, -68, 3.1e6}, {551.4e6, -79, 200e3}, {585.2e6, -76, 300e3}};

}  // namespace

SimulatedDriver::SimulatedDriver(std::function<double()> now) : now_(now ? std::move(now) : core::wall_seconds) {}

double SimulatedDriver::level(double f, int i, double t, const std::vector<double>& targets,
                              std::optional<double> victim, double start_hz, double stop_hz) {
  // The three sines add at most 5.4 either way, so the floor stays between -109.4 and -98.6.
  double lv = -104 + 2.0 * std::sin(f / 6000000 + 0.3 * t) + 1.3 * std::sin(f / 730000 + t) +
              2.1 * std::sin(f * 0.0000031 + 1.7 * i);
  for (double c : targets) {
    const double d = std::fabs(f - c);
    // Peaks at -33 and falls to -99 at 520 kHz; by the 600 kHz cut-off it is near -121, below the
    // floor, so no edge shows.
    if (d <= 600e3) lv = std::max(lv, -33 - 66 * (d / 520000) * (d / 520000));
  }
  for (const auto& a : AMBIENT) {
    const double d = std::fabs(f - a.centre);
    // A half-width above 1 MHz gives a flat, rippling block, here only the 534 MHz entry; the
    // others are narrow humps.
    if (a.half > 1e6) {
      if (d <= a.half) lv = std::max(lv, a.peak + 2.5 * std::sin(f / 200000 + t));
    } else if (d <= 3 * a.half) {
      const double x = d / (2.2 * a.half);
      lv = std::max(lv, a.peak - 66 * x * x);
    }
  }
  if (victim && *victim >= start_hz && *victim <= stop_hz) {
    const double d = std::fabs(f - (*victim + 180e3));
    if (d <= 300e3) lv = std::max(lv, -46 - 66 * (d / 240000) * (d / 240000));
  }
  return lv;
}

Trace SimulatedDriver::sweep(double start_hz, double stop_hz, int points) {
  const int n = std::max(points, 0);
  const double t = now_();
  Trace out;
  out.reserve(n);
  const double step = (stop_hz - start_hz) / std::max(1, n - 1);
  for (int i = 0; i < n; ++i) {
    const double f = start_hz + i * step;
    out.push_back({f, level(f, i, t, window_targets, victim, start_hz, stop_hz)});
  }
  return out;
}

}  // namespace tess::spectrum
