// Problem reports to the maker's report service and the diagnostics summary. Nothing is
// sent unless the operator presses Send; every text that leaves is scrubbed first.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <utility>

#include "core/hook.h"
#include "core/json_text.h"

namespace tess::host {

inline constexpr std::array<const char*, 3> REPORT_KINDS = {"problem", "idea", "works"};
// The report service; TESSARINE_REPORT_URL replaces it.
inline constexpr const char* REPORT_URL = "https://reports.tessarine.app/api/report";

// Secrets replaced by "[removed]": the pairing token (also when a line break splits it),
// k/token/key/nonce/code query values, Bearer/Basic values, named passwords and tokens,
// and user:password@ in addresses.
std::string scrub_secrets(const std::string& text);

// The JSON body of a report (before scrubbing of the free texts is applied by the caller).
Json report_body(const std::string& kind, const std::string& text, const std::string& gear, const std::string& contact,
                 const std::string& diag, bool with_diag);
// The result word for an HTTP answer code (0: no answer).
std::pair<bool, std::string> report_outcome(long http_code, bool transport_ok);
// Whether a report may go to this address.
bool report_url_allowed(const std::string& url);
std::string report_url();

std::pair<bool, std::string> send_report(const std::string& kind, const std::string& text, const std::string& gear = "",
                                         const std::string& contact = "", bool include_diag = true);

// The diagnostics text, already scrubbed.
std::string diag_report();

// What the diagnostics take from modules above this one; each says "not available" until
// boot sets it. A hook may throw: its line then carries the failure's text.
struct DiagHooks {
  Hook<Json()> status;    // the active backend's status map
  Hook<Json()> backends;  // health entries of the live backends
  Hook<bool()> demo;
  Hook<Json()> show;                // show summary with "active" (the active scene's name or null)
  Hook<std::string()> console;      // "remote recall …, console follow …, lockstep …, console last …"
  Hook<std::string()> line_check;   // the line-check view for the current status
  Hook<std::string()> rf_analyzer;  // backend name and status, vendor-library facts
  Hook<std::string()> audio;        // the audio devices
};
DiagHooks& diag_hooks();

// Tests: the address, a CA file for it, and the time limit (20 s otherwise).
void set_report_target_for_tests(std::string url, std::filesystem::path ca_file, double timeout_s);
// The folder searched for logs besides the data folder ("Varnel Deck" in the home folder).
void set_old_log_dir_for_tests(std::filesystem::path dir);

}  // namespace tess::host
