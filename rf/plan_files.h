// The plan's file formats: the plan as CSV, the plain frequency list other coordination tools
// and the receivers' own software read ("name,MHz" with three decimals), reading such a list
// back, and reading a spectrum scan file of a handheld analyser.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rf/show_planner.h"

namespace tess::rf {

// Both in the exports' CSV dialect (core/csv_text.h): one row per channel, then one
// "backup" row per spare, with "card,name,model,band,current_mhz,planned_mhz,action,rule,why".
std::string plan_csv(const WholePlan& plan);
// "Name,MHz" then one line per placed channel and per spare ("Backup <band> <n>").
std::string frequency_list(const WholePlan& plan);

inline constexpr std::size_t LIST_ENTRIES_MAX = 20000;
// The entries of a frequency list: per line a name and a frequency below 100 GHz (MHz, or Hz when it is a
// whole number above 100000), separated by comma, semicolon or tab, names quoted or not (the
// apostrophe the exports put before formula-like names is dropped); a line with only a
// frequency gets an empty name. Header and junk lines are skipped; at most
// LIST_ENTRIES_MAX entries.
std::vector<ListEntry> read_frequency_list(std::string_view text);

// A measured spectrum, reduced to bins of a width that doubles until at most SCAN_BINS_MAX
// remain (the loudest reading of each bin kept), so any size of file stays bounded.
inline constexpr std::size_t SCAN_BINS_MAX = 1 << 15;
inline constexpr std::size_t SCAN_LINE_MAX = 4096;
struct ScanTrace {
  Hz bin_hz = 0;
  std::vector<std::pair<Hz, double>> pts;  // bin centre, dBm; ascending
  std::size_t rows = 0;                    // readings taken
  std::size_t skipped = 0;                 // lines that held none
  bool dbuv = false;                       // levels were dBµV and are shown as dBm
  // The level of the reading nearest hz; nullopt beyond the trace's ends.
  std::optional<double> level_at(Hz hz) const;
};

// Reads a scan file fed in pieces of any size: two columns frequency and level (MHz, kHz or
// Hz; dBm or dBµV, from the header or the values), comma, semicolon or tab separated, decimal
// commas with semicolons or tabs, header or not; junk lines, NaN and non-numeric levels are
// skipped, order and repeats do not matter.
class ScanReader {
 public:
  void feed(std::string_view bytes);
  ScanTrace finish();

 private:
  void line(std::string_view text);
  void add(Hz hz, double level);

  std::string pending_;
  bool overlong_ = false;
  enum class Unit { unknown, hz, khz, mhz } unit_ = Unit::unknown;
  enum class Level { unknown, dbm, dbuv } level_ = Level::unknown;
  Hz width_ = 1000;
  std::unordered_map<Hz, double> bins_;  // bin index -> loudest level
  std::size_t rows_ = 0, skipped_ = 0, positive_ = 0;
};

}  // namespace tess::rf
