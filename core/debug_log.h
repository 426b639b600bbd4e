// The debug log: one line per catch site per 600 s, written to debug.log in the data folder.
#pragma once

#include <exception>
#include <filesystem>
#include <string_view>

namespace tess {

inline constexpr double QUIET_S = 600.0;
inline constexpr long DEBUG_LOG_MAX = 262144;

namespace debug_log {
// Points the log at debug.log in that folder; before this nothing is logged.
void start(const std::filesystem::path& data_dir);
// Forgets the folder and every site's counters.
void reset();
// Whether a failure is one of EXPECTED (file not found, time-out, connection failure).
bool expected(std::exception_ptr failure);
// Clock used for the quiet period; tests move it.
void set_clock_for_tests(double (*now)());
}  // namespace debug_log

// Call inside a catch block: logs the failure in hand with an optional note.
// (The site comes from the builtins: clang 14 has no std::source_location.)
void dbg(std::string_view note = {}, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE());
// The same for a failure held elsewhere.
void dbg_failure(std::exception_ptr failure, std::string_view note = {}, const char* file = __builtin_FILE(),
                 unsigned line = __builtin_LINE());

}  // namespace tess
