/*
 * Plans the frequency windows to sweep and judges the traces that come back. _cluster merges
 * nearby targets and _sweep_windows cuts groups too wide to resolve. analyze_window takes a trace
 * with the targets and the products from _intermod_products, uses the median level as the floor,
 * and gives each target a peak, its strongest neighbours, product hits and a risk word. The
 * remaining functions thin traces or build JSON. No state is kept between calls; frequencies are
 * in hertz, reported offsets in kilohertz.
 */
#include "spectrum/sweep_analysis.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace tess::spectrum {

double round1(double v) {
  return std::round(v * 10.0) / 10.0;
}

Trace finite_points(const Trace& trace) {
  Trace out;
  out.reserve(trace.size());
  for (const auto& p : trace)
    if (std::isfinite(p.first) && std::isfinite(p.second)) out.push_back(p);
  return out;
}

std::vector<Window> _cluster(const std::vector<double>& frequencies, double window_hz) {
  std::vector<double> f = frequencies;
  std::sort(f.begin(), f.end());
  f.erase(std::unique(f.begin(), f.end()), f.end());
  std::vector<Window> out;
  std::vector<double> group;
  auto flush = [&] {
    if (group.empty()) return;
    out.push_back(Window{group.front() - window_hz, group.back() + window_hz, group});
    group.clear();
  };
  for (double x : f) {
    // Targets stay together while their margins touch or overlap. With 400 kHz margins, 500.0 and
    // 500.3 MHz share 499.6 to 500.7 MHz, while 520 MHz starts its own window.
    if (!group.empty() && x - group.back() > 2 * window_hz) flush();
    group.push_back(x);
  }
  flush();
  return out;
}

std::vector<Window> _sweep_windows(const std::vector<double>& frequencies, int points, double window_hz) {
  // 300 points have 299 gaps of at most 5 kHz, so a window may span 1.495 MHz. max keeps the limit
  // positive when points is 0 or 1.
  const double max_span = WINDOW_STEP_KHZ * 1000 * std::max(1, points - 1);
  std::vector<Window> out;
  for (auto& w : _cluster(frequencies, window_hz)) {
    if (w.stop_hz - w.start_hz <= max_span) {
      out.push_back(std::move(w));
      continue;
    }
    // A lone target's window is always narrow enough, so every piece holds at least one.
    std::vector<double> piece;
    auto flush = [&] {
      out.push_back(Window{piece.front() - window_hz, piece.back() + window_hz, piece});
      piece.clear();
    };
    for (double x : w.targets) {
      // Measured with x included: targets 400 kHz apart go in pairs, since two need 1.2 MHz but a
      // third would need 1.6 MHz.
      if (!piece.empty() && x - piece.front() + 2 * window_hz > max_span) flush();
      piece.push_back(x);
    }
    flush();
  }
  return out;
}

std::vector<double> _intermod_products(const std::vector<double>& f) {
  const size_t n = f.size();
  std::vector<double> out;
  if (n < 2) return out;
  out.reserve(n * (n - 1) + (n > 2 ? n * (n - 1) / 2 * (n - 2) : 0));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j)
      if (i != j) out.push_back(2 * f[i] - f[j]);
  // fi + fj is symmetric in i and j, so unordered pairs give every value of the ordered triples.
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) {
      const double s = f[i] + f[j];
      for (size_t k = 0; k < n; ++k)
        if (k != i && k != j) out.push_back(s - f[k]);
    }
  out.erase(std::remove_if(out.begin(), out.end(), [](double v) { return !(v > 0); }), out.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// Needs at least one value. nth_element leaves the smaller values before mid, so for an even count
// their maximum is the lower middle: 4, 1, 3, 2 gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
  const size_t n = v.size();
  const size_t mid = n / 2;
  std::nth_element(v.begin(), v.begin() + mid, v.end());
  double hi = v[mid];
  if (n % 2) return hi;
  double lo = *std::max_element(v.begin(), v.begin() + mid);
  return (lo + hi) / 2;
}

}  // namespace

