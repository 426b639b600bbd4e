/*
 * Builds and reads the topic names, with the names of the parts held in one table that serves both
 * directions. Each builder passes site and station through level, and parse_topic cleans the site
 * in the same way before comparing, so a site name with a slash still finds its own topics.
 * Station and channel come back in their cleaned form.
 */
#include "site/topics.h"

#include <vector>

namespace tess::site {

namespace {

// Indexed by the value of Part, so the order must match the enum. Part::channel is written
// "channels".
constexpr const char* PART_NAMES[] = {"state", "channels", "meters", "alerts", "plan"};

// The views point into the caller's text, which must outlive them. Empty levels are kept: "a//b"
// gives three.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t a = 0;
  while (true) {
    const size_t b = s.find('/', a);
    out.push_back(s.substr(a, b == std::string_view::npos ? std::string_view::npos : b - a));
    if (b == std::string_view::npos) break;
    a = b + 1;
  }
  return out;
}

}  // namespace

const char* part_name(Part p) {
  return PART_NAMES[static_cast<int>(p)];
}

bool retained(Part p) {
  return p != Part::meters;
}

std::string level(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable.
    out.push_back(c == '/' || c == '+' || c == '#' || u < 0x20 || u == 0x7f ? '_' : c);
  }
  // An empty level would merge with its neighbours' meaning ("a//b").
  if (out.empty()) out = "_";
  // Topics are at most 64 KiB; a name this long is a mistake, not a station.
  if (out.size() > 128) out.resize(128);
  return out;
}

std::string topic(std::string_view site, std::string_view station, Part part, std::string_view channel) {
  std::string t = std::string(ROOT) + "/" + level(site) + "/" + level(station) + "/" + part_name(part);
  if (part == Part::channel) t += "/" + level(channel);
  return t;
}

std::string channels_prefix(std::string_view site, std::string_view station) {
  return std::string(ROOT) + "/" + level(site) + "/" + level(station) + "/" + part_name(Part::channel) + "/";
}

std::vector<std::string> state_filters(std::string_view site) {
  const std::string base = std::string(ROOT) + "/" + level(site) + "/+/";
  return {base + part_name(Part::state), base + part_name(Part::channel) + "/+", base + part_name(Part::alerts),
          base + part_name(Part::plan)};
}

std::string meters_filter(std::string_view site) {
  return std::string(ROOT) + "/" + level(site) + "/+/" + part_name(Part::meters);
}

std::optional<ParsedTopic> parse_topic(std::string_view site, std::string_view t) {
  const auto lv = split(t);
  if (lv.size() < 4 || lv[0] != ROOT || lv[1] != level(site) || lv[2].empty()) return std::nullopt;
  ParsedTopic p;
  p.station = std::string(lv[2]);
  for (int i = 0; i < static_cast<int>(std::size(PART_NAMES)); ++i) {
    if (lv[3] != PART_NAMES[i]) continue;
    p.part = static_cast<Part>(i);
    if (p.part == Part::channel) {
      // A channel topic has exactly five levels and the other parts exactly four, so a deeper
      // topic is refused rather than cut short.
      if (lv.size() != 5 || lv[4].empty()) return std::nullopt;
      p.channel = std::string(lv[4]);
    } else if (lv.size() != 4) {
      return std::nullopt;
    }
    return p;
  }
  return std::nullopt;
}

}  // namespace tess::site
