/*
 * Appends cells to a string the caller owns and formats times as local text. The cell writers add
 * neither commas nor row ends, so the caller places those around each call.
 */
#include "core/csv_text.h"

#include <charconv>
#include <cmath>
#include <ctime>

namespace tess::core {

void csv_text(std::string& out, std::string_view text) {
  const bool formula = !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' ||
                                         text[0] == '\t' || text[0] == '\r');
  // A comma, quote or line break forces quoting, and the apostrophe goes inside the quotes:
  // =A1,"x" becomes "'=A1,""x""".
  const bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos;
  if (quote) out.push_back('"');
  if (formula) out.push_back('\'');
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  if (quote) out.push_back('"');
}

std::string shortest_number(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf");
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

void csv_number(std::string& out, double v) {
  // Numbers skip the apostrophe rule, so -5 stays a number here while the text "-5" gets the
  // prefix.
  out += shortest_number(v);
}

void csv_integer(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

namespace {
std::tm local_tm(double ts) {
  // Floor keeps times before 1970 in the right second: -0.5 becomes -1, where a plain cast would
  // give 0.
  const time_t t = static_cast<time_t>(std::floor(ts));
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}
}  // namespace

std::string local_time_text(double ts) {
  const std::tm tm = local_tm(ts);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string local_stamp_minutes(double ts) {
  const std::tm tm = local_tm(ts);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M", &tm);
  return buf;
}

}  // namespace tess::core
