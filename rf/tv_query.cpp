/*
 * Turns the "|"-separated text of a TV Query reply into a list of stations. add cuts the body into
 * lines and fields, skips rows that fail a test of service, status, channel or coordinates, and
 * appends the rest unless the same station was seen before. stations_ and seen_ live as long as
 * the parser, so duplicates are recognised across replies too.
 */
#include "rf/tv_query.h"

#include <algorithm>
#include <optional>

#include "rf/text_fields.h"

namespace tess::rf {
namespace {

template <size_t N>
bool one_of(const std::string& v, const std::array<const char*, N>& set) {
  return std::any_of(set.begin(), set.end(), [&](const char* s) { return v == s; });
}

// Hemisphere letter and degrees, minutes, seconds; nullopt when a number does not parse.
std::optional<double> dms(std::string_view hemi, std::string_view d, std::string_view m, std::string_view s) {
  auto dv = parse_number(d), mv = parse_number(m), sv = parse_number(s);
  if (!dv || !mv || !sv) return std::nullopt;
  // 45 degrees, 30 minutes and 36 seconds give 45 + 0.5 + 0.01 = 45.51; south and west then turn
  // negative.
  double v = *dv + *mv / 60.0 + *sv / 3600.0;
  std::string h = upper(trim_view(hemi));
  if (h == "S" || h == "W") v = -v;
  return v;
}

}  // namespace

size_t TvQueryParser::add(std::string_view body) {
  size_t added = 0;
  std::vector<std::string_view> f;
  while (!body.empty()) {
    size_t nl = body.find_first_of("\r\n");
    std::string_view line = body.substr(0, nl);
    // Either character ends a line, so a CRLF leaves an empty line behind, which has one field and
    // falls to the count test below.
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    f.clear();
    for (size_t start = 0;;) {
      size_t bar = line.find('|', start);
      f.push_back(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
    // Index 26, the seconds of the longitude, is the highest one read below.
    if (f.size() < 27) continue;
    std::string service = upper(trim_view(f[3]));
    if (!one_of(service, DIGITAL) || !one_of(upper(trim_view(f[9])), STATUS_OK)) continue;
    auto ch = parse_int(f[4]);
    if (!ch || *ch < 14 || *ch > 36) continue;
    auto lat = dms(f[19], f[20], f[21], f[22]);
    auto lon = dms(f[23], f[24], f[25], f[26]);
    if (!lat || !lon) continue;
    TvStation st;
    st.callsign = std::string(trim_view(f[1]));
    st.service = service;
    st.rf_chan = static_cast<int>(*ch);
    // Kept exact: rounding moves a station on the radius edge outside it. Duplicates are
    // still told apart at 6 decimals.
    st.lat = *lat;
    st.lon = *lon;
    std::string_view erp = trim_view(f[14]);
    // Cuts a unit off, so "10.0 kW" leaves "10.0"; a power that does not parse becomes 0 and the
    // station is still kept.
    erp = erp.substr(0, erp.find_first_of(" \t"));
    st.erp_kw = parse_number(erp).value_or(0.0);
    // The power is not part of the key, so of two rows that differ only there the first one wins.
    if (!seen_.emplace(st.callsign, st.service, st.rf_chan, round_to(st.lat, 6), round_to(st.lon, 6)).second) continue;
    stations_.push_back(std::move(st));
    ++added;
  }
  return added;
}

std::vector<TvStation> _parse(std::string_view body) {
  TvQueryParser p;
  p.add(body);
  return p.stations();
}

}  // namespace tess::rf