std::map<double, Metrics> analyze_window(const Trace& raw, const std::vector<double>& targets,
                                         const std::vector<double>& intermod, const std::vector<double>* others_in,
                                         double guard_khz, double occupied_khz, double over_floor_db,
                                         double min_margin_db) {
  std::map<double, Metrics> out;
  // Filtering must come before the median: a NaN would break the ordering nth_element relies on.
  const Trace trace = finite_points(raw);
  if (trace.empty()) return out;
  const double occ = occupied_khz * 1000, guard = guard_khz * 1000;
  std::vector<double> levels;
  levels.reserve(trace.size());
  for (const auto& p : trace) levels.push_back(p.second);
  const double floor = median(std::move(levels));
  const double signal = floor + over_floor_db;

  std::vector<double> others = others_in ? *others_in : targets;
  std::sort(others.begin(), others.end());
  // Relies on others being sorted: the first entry at or above x - occ is the only one that needs
  // checking against x + occ.
  auto coordinated = [&](double x) {
    auto it = std::lower_bound(others.begin(), others.end(), x - occ);
    return it != others.end() && *it <= x + occ;
  };

  for (double f : targets) {
    Metrics m;
    bool any = false;
    double peak = 0;
    std::vector<Point> cand;
    for (const auto& [fr, lv] : trace) {
      const double d = std::fabs(fr - f);
      // Points within occ count as the carrier itself; with the defaults, neighbours are sought
      // from 120 to 300 kHz on either side.
      if (d <= occ) {
        if (!any || lv > peak) peak = lv;
        any = true;
      } else if (d <= guard && lv >= signal && !coordinated(fr)) {
        cand.push_back({fr, lv});
      }
    }
    if (!any) peak = floor;
    std::sort(cand.begin(), cand.end());
    std::vector<PeakRecord> peaks;
    size_t start = 0;
    // Goes one step past the end to close the last run. A gap above occ splits runs: candidates at
    // offsets 130, 150 and 290 kHz give two peaks, one from the first two and one at 290.
    for (size_t i = 0; i <= cand.size(); ++i) {
      if (i == cand.size() || (i > start && cand[i].first > cand[i - 1].first + occ)) {
        if (i > start) {
          size_t best = start;
          for (size_t k = start + 1; k < i; ++k)
            if (cand[k].second > cand[best].second) best = k;
          peaks.push_back({round1((cand[best].first - f) / 1000), round1(cand[best].second)});
        }
        start = i;
      }
    }
    // Loudest first, because the margin is taken against the front entry; equal levels stay in
    // frequency order.
    std::stable_sort(peaks.begin(), peaks.end(),
                     [](const PeakRecord& a, const PeakRecord& b) { return a.level_db > b.level_db; });
    if (peaks.size() > 3) peaks.resize(3);
    m.interferers = std::move(peaks);

    for (double p : intermod) {
      if (std::fabs(p - f) > guard || coordinated(p)) continue;
      bool seen = false;
      double e = 0;
      for (const auto& [fr, lv] : trace)
        if (std::fabs(fr - p) <= occ) {
          if (!seen || lv > e) e = lv;
          seen = true;
        }
      if (seen && e >= signal) m.intermod.push_back({round1((p - f) / 1000), round1(e)});
    }

    // Rounded before the comparison below, so 9.96 dB becomes 10.0 and is not under a minimum of
    // 10.
    m.margin_db = round1(m.interferers.empty() ? peak - floor : peak - m.interferers.front().level_db);
    if (!m.interferers.empty() && m.margin_db < min_margin_db)
      m.risk = "interference";
    else if (!m.intermod.empty())
      m.risk = "intermod";
    else
      m.risk = "clear";
    m.peak_db = round1(peak);
    m.floor_db = round1(floor);
    out[f] = std::move(m);
  }
  return out;
}

std::vector<int> _downsample(const Trace& trace, size_t n) {
  std::vector<int> out;
  if (trace.empty() || n == 0) return out;
  double lo = trace[0].second, hi = trace[0].second;
  for (const auto& p : trace) {
    if (!std::isfinite(p.second)) continue;
    if (!std::isfinite(lo) || p.second < lo) lo = p.second;
    if (!std::isfinite(hi) || p.second > hi) hi = p.second;
  }
  double span = hi - lo;
  // A flat trace has no span; dividing by 1 instead maps its points to 0.
  if (!(span > 0) || !std::isfinite(span)) span = 1.0;
  // Rounding up keeps the result within n values: 100 points with n = 48 step by 3 and give 34.
  const size_t step = std::max<size_t>(1, (trace.size() + n - 1) / n);
  for (size_t i = 0; i < trace.size() && out.size() < n; i += step) {
    const double lv = trace[i].second;
    double v = std::isfinite(lv) && std::isfinite(lo) ? std::round((lv - lo) / span * 100) : 0;
    out.push_back(static_cast<int>(std::clamp(v, 0.0, 100.0)));
  }
  return out;
}

Trace _peak_decimate(const Trace& trace, size_t points) {
  if (points == 0 || trace.size() <= points) return trace;
  const double step = static_cast<double>(trace.size()) / points;
  Trace out;
  out.reserve(points);
  for (size_t i = 0; i < points; ++i) {
    // Bin edges come from a fractional step: 10 points into 4 bins step by 2.5 and cover [0,2),
    // [2,5), [5,7) and [7,10).
    size_t a = static_cast<size_t>(std::floor(i * step));
    size_t b = std::max(static_cast<size_t>(std::floor((i + 1) * step)), a + 1);
    b = std::min(b, trace.size());
    size_t best = a;
    for (size_t k = a + 1; k < b; ++k)
      if (trace[k].second > trace[best].second) best = k;
    out.push_back(trace[best]);
  }
  return out;
}

Json peak_json(const PeakRecord& p) {
  return Json{{"offset_khz", p.offset_khz}, {"level_db", p.level_db}};
}

Json metrics_json(const Metrics& m) {
  Json j = Json::object();
  j["peak_db"] = m.peak_db;
  j["floor_db"] = m.floor_db;
  j["margin_db"] = m.margin_db;
  j["interferers"] = Json::array();
  for (const auto& p : m.interferers) j["interferers"].push_back(peak_json(p));
  j["intermod"] = Json::array();
  for (const auto& p : m.intermod) j["intermod"].push_back(peak_json(p));
  j["risk"] = m.risk;
  return j;
}

}  // namespace tess::spectrum
