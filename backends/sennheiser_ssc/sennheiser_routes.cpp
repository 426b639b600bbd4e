/*
 * Serves the receiver settings over HTTP and probes receivers for a diagnostic report. Each
 * handler takes its own copy of the stored settings inside _locked; a post edits that copy and
 * saves it before the lock is released. Only then is the backend rebuilt, so that the new one can
 * start from the saved values. The probe merges the configured addresses with those the running
 * backend has found, writes the full report to the data folder and only afterwards trims the
 * reply.
 */
#include "backends/sennheiser_ssc/sennheiser_routes.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "backends/live_set.h"
#include "backends/sennheiser_ssc/senn_settings.h"
#include "backends/sennheiser_ssc/sennheiser_client.h"
#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/settings_file.h"
#include "core/store_lock.h"
#include "http/access_control.h"

namespace tess::backends::sennheiser_ssc {
namespace {

using http::Request;

Json health() {
  return Json(backends_status());
}

void get_config(Request& r) {
  const SennCfg cfg = _locked([] { return load_senn_cfg(); });
  // The password never leaves: only whether one is stored.
  r.send_json(Json{
      {"ips", Json(cfg.ips)}, {"v2_user", cfg.v2_user}, {"has_pass", !cfg.v2_pass.empty()}, {"backends", health()}});
}

void post_config(Request& r) {
  // The declared length is checked before anything is read. A refused body stays unread on the
  // connection, where its bytes could be taken for the next request, hence the close.
  if (r.content_length() > SENN_BODY_MAX) {
    r.close_after_reply();
    r.status(413);
    return;
  }
  Json body = Json::object();
  try {
    // With exceptions turned off, bad JSON gives a discarded value. That is not an object, so it
    // becomes {} below and none of the lookups finds a field to change.
    if (auto text = r.read_body(SENN_BODY_MAX)) body = Json::parse(*text, nullptr, false);
  } catch (...) {
    dbg("sennheiser config body");
  }
  if (!body.is_object()) body = Json::object();
  // Load, edit and save share one locked call. Split up, two posts could both load the same
  // settings and the later save would undo the earlier one.
  _locked([&] {
    SennCfg cfg = load_senn_cfg();
    if (auto it = body.find("ips"); it != body.end() && (it->is_array() || it->is_string())) cfg.ips = parse_ips(*it);
    if (auto it = body.find("v2_user"); it != body.end() && it->is_string() && !it->get<std::string>().empty())
      cfg.v2_user = it->get<std::string>();
    if (cfg.v2_user.empty()) cfg.v2_user = "api";
    cfg.v2_user = cut_chars(cfg.v2_user, SENN_USER_MAX);
    if (auto it = body.find("v2_pass"); it != body.end() && it->is_string() && !it->get<std::string>().empty())
      cfg.v2_pass = it->get<std::string>();
    cfg.v2_pass = cut_chars(cfg.v2_pass, SENN_PASS_MAX);
    // The operator accepts a found receiver (or its new certificate): configured, pin forgotten.
    if (auto it = body.find("accept"); it != body.end() && it->is_string()) {
      const auto ok = allowed_addresses({it->get<std::string>()});
      if (!ok.empty()) {
        if (std::find(cfg.ips.begin(), cfg.ips.end(), ok[0]) == cfg.ips.end() && cfg.ips.size() < SENN_IPS_MAX)
          cfg.ips.push_back(ok[0]);
        cfg.pins.erase(ok[0]);
      }
    }
    try {
      save_senn_cfg(cfg);
    } catch (...) {
      dbg("save sennheiser.json");
    }
  });
  // Outside the store lock: stopping the old backend waits for nothing, but it is not ours to hold.
  const bool built = reinit_sennheiser();
  r.send_json(Json{{"ok", built ? 1 : 0}, {"backends", health()}});
}

void post_diag(Request& r) {
  const SennCfg cfg = _locked([] { return load_senn_cfg(); });
  std::set<std::string> addrs;
  for (const auto& ip : allowed_addresses(cfg.ips)) addrs.insert(ip);
  if (auto b = running_senn_backend())
    for (const auto& ip : b->found_list()) addrs.insert(ip);
  std::vector<std::string> probed;
  for (const auto& ip : addrs) {
    if (ip.empty()) continue;
    if (probed.size() >= DIAG_MAX) break;
    probed.push_back(ip);
  }
  const auto confirmed = allowed_addresses(cfg.ips);
  Json reports = Json::array();
  for (const auto& ip : probed) {
    // Credentials only to a configured receiver whose key is pinned.
    auto pin = cfg.pins.find(ip);
    const bool trusted = pin != cfg.pins.end() && std::find(confirmed.begin(), confirmed.end(), ip) != confirmed.end();
    reports.push_back(trusted ? sscv2_diag(ip, cfg.v2_user, cfg.v2_pass, 0, pin->second) : sscv2_diag(ip, "", ""));
  }
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  Json doc{{"ok", 1}, {"when", now}, {"probed", Json(probed)}, {"reports", std::move(reports)}};
  try {
    // The file is written before the bodies are erased below, so it keeps them, which is why it
    // gets the secret mode. Invalid UTF-8 from a receiver would make dump throw; the replace
    // handler substitutes it instead.
    settings::write_file_atomic(core::data_path("senn_diag.json"),
                                doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n",
                                settings::FileMode::secret);
  } catch (...) {
    dbg("write senn_diag.json");
  }
  // A phone sees the status codes, never what a receiver wrote back.
  if (!http::_host(r))
    for (auto& rep : doc["reports"])
      for (auto& res : rep["results"]) res.erase("body");
  r.send_json(doc);
}

}  // namespace

void register_sennheiser_routes(http::RouteTable& routes) {
  routes.get("/sennheiser/config", http::Access::paired, get_config);
  routes.post("/sennheiser/config", http::Access::host, post_config);
  routes.post("/sennheiser/diag", http::Access::paired, post_diag);
}

}  // namespace tess::backends::sennheiser_ssc
