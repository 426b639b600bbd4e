// The in-app refresh of the station table from the FCC TV Query service, and its job state.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/json_text.h"

namespace tess::rf {

inline constexpr const char* DEFAULT_TVQ_BASE = "https://transition.fcc.gov";
inline constexpr const char* TVQ_PATH = "/fcc-bin/tvq";
inline constexpr size_t MIN_STATIONS = 500;

// Where the service lives (scheme, host, optional port) and the CA bundle that vouches for it
// (empty: the system's). Only https addresses are ever fetched.
void set_tv_query_source(std::string base, std::filesystem::path ca_file = {});

using Progress = std::function<void(int done, int total, const std::string& state)>;

// Fetches every jurisdiction, then replaces <dest>/tv_stations.csv.gz and writes meta.json.
// Returns the meta object; throws std::runtime_error with the failure text, leaving the
// previous files in place. retry_pause_s is the unit of the pause after a failed attempt.
Json refresh(const std::filesystem::path& dest, const Progress& progress, double pace_s = 0.6, double timeout_s = 30.0,
             double retry_pause_s = 1.5);

// TV_UPDATE as JSON: running, done, total, state, error, finished.
Json tv_update_json();
// Marks the job running and starts it on its own thread ("tv-update"), unless one runs.
// Returns whether this call started it.
bool start_tv_update();
// The job's body: refresh into <data folder>/tvdata, then reset the lookup and the memo.
void _run_tv_update();

// Test seams: job timing, forgetting the job state, and waiting for a running job.
void set_tv_update_timing_for_tests(double pace_s, double timeout_s, double retry_pause_s);
void reset_tv_update_for_tests();
bool wait_tv_update_for_tests(double max_s);

}  // namespace tess::rf
