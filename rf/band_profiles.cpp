/*
 * Answers questions about countries, series and tunable bands by walking the constant tables. A
 * model text is normalised, matched to a prefix and so to a series key; band_for then picks among
 * that series' bands using the country's legal ranges. An unknown country falls back to a default
 * row, whereas an unknown model or series ends in nullopt or nullptr.
 */
#include "rf/band_profiles.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tess::rf {

// The case order must match SPACING_KEYS; an index past the sixth gives 0, which means no check.
Hz value_of(const SpacingProfile& sp, std::size_t i) {
  switch (i) {
    case 0:
      return sp.ch_ch;
    case 1:
      return sp.t2o3;
    case 2:
      return sp.t2o5;
    case 3:
      return sp.t2o7;
    case 4:
      return sp.t2o9;
    case 5:
      return sp.t3o3;
    default:
      return 0;
  }
}

bool is_country_code(std::string_view code) {
  return std::any_of(COUNTRIES.begin(), COUNTRIES.end(), [&](const Country& c) { return c.code == code; });
}

const Country& country_for(std::string_view code) {
  for (const Country& c : COUNTRIES)
    if (c.code == code) return c;
  // The fallback relies on the US row standing first in the table.
  return COUNTRIES.front();  // "US"
}

const Series* find_series(std::string_view key) {
  for (const Series& s : SERIES)
    if (s.key == key) return &s;
  return nullptr;
}

namespace {

// Only ASCII letters are raised, independent of the locale: "Shure ULX-D4Q" becomes "SHUREULXD4Q".
std::string squash(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '-' || c == ' ') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

void drop_prefix(std::string& s, std::string_view p) {
  if (s.starts_with(p)) s.erase(0, p.size());
}

}  // namespace

std::optional<std::string_view> series_key(std::string_view model) {
  std::string m = squash(model);
  drop_prefix(m, "SENNHEISER");
  drop_prefix(m, "SHURE");
  const ModelPrefix* best = nullptr;
  std::size_t best_len = 0;
  for (const ModelPrefix& e : MODEL_MAP) {
    // The table's prefixes contain blanks too ("EM 500"), so both sides need the same treatment.
    const std::string p = squash(e.prefix);
    if (m.starts_with(p) && (best == nullptr || p.size() > best_len)) {
      best = &e;
      best_len = p.size();
    }
  }
  if (best == nullptr) return std::nullopt;
  // Views the table's text, not the local m, so it stays valid after the return.
  return best->series;
}

std::optional<std::string_view> family_of(std::string_view model) {
  return series_key(model);
}

CountryInfo country_info(std::string_view code) {
  const Country& c = country_for(code);
  CountryInfo info;
  info.country = std::string(c.code);
  info.name = std::string(c.name);
  info.model = std::string(c.model);
  info.coordinate = c.open();
  if (!c.tv.empty()) info.tv = std::string(c.tv);
  return info;
}

Json country_info_json(std::string_view code) {
  const CountryInfo info = country_info(code);
  Json j = Json::object();
  j["country"] = info.country;
  j["name"] = info.name;
  j["model"] = info.model;
  j["coordinate"] = info.coordinate;
  j["tv"] = info.tv ? Json(*info.tv) : Json(nullptr);
  return j;
}

Range scan_band(std::string_view code) {
  const Country& c = country_for(code);
  std::optional<Range> out;
  for (const Range& r : c.legal) {
    // Australia's 1790-1800 MHz range is skipped here, leaving 520-694 MHz.
    if (r.lo >= 1000 * MHZ) continue;
    if (!out)
      out = r;
    else
      out = Range{std::min(out->lo, r.lo), std::max(out->hi, r.hi)};
  }
  return out ? *out : Range{CORE_LO_HZ, CORE_HI_HZ};
}

const Band* band_for(std::string_view model, Hz hz, std::string_view code) {
  const auto key = series_key(model);
  if (!key || hz == 0) return nullptr;
  const Series* s = find_series(*key);
  if (s == nullptr) return nullptr;
  const Country& c = country_for(code);
  const Band* best = nullptr;
  Hz best_span = 0;
  for (const Band& b : s->bands) {
    // The two flags may be set by different ranges of the band: one part must be legal in the
    // country, and any part may hold hz.
    bool legal = false, holds = false;
    for (const Range& r : b.ranges()) {
      for (const Range& l : c.legal)
        if (r.lo < l.hi && r.hi > l.lo) legal = true;
      if (r.lo <= hz && hz <= r.hi) holds = true;
    }
    if (!legal || !holds) continue;
    // The width includes gaps: G57+ counts from 470.125 to 615.875 MHz, 145.75 MHz.
    const Hz span = b.last_hi() - b.first_lo();
    // The strict comparison lets the earlier of two equally wide bands win.
    if (best == nullptr || span < best_span) {
      best = &b;
      best_span = span;
    }
  }
  return best;
}

}  // namespace tess::rf
