/*
 * Turns what a desk sends over TCP into scene numbers, for a line-based text protocol and for
 * MIDI. Both feeds take chunks cut at any point and keep the unfinished part in their own state,
 * so each connection needs its own feed and its bytes in order. The text feed first needs the
 * product name, which decides the scene addresses and the query; later lines become scenes, titles
 * or a request to ask again. Replies are collected in Out::send for the caller to pass on.
 */
#include "console/scene_feeds.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "backends/text_util.h"

namespace tess::console {
namespace {

using backends::trim;
using backends::upper;

bool starts(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// A whole decimal number (an optional sign, digits only) that fits.
std::optional<long long> whole(const std::string& s) {
  // Twelve characters at most, so strtoll cannot overflow.
  if (s.empty() || s.size() > 12) return std::nullopt;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
  return std::strtoll(s.c_str(), nullptr, 10);
}

// A finite decimal ("15.00", "4.50") truncated to a whole number.
std::optional<long long> decimal_whole(const std::string& s) {
  if (s.empty() || s.size() > 24) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // The whole text must be used up, and the bound keeps the cast to long long in range.
  if (end != s.c_str() + s.size() || !std::isfinite(v) || std::fabs(v) > 1e12) return std::nullopt;
  return static_cast<long long>(v);
}

bool has(const std::vector<std::string>& v, const std::string& x) {
  for (const auto& e : v)
    if (e == x) return true;
  return false;
}

const char* const RIVAGE_ADDR = "MIXER:Lib/Scene";

}  // namespace

// Splits at spaces, with quoted text kept as one field without its quotes. An empty pair of quotes
// gives an empty field, so later fields keep their positions; a missing end quote takes the rest
// of the line.
std::vector<std::string> _split_quoted(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    if (line[i] == '"') {
      const size_t end = line.find('"', i + 1);
      if (end == std::string_view::npos) {
        out.emplace_back(line.substr(i + 1));
        break;
      }
      out.emplace_back(line.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      size_t end = line.find(' ', i);
      if (end == std::string_view::npos) end = line.size();
      out.emplace_back(line.substr(i, end - i));
      i = end;
    }
  }
  return out;
}

std::vector<std::string> _yamaha_scene_addrs(const std::string& product) {
  const std::string p = upper(product);
  if (starts(p, "DM3") || starts(p, "TF")) return {"scene_a", "scene_b"};
  if (starts(p, "CL") || starts(p, "QL") || starts(p, "DSP-R")) return {RIVAGE_ADDR};
  return {};
}

bool _is_rivage(const std::string& product) {
  return starts(upper(product), "DSP-R");
}

std::optional<DeskScene> _yamaha_scene_from_line(const std::string& line, const std::vector<std::string>& addrs,
                                                 bool pending_event) {
  const auto t = _split_quoted(line);
  if (t.size() < 4 || (t[0] != "NOTIFY" && t[0] != "OK")) return std::nullopt;
  if (t[1] != "sscurrent_ex" && t[1] != "ssrecall_ex") return std::nullopt;
  if (!has(addrs, t[2])) return std::nullopt;
  auto n = whole(t[3]);
  if (!n) return std::nullopt;
  // The second list is moved up by 100 to keep the two apart: scene_b 5 becomes 105. An "OK"
  // counts as an event when it answers a query sent after a recall notice.
  return DeskScene{*n + (t[2] == "scene_b" ? 100 : 0), std::nullopt, t[0] == "NOTIFY" || pending_event};
}

std::optional<DeskScene> _rivage_scene_from_line(const std::string& line, bool pending_event) {
  const auto t = _split_quoted(line);
  if (t.size() < 4 || t[0] != "OK" || t[1] != "sscurrentt_ex" || t[2] != RIVAGE_ADDR) return std::nullopt;
  // The number comes as a decimal and loses its fraction, so "4.50" is reported as scene 4.
  auto n = decimal_whole(t[3]);
  if (!n) return std::nullopt;
  return DeskScene{*n, std::nullopt, pending_event};
}

std::optional<DeskTitle> _yamaha_title_from_line(const std::string& line, const std::vector<std::string>& addrs) {
  const auto t = _split_quoted(line);
  if (t.size() < 6 || t[0] != "OK" || (t[1] != "ssinfo_ex" && t[1] != "ssinfot_ex") || !has(addrs, t[2]))
    return std::nullopt;
  auto n = t[1] == "ssinfo_ex" ? whole(t[3]) : decimal_whole(t[3]);
  if (!n) return std::nullopt;
  const std::string title = trim(t[5]);
  return DeskTitle{*n + (t[2] == "scene_b" ? 100 : 0), title.empty() ? std::nullopt : std::optional(title)};
}

YamahaFeed::Out YamahaFeed::feed(std::string_view bytes) {
  Out out;
  buffer += backends::ascii_only(std::string(bytes));
  size_t start = 0;
  while (true) {
    const size_t nl = buffer.find('\n', start);
    if (nl == std::string::npos) break;
    const std::string line = trim(buffer.substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) continue;
    out.seen.push_back(line.substr(0, 90));
    const auto t = _split_quoted(line);
    if (t.size() >= 3 && t[0] == "OK" && t[1] == "devinfo" && t[2] == "productname") {
      const std::string product = t.size() >= 4 ? trim(t[3]) : "";
      // The throw skips the erase at the end, so this line stays in the buffer and would be read
      // again if the same feed were used further.
      if (product.empty()) throw std::runtime_error("desk is still starting up");
      addrs = _yamaha_scene_addrs(product);
      rivage = _is_rivage(product);
      product_known = true;
      query.clear();
      if (rivage) {
        query = std::string("sscurrentt_ex ") + RIVAGE_ADDR + "\n";
      } else {
        for (const auto& a : addrs) query += "sscurrent_ex " + a + "\n";
      }
      if (addrs.empty()) out.unsupported = product;
      out.send += query;
      continue;
    }
    if (rivage) {
      if (auto s = _rivage_scene_from_line(line, pending_event)) {
        pending_event = false;
        out.scenes.push_back(*s);
        // The title is asked for with the desk's own text, such as "15.00", not the truncated
        // number.
        if (lockstep) out.send += std::string("ssinfot_ex ") + RIVAGE_ADDR + " \"" + t[3] + "\"\n";
        continue;
      }
    } else if (auto s = _yamaha_scene_from_line(line, addrs, pending_event)) {
      pending_event = false;
      out.scenes.push_back(*s);
      if (lockstep && (t[2] == "scene_a" || t[2] == "scene_b")) out.send += "ssinfo_ex " + t[2] + " " + t[3] + "\n";
      continue;
    }
    if (product_known) {
      if (auto title = _yamaha_title_from_line(line, addrs)) {
        out.titles.push_back(*title);
        continue;
      }
    }
    // A notice that gave no scene above: ask for the current one and remember that the answer
    // belongs to a recall.
    if (starts(line, "NOTIFY sscurrent") || starts(line, "NOTIFY ssrecall")) {
      pending_event = true;
      out.send += query;
    }
  }
  buffer.erase(0, start);
  // Complete lines are already gone, so this measures one unfinished line.
  if (buffer.size() > RCP_BUFFER_MAX) buffer.clear();
  return out;
}

std::vector<long long> AhFeed::feed(std::string_view bytes) {
  std::vector<long long> scenes;
  for (char ch : bytes) {
    const auto b = static_cast<uint8_t>(ch);
    // MIDI real-time bytes may fall inside another message, so they leave its state alone.
    if (b >= 0xF8) continue;
    if (b >= 0x80) {
      // System messages end running status; data bytes after them are skipped until a new status
      // comes.
      running = b >= 0xF0 ? 0 : b;
      have = 0;
      continue;
    }
    if (!running) continue;
    const uint8_t kind = running & 0xF0;
    if (kind == 0xC0) {
      // Running status stays set, so each further data byte is another program change. Bank 1,
      // program 4 is 1 x 128 + 4 + 1 = 133.
      scenes.push_back(bank * 128 + b + 1);
      continue;
    }
    const int need = kind == 0xD0 ? 1 : 2;
    data[have++] = b;
    if (have < need) continue;
    have = 0;
    // The bank is kept for the program changes that follow; other controllers are read past.
    if (kind == 0xB0 && data[0] == 0) bank = data[1];
  }
  return scenes;
}

}  // namespace tess::console
