#include "rf/plan_files.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "core/csv_text.h"
#include "rf/text_fields.h"

namespace tess::rf {

using core::csv_end;
using core::csv_text;

namespace {

std::string mhz_text(Hz hz) {
  // Three decimals from integer hertz, so no rounding of a binary fraction shows.
  const Hz khz = (hz + (hz >= 0 ? 500 : -500)) / 1000;
  std::string out = std::to_string(khz / 1000) + ".";
  std::string frac = std::to_string(std::llabs(khz % 1000));
  return out + std::string(3 - frac.size(), '0') + frac;
}

// Blanks, line ends and a UTF-8 byte-order mark around a line.
std::string_view trim_line(std::string_view s) {
  if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  return trim_view(s);
}

// Splits one line at sep, honouring double quotes (doubled inside); quotes are removed.
std::vector<std::string> split_fields(std::string_view line, char sep) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"')
        out.back() += '"', ++i;
      else if (c == '"')
        quoted = false;
      else
        out.back() += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == sep) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

char separator_of(std::string_view line) {
  bool quoted = false;
  bool comma = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '\t' || c == ';') return c;
    comma = comma || c == ',';
  }
  return comma ? ',' : '\0';
}

// A number filling the field; with semicolons or tabs a decimal comma is a point.
std::optional<double> number(std::string_view s, bool decimal_comma) {
  if (s.size() > 64) return std::nullopt;
  if (!decimal_comma) return parse_number(s);
  std::string t(s);
  std::replace(t.begin(), t.end(), ',', '.');
  return parse_number(t);
}

// Frequency text to hertz: MHz below 100000, else hertz (or as the unit says). Beyond 100 GHz
// is no wireless gear and would read back as hertz once written in MHz.
constexpr double FILE_HZ_MAX = 100e9;
std::optional<Hz> to_hz(double v, double scale) {
  if (scale == 0) scale = v < 100000 ? 1e6 : 1;
  const double hz = std::round(v * scale);
  if (!(hz > 0) || hz >= FILE_HZ_MAX) return std::nullopt;
  return static_cast<Hz>(hz);
}

std::string_view drop_apostrophe(std::string_view name) {
  if (name.size() >= 2 && name[0] == '\'' &&
      (name[1] == '=' || name[1] == '+' || name[1] == '-' || name[1] == '@' || name[1] == '\t' || name[1] == '\r'))
    name.remove_prefix(1);
  return name;
}

}  // namespace

std::string plan_csv(const WholePlan& plan) {
  std::string out = "card,name,model,band,current_mhz,planned_mhz,action,rule,why\r\n";
  auto cells = [&](std::initializer_list<std::string_view> v) {
    bool first = true;
    for (std::string_view c : v) {
      if (!first) out += ',';
      first = false;
      csv_text(out, c);
    }
    csv_end(out);
  };
  for (const PlannedChannel& c : plan.channels)
    cells({c.key, c.name, c.model, c.band, c.current_hz ? mhz_text(c.current_hz) : "",
           c.planned_hz ? mhz_text(c.planned_hz) : "", action_name(c.action), c.rule, c.why});
  for (const BandBackups& b : plan.backups)
    for (Hz hz : b.hz) cells({"", "", "", b.band, "", mhz_text(hz), "backup", "", ""});
  return out;
}

std::string frequency_list(const WholePlan& plan) {
  std::string out = "Name,MHz\r\n";
  for (const PlannedChannel& c : plan.channels) {
    if (c.planned_hz == 0) continue;
    csv_text(out, c.name.empty() ? c.key : c.name);
    out += "," + mhz_text(c.planned_hz);
    csv_end(out);
  }
  for (const BandBackups& b : plan.backups)
    for (std::size_t i = 0; i < b.hz.size(); ++i) {
      csv_text(out, "Backup " + b.band + " " + std::to_string(i + 1));
      out += "," + mhz_text(b.hz[i]);
      csv_end(out);
    }
  return out;
}

std::vector<ListEntry> read_frequency_list(std::string_view text) {
  std::vector<ListEntry> out;
  std::size_t at = 0;
  while (at < text.size() && out.size() < LIST_ENTRIES_MAX) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim_line(text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line.size() > SCAN_LINE_MAX) continue;
    // A name may hold the other separators: first a split whose last field is the frequency
    // ("name,MHz"), then any split with a field that reads as one; the name is the first other.
    std::vector<std::string> f;
    std::optional<Hz> hz;
    std::size_t at_field = 0;
    for (int pass = 0; pass < 2 && !hz; ++pass)
      for (char sep : {separator_of(line), '\t', ';', ',', '\0'}) {
        if (sep != '\0' && line.find(sep) == std::string_view::npos) continue;
        f = sep ? split_fields(line, sep) : std::vector<std::string>{std::string(line)};
        std::size_t last = f.size();
        while (last > 0 && trim_view(f[last - 1]).empty()) --last;
        for (std::size_t i = last; i-- > (pass == 0 ? last - std::min<std::size_t>(last, 1) : 0) && !hz;)
          if (auto v = number(f[i], sep == ';' || sep == '\t')) {
            if ((hz = to_hz(*v, 0))) at_field = i;
          }
        if (hz) break;
      }
    if (!hz) continue;
    std::string name;
    for (std::size_t i = 0; i < f.size(); ++i)
      if (i != at_field && !trim_view(f[i]).empty()) {
        name = std::string(drop_apostrophe(trim_view(f[i])));
        break;
      }
    out.push_back({std::move(name), *hz});
  }
  return out;
}

