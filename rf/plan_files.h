// The plan's file formats: the plan as CSV, the plain frequency list other coordination tools
// and the receivers' own software read ("name,MHz" with three decimals), reading such a list
// back, and reading a spectrum scan file of a handheld analyser.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
inline constexpr std::size_t SCAN_LINE_MAX = 1 << 20;  // a sweep per row runs long
// Readings held while the unit of a file without one is not known yet (decided from the span).
inline constexpr std::size_t SCAN_RAW_MAX = 1 << 20;
struct ScanTrace {
  Hz bin_hz = 0;
  std::vector<std::pair<Hz, double>> pts;  // bin centre, dBm; ascending
  std::size_t rows = 0;                    // readings taken
  std::size_t skipped = 0;                 // lines that held none
  bool dbuv = false;                       // levels were dBµV and are shown as dBm
  std::string unit;                        // "MHz", "kHz" or "Hz": the frequency unit taken
  std::string unit_from;                   // "header", "values" (each value by its size) or "span" (of all the values)
  std::string layout;  // "pairs", "sweeps per row", "sweep rows" (rtl_power / hackrf_sweep), "frequency columns"
  std::string seen;    // when nothing was read: what the file looked like
  // The level of the reading nearest hz; nullopt beyond the trace's ends.
  std::optional<double> level_at(Hz hz) const;
};

// Reads a scan file fed in pieces of any size, header or not, comma, semicolon or tab
// separated (decimal commas with semicolons or tabs), in any of these layouts:
// - frequency and level per line; more levels after the frequency are more sweeps (max-hold);
// - rtl_power / hackrf_sweep rows: date, time, Hz low, Hz high, Hz step, samples, levels...;
// - a header row of frequencies, then one sweep per row (a leading time or label column allowed).
// Frequencies in MHz, kHz or Hz (from the header, else from the span of all values); levels
// dBm or dBµV. Junk lines, NaN and non-numeric levels are skipped; order and repeats do not matter.
class ScanReader {
 public:
  void feed(std::string_view bytes);
  ScanTrace finish();

 private:
  void line(std::string_view text);
  void reading(double freq, double level);
  void add(Hz hz, double level);
  void note_seen(std::string_view text);

  std::string pending_;
  bool overlong_ = false;
  enum class Unit { unknown, hz, khz, mhz } unit_ = Unit::unknown;
  enum class Level { unknown, dbm, dbuv } level_ = Level::unknown;
  Hz width_ = 1000;
  std::unordered_map<Hz, double> bins_;  // bin index -> loudest level
  std::size_t rows_ = 0, skipped_ = 0, positive_ = 0;
  std::vector<std::pair<double, double>> raw_;  // readings of unknown unit, until finish
  double raw_max_ = 0;
  bool by_value_ = false;        // too many to hold: each value by its size
  std::vector<double> columns_;  // frequency headers
  bool sweep_rows_ = false, multi_ = false, unit_header_ = false, unit_span_ = false;
  std::string seen_;
  std::size_t lines_ = 0, max_fields_ = 0;
};

}  // namespace tess::rf
