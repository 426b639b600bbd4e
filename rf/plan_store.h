// The show's current frequency plan ("plan.json") and the imported spectrum scan, owned here
// and shared by the plan routes, the show file and the status of the page.
#pragma once

#include <optional>
#include <string>

#include "core/json_text.h"
#include "rf/plan_files.h"
#include "rf/show_planner.h"

namespace tess::rf {

inline constexpr const char* PLAN_FILE = "plan.json";
// Plans of more channels than any rig has are refused when read back.
inline constexpr std::size_t PLAN_CHANNELS_MAX = 20000;

// A plan as stored and answered: {"made", "options", "channels": [...], "backups": [...],
// "placed", "unplaced"}; frequencies as MHz with three decimals (numbers).
Json plan_json(const WholePlan& plan, const std::string& made, const Json& options);
// The plan part of a stored plan; nullopt when the shape is wrong anywhere.
std::optional<WholePlan> plan_from_json(const Json& doc);

// The current plan (null when none).
Json current_plan();
// Replaces it and writes "plan.json" (a failure is logged); counts as a show change. Every plan
// set here (a new plan, an import, a clear, a show opened, made new or reloaded) starts a new
// generation, which it returns; a plan search stores only under the generation it began in.
unsigned set_current_plan(Json plan);
void clear_current_plan();
unsigned plan_generation();
// A new generation with the plan left as it is: a running search stops storing.
void supersede_plan_search();
// Stores a search's plan unless the generation moved on since `gen` (checked as it is stored).
bool set_search_plan(unsigned gen, Json plan);
// Start-up: the file's plan when it reads back, else none.
void load_plan();

// Show-file hooks: export is the plan or null; import takes a plan that reads back (anything
// else clears it) and says whether it took one; a new show has none.
Json export_plan();
bool import_plan(const Json& member);
void new_show_plan();

inline constexpr const char* SCAN_FILE = "scan.json";

// The imported scan, for the plot and the planner when no analyser is connected. It is kept in
// "scan.json" and with the show (member "scan"), so it survives a restart; setting or clearing
// it counts as a show change.
void set_imported_scan(ScanTrace trace);
void clear_imported_scan();
// {"bin_hz", "rows", "skipped", "dbuv", "unit", "unit_from", "layout", "pts": [[hz, dBm], ...]}
Json scan_json(const ScanTrace& t);
std::optional<ScanTrace> scan_from_json(const Json& doc);
void load_scan();                      // start-up and show reload: the file's scan when it reads back
Json export_scan();                    // the scan or null
bool import_scan(const Json& member);  // a scan that reads back, else none
void new_show_scan();
std::optional<ScanTrace> imported_scan();
// {"overview": {"band": [lo, hi], "lo", "hi", "pts": [[hz, dBm], ...]} | null, "rows", "skipped",
// "bin_hz", "dbuv"}: the monitor's overview shape, pts thinned to at most `points` (the loudest
// of each run kept).
Json imported_scan_json(std::size_t points = 2000);

void reset_plan_store_for_tests();

}  // namespace tess::rf