std::optional<double> ScanTrace::level_at(Hz hz) const {
  if (pts.empty() || hz < pts.front().first - bin_hz || hz > pts.back().first + bin_hz) return std::nullopt;
  // The nearest reading, as the monitor's overview answers; a sparse scan still ranks every cell.
  auto it = std::lower_bound(pts.begin(), pts.end(), hz, [](const auto& p, Hz v) { return p.first < v; });
  if (it == pts.end()) return pts.back().second;
  if (it != pts.begin() && hz - std::prev(it)->first <= it->first - hz) --it;
  return it->second;
}

void ScanReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    if (!overlong_) {
      if (pending_.size() + piece.size() > SCAN_LINE_MAX) {
        overlong_ = true;
        pending_.clear();
      } else {
        pending_.append(piece);
      }
    }
    if (nl == std::string_view::npos) return;
    if (overlong_)
      ++skipped_;
    else
      line(pending_);
    pending_.clear();
    overlong_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

void ScanReader::note_seen(std::string_view text) {
  if (seen_.size() >= 160) return;
  std::string clean;
  for (char c : text.substr(0, 80)) clean += (c >= 32 && c < 127) ? c : '?';
  seen_ += (seen_.empty() ? "" : " | ") + clean;
}

void ScanReader::line(std::string_view text) {
  text = trim_line(text);
  if (text.empty()) return;
  ++lines_;
  const char sep = separator_of(text);
  const bool dc = sep != ',';
  std::vector<std::string> f = sep ? split_fields(text, sep) : std::vector<std::string>{std::string(text)};
  max_fields_ = std::max(max_fields_, f.size());
  std::vector<std::optional<double>> v;
  v.reserve(f.size());
  for (const std::string& x : f) v.push_back(number(x, dc));
  const auto numeric_from = [&](std::size_t k) {
    std::size_t n = 0;
    for (std::size_t i = k; i < v.size(); ++i) n += v[i].has_value();
    return n;
  };
  // rtl_power / hackrf_sweep: a date and a time, then Hz low, Hz high, step, samples, levels.
  if (f.size() >= 7 && !v[0] && f[0].find('-') != std::string::npos && f[1].find(':') != std::string::npos && v[2] &&
      v[3] && v[4] && *v[4] > 0 && *v[3] > *v[2]) {
    sweep_rows_ = true;
    if (unit_ == Unit::unknown) unit_ = Unit::hz;
    for (std::size_t k = 6; k < v.size(); ++k) {
      const double hz = *v[2] + static_cast<double>(k - 6) * *v[4];
      if (hz > *v[3] + *v[4]) break;
      if (v[k])
        reading(hz, *v[k]);
      else
        ++skipped_;
    }
    return;
  }
  // A row of frequencies after an optional label: the columns of the sweep rows below.
  if (columns_.empty() && f.size() >= 4 && numeric_from(1) + 1 >= f.size() && numeric_from(1) >= 3 && lines_ <= 64) {
    bool ascending = true;
    double last = -1;
    for (std::size_t i = 1; i < v.size(); ++i)
      if (v[i]) ascending = ascending && *v[i] > last, last = *v[i];
    if (ascending && last > 1) {
      columns_.assign(v.size(), -1);
      for (std::size_t i = 0; i < v.size(); ++i) columns_[i] = v[i] && (i > 0 || !v[0] || *v[0] < *v[1]) ? *v[i] : -1;
      return;
    }
  }
  if (!columns_.empty() && numeric_from(1) >= 2) {
    for (std::size_t i = 0; i < v.size() && i < columns_.size(); ++i)
      if (columns_[i] > 0 && v[i]) reading(columns_[i], *v[i]);
    return;
  }
  if (v[0] && v.size() >= 2 && numeric_from(1) >= 1) {
    // Frequency, then one level per sweep: the loudest counts.
    std::optional<double> level;
    for (std::size_t i = 1; i < v.size(); ++i)
      if (v[i] && !std::isnan(*v[i]) && *v[i] >= -300 && *v[i] <= 300) level = level ? std::max(*level, *v[i]) : *v[i];
    multi_ = multi_ || numeric_from(1) >= 2;
    if (!level) {
      ++skipped_;
      return;
    }
    reading(*v[0], *level);
    return;
  }
  // A header names the units; anything else without a number is junk.
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (unit_ == Unit::unknown) {
    if (lower.find("mhz") != std::string::npos)
      unit_ = Unit::mhz, unit_header_ = true;
    else if (lower.find("khz") != std::string::npos)
      unit_ = Unit::khz, unit_header_ = true;
    else if (lower.find("hz") != std::string::npos)
      unit_ = Unit::hz, unit_header_ = true;
  }
  if (level_ == Level::unknown) {
    if (lower.find("dbuv") != std::string::npos || lower.find("db\xc2\xb5v") != std::string::npos ||
        lower.find("db\xce\xbcv") != std::string::npos)
      level_ = Level::dbuv;
    else if (lower.find("dbm") != std::string::npos)
      level_ = Level::dbm;
  }
  note_seen(text);
  ++skipped_;
}

