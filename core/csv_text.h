// The CSV dialect of the exports: comma, minimal double-quote quoting, CRLF rows, UTF-8
// without a byte-order mark, numbers in their shortest exact form, and a leading apostrophe
// on text cells a spreadsheet would run as a formula.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tess::core {

// Appends one text cell (apostrophe rule, then quoting).
void csv_text(std::string& out, std::string_view text);
// Appends one number cell.
void csv_number(std::string& out, double v);
void csv_integer(std::string& out, int64_t v);
// Ends a row.
inline void csv_end(std::string& out) {
  out += "\r\n";
}

// The shortest decimal text that reads back as exactly v ("12", "1734258900.25").
std::string shortest_number(double v);
// Local time as "YYYY-MM-DD HH:MM:SS".
std::string local_time_text(double ts);
// Local time as "YYYYMMDD-HHMM" (file-name stamps).
std::string local_stamp_minutes(double ts);

}  // namespace tess::core