void ScanReader::reading(double freq, double level) {
  if (std::isnan(level) || level < -300 || level > 300 || !(freq > 0)) {
    ++skipped_;
    return;
  }
  if (unit_ == Unit::unknown && !by_value_) {
    if (raw_.size() < SCAN_RAW_MAX) {
      raw_.emplace_back(freq, level);
      raw_max_ = std::max(raw_max_, freq);
      return;
    }
    // Too many to hold: what is held goes by the span so far, the rest by the same unit.
    by_value_ = true;
    unit_ = raw_max_ < 1e5 ? Unit::mhz : raw_max_ < 1e8 ? Unit::khz : Unit::hz;
    unit_span_ = true;
    for (const auto& [f, l] : std::exchange(raw_, {})) reading(f, l);
  }
  const double scale = unit_ == Unit::mhz ? 1e6 : unit_ == Unit::khz ? 1e3 : 1;
  const std::optional<Hz> hz = to_hz(freq, scale);
  if (!hz) {
    ++skipped_;
    return;
  }
  add(*hz, level);
}

void ScanReader::add(Hz hz, double level) {
  ++rows_;
  positive_ += level > 0;
  const Hz bin = hz / width_;
  auto [it, fresh] = bins_.try_emplace(bin, level);
  if (!fresh) it->second = std::max(it->second, level);
  while (bins_.size() > SCAN_BINS_MAX) {
    // Twice as wide: bins 2k and 2k+1 become k, the louder reading kept.
    width_ *= 2;
    std::unordered_map<Hz, double> merged;
    merged.reserve(bins_.size() / 2 + 1);
    for (const auto& [b, l] : bins_) {
      auto [m, added] = merged.try_emplace(b / 2, l);
      if (!added) m->second = std::max(m->second, l);
    }
    bins_.swap(merged);
  }
}

ScanTrace ScanReader::finish() {
  if (!pending_.empty() && !overlong_) line(pending_);
  pending_.clear();
  if (unit_ == Unit::unknown && !raw_.empty()) {
    // No unit named: the span of all the values decides (a scan lies between 100 kHz and 100 GHz).
    unit_ = raw_max_ < 1e5 ? Unit::mhz : raw_max_ < 1e8 ? Unit::khz : Unit::hz;
    unit_span_ = true;
    for (const auto& [f, l] : std::exchange(raw_, {})) reading(f, l);
  }
  ScanTrace t;
  t.unit = unit_ == Unit::mhz ? "MHz" : unit_ == Unit::khz ? "kHz" : unit_ == Unit::hz ? "Hz" : "";
  t.unit_from = unit_header_ ? "header" : unit_span_ ? "span" : sweep_rows_ ? "layout" : "";
  t.layout = sweep_rows_ ? "sweep rows" : !columns_.empty() ? "frequency columns" : multi_ ? "sweeps per row" : "pairs";
  if (rows_ == 0)
    t.seen = std::to_string(lines_) + " lines, up to " + std::to_string(max_fields_) + " fields" +
             (seen_.empty() ? std::string() : ": " + seen_);
  t.bin_hz = width_;
  t.rows = rows_;
  t.skipped = skipped_;
  // Without a header, levels mostly above 0 are dBµV (50 ohm: dBm = dBµV - 107).
  t.dbuv = level_ == Level::dbuv || (level_ == Level::unknown && rows_ > 0 && positive_ * 2 > rows_);
  const double offset = t.dbuv ? -107.0 : 0.0;
  t.pts.reserve(bins_.size());
  for (const auto& [b, l] : bins_) t.pts.emplace_back(b * width_ + width_ / 2, l + offset);
  std::sort(t.pts.begin(), t.pts.end());
  return t;
}

}  // namespace tess::rf
