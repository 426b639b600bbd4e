/*
 * Answers the HTTP requests that make, show, import, export and clear a frequency plan, and those
 * that import a spectrum scan. A plan request takes the area's options and a snapshot of the rig,
 * plans at once, stores the result and replies; a detached thread may then search on for a better
 * plan. The stored plan is the state they share: set_current_plan() hands out a generation number,
 * and a search stops once plan_generation() differs from its own. An imported scan serves later
 * plans when there is no live one.
 */
#include "rf/plan_routes.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "backends/live_set.h"
#include "core/debug_log.h"
#include "rf/backups.h"
#include "rf/location.h"
#include "rf/plan_send.h"
#include "rf/plan_store.h"
#include "rf/rf_routes.h"
#include "rf/text_fields.h"
#include "rf/tv_lookup.h"

namespace tess::rf {
namespace {

using http::Request;

// A list is read into one string before parsing, so this also bounds the memory a request takes.
inline constexpr std::size_t LIST_BODY_MAX = 4 * 1024 * 1024;
// Can be far larger than the list limit because the body goes to ScanReader in pieces and is not
// held as a whole.
inline constexpr std::size_t SCAN_BODY_MAX = 512 * 1024 * 1024;
inline constexpr int BACKUPS_PER_BAND_MAX = 8;
inline constexpr double SEARCH_S_DEFAULT = 1.0;
inline constexpr double SEARCH_S_MAX = 30.0;

// Raised by start_search() and lowered as the thread ends; stop_plan_search() waits on it.
std::atomic<int> SEARCHES{0};  // search threads still running
const char* CSV_TYPE = "text/csv; charset=utf-8";

// Gives an empty string when obj is no object or the field is missing or not text, so a partly
// filled device status does not throw.
std::string text_in(const Json& obj, const char* name) {
  if (!obj.is_object()) return {};
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Every channel of the rig in card order (devices, then channels, as the status lists them).
std::vector<PlanChannel> rig_channels(const std::vector<std::string>& locked) {
  std::vector<PlanChannel> out;
  const Json status = backends::current_client().get_status();
  if (!status.is_object()) return out;
  for (const auto& [addr, dev] : status.items()) {
    if (!dev.is_object()) continue;
    auto chans = dev.find("channels");
    if (chans == dev.end() || !chans->is_object()) continue;
    const std::string model = text_in(dev, "model");
    for (const auto& [num, ch] : chans->items()) {
      PlanChannel c;
      // The address:number form is what the "lock" parameter must hold, and what an imported label
      // is turned back into.
      c.key = addr + ":" + num;
      c.name = text_in(ch, "name");
      c.model = model;
      c.current_hz = _freq_hz(text_in(ch, "frequency"));
      c.locked = std::find(locked.begin(), locked.end(), c.key) != locked.end();
      out.push_back(std::move(c));
    }
  }
  return out;
}

// Empty parts are dropped: "a,,b," gives a and b, and an empty text gives no keys.
std::vector<std::string> split_keys(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string k; std::getline(in, k, ',');)
    if (!k.empty()) out.push_back(k);
  return out;
}

// Country, TV channels and the measured floor: the analyser when one is connected, else the
// imported scan file. Empty when the area is not known well enough to plan.
std::optional<PlanOptions> base_options(Json& refusal) {
  PlanOptions o;
  const CountryInfo info = country_info(location_country());
  o.code = info.country;
  const Country& country = country_for(o.code);
  // Such a country cannot be planned without its TV channels, so missing TV data or an unset
  // location refuses the request, each with its own flags for the page.
  if (country.has_us_tv()) {
    if (!available())
      refusal = Json{{"ok", false}, {"need_location", true}, {"no_tvdata", true}};
    else if (!location_lat())
      refusal = Json{{"ok", false}, {"need_location", true}};
    // Relies on the caller passing in a null refusal; any other value would count as a refusal
    // here.
    if (!refusal.is_null()) return std::nullopt;
    o.occupied = occupied_tv_channels();
  }
  o.hd = location_hd();
  o.scan = current_scan();
  if (!o.scan) {
    if (auto trace = imported_scan()) {
      // The callable shares ownership of the trace, so it stays valid in the search thread even if
      // the imported scan is cleared or replaced meanwhile.
      auto shared = std::make_shared<const ScanTrace>(std::move(*trace));
      o.scan = [shared](Hz hz) { return shared->level_at(hz); };
    }
  }
  return o;
}

// Searches on past the deterministic plan on a thread of its own; each better plan replaces
// the stored one (the page polls it), and the last one says the search is over.
void start_search(std::vector<PlanChannel> rig, PlanOptions o, Json options, int placed, unsigned gen) {
  // Counted before the thread exists, so plan_search_running() is already true when this function
  // returns.
  ++SEARCHES;
  std::thread([rig = std::move(rig), o = std::move(o), options = std::move(options), placed, gen]() mutable {
    // Linux allows 15 characters for a thread name; this one has 14.
    pthread_setname_np(pthread_self(), "rf-plan-search");
    // Declared outside the try block, so the count drops on every way out, including after an
    // exception.
    struct Done {
      ~Done() { --SEARCHES; }
    } done;
    try {
      int best = placed;
      const auto t0 = std::chrono::steady_clock::now();
      // An interim plan must place more channels than the best so far, starting from the first
      // plan's count; the final one passes regardless, since it also has to switch "searching"
      // off.
      auto publish = [&](const WholePlan& p, bool done) {
        if (!done && p.placed() <= best) return;
        best = std::max(best, p.placed());
        Json opts = options;
        opts["searching"] = !done;
        // Seconds rounded to tenths: 1.234 becomes 12.34, then 12, then 1.2.
        opts["searched_s"] =
            std::round(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 10) / 10;
        set_search_plan(gen, plan_json(p, "plan", opts));
      };
      // The callback refers to locals of this block (best, t0), so it may be called only while
      // plan_show() below is running.
      o.progress = [&](const WholePlan& p) { publish(p, false); };
      // Any plan set since (a new plan, an import, a clear, another show opened) ends it.
      o.stop = [gen] { return plan_generation() != gen; };
      // With 12 placed so far, a final plan of 12 or more is published; one of 11 leaves the
      // stored plan and just clears its "searching" mark.
      const WholePlan final_plan = plan_show(rig, o);
      // A search that found nothing better leaves the first plan, marked as done.
      if (final_plan.placed() >= best)
        publish(final_plan, true);
      else {
        // Stored only if nothing else was set since it was read.
        Json cur = current_plan();
        if (cur.is_object() && cur.contains("options")) {
          cur["options"]["searching"] = false;
          set_search_plan(gen, std::move(cur));
        }
      }
    } catch (...) {
      // An exception leaving a thread's function would end the whole process, so it stops here and
      // the last stored plan remains.
      dbg("plan search");
    }
  }).detach();
}

// Plans on the request's own thread and replies with that first plan, already marked as searching
// if a search is to follow. The page then gets better ones through get_plan().
void post_plan(Request& r) {
  Json refusal = nullptr;
  std::optional<PlanOptions> o = base_options(refusal);
  if (!o) return r.send_json(refusal);
  o->keep = r.q("keep", "1") != "0";
  // The location's setting holds unless the request names "hd"; then "1" turns it on and any other
  // value off.
  if (r.query().count("hd")) o->hd = r.q("hd") == "1";
  const auto n = parse_number(r.q("backups", "2"));
  // 12 becomes 8, 2.7 becomes 2, and a negative or unreadable number gives 0. Capping before the
  // cast keeps a huge value from overflowing the int.
  o->backups = n && *n >= 0 ? static_cast<int>(std::min<double>(*n, BACKUPS_PER_BAND_MAX)) : 0;
  // Planned spares replace the list; without them the kept list stays clear.
  if (o->backups == 0) o->fixed_hz = backup_freqs_hz();
  const auto budget = parse_number(r.q("search", "1"));
  // Values above 30 are cut to 30; zero, negative or unreadable ones give 0, and then no search is
  // started.
  const double search_s = budget && *budget > 0 ? std::min(*budget, SEARCH_S_MAX) : 0.0;
  const std::vector<std::string> locked = split_keys(r.q("lock"));
  std::vector<PlanChannel> rig = rig_channels(locked);
  supersede_plan_search();  // a running search stops now, not when this plan is stored
  const WholePlan plan = plan_show(rig, *o);
  Json options = Json{{"keep", o->keep},       {"hd", o->hd},
                      {"backups", o->backups}, {"locked", locked},
                      {"country", o->code},    {"measured", static_cast<bool>(o->scan)},
                      {"search_s", search_s},  {"searching", search_s > 0}};
  Json j = plan_json(plan, "plan", options);
  // The generation must come from storing this very plan: the search compares against it to notice
  // that another plan has taken its place.
  const unsigned gen = set_current_plan(j);
  r.send_json(Json{{"ok", true}, {"plan", j}});
  // Comes last because the rig and the options are moved into the thread.
  if (search_s > 0) start_search(std::move(rig), std::move(*o), std::move(options), plan.placed(), gen);
}

void get_plan(Request& r) {
  r.send_json(Json{{"plan", current_plan()}});
}

// Rebuilds the plan from its stored JSON. Callers must handle an empty result: the exports then
// write just their header line, and post_plan_backups() refuses.
std::optional<WholePlan> stored_plan() {
  return plan_from_json(current_plan());
}

void get_plan_csv(Request& r) {
  const auto p = stored_plan();
  r.send(plan_csv(p ? *p : WholePlan{}), CSV_TYPE, 200,
         {{"Content-Disposition", "attachment; filename=\"Tessarine-plan.csv\""}});
}

Mutex LABELS_MUTEX;
std::function<std::string(const std::string&)> PLAN_LABELS GUARDED_BY(LABELS_MUTEX);
// Hands out a copy taken under the lock, so the label function itself runs without LABELS_MUTEX
// held.
std::function<std::string(const std::string&)> plan_labels() {
  MutexLock hold(LABELS_MUTEX);
  return PLAN_LABELS;
}

void get_plan_list(Request& r) {
  const auto stored = stored_plan();
  // A copy for this download: the labels put in below do not reach the stored plan. A channel with
  // an empty label keeps its own name.
  WholePlan p = stored ? *stored : WholePlan{};
  if (const auto labels = plan_labels())
    for (PlannedChannel& c : p.channels)
      if (std::string label = labels(c.key); !label.empty()) c.name = std::move(label);
  r.send(frequency_list(p), CSV_TYPE, 200,
         {{"Content-Disposition", "attachment; filename=\"Tessarine-frequencies.csv\""}});
}

void post_plan_import(Request& r) {
  std::string text;
  if (r.content_length() > LIST_BODY_MAX) {
    // The body has not been read, so on a kept connection its bytes would be taken for the next
    // request.
    r.close_after_reply();
    return r.send_json(Json{{"ok", false}, {"error", "list too large"}}, 413);
  }
  // A body that cannot be read leaves the text empty and ends in the "no frequencies" reply below.
  if (auto body = r.read_body(LIST_BODY_MAX)) text = std::move(*body);
  const std::vector<ListEntry> entries = read_frequency_list(text);
  if (entries.empty()) return r.send_json(Json{{"ok", false}, {"error", "no frequencies in the list"}});
  Json refusal = nullptr;
  std::optional<PlanOptions> o = base_options(refusal);
  if (!o) {
    // Without the TV data the rules still check spacing and intermodulation.
    o = PlanOptions{};
    // The fresh options have lost the country and the HD setting, so both are filled in again. The
    // refusal is dropped: unlike post_plan(), an import goes on without TV data.
    o->code = country_info(location_country()).country;
    o->hd = location_hd();
  }
  const std::vector<PlanChannel> rig = rig_channels({});
  // Our own list names channels by their labels: those read back as the channel's key.
  std::vector<ListEntry> named = entries;
  if (const auto labels = plan_labels())
    for (const PlanChannel& c : rig)
      if (const std::string label = labels(c.key); !label.empty())
        for (ListEntry& e : named)
          if (e.name == label) e.name = c.key;
  const ListPlan lp = plan_from_list(rig, named, *o);
  supersede_plan_search();
  Json j = plan_json(lp.plan, "import", Json{{"entries", entries.size()}, {"unmatched", lp.unmatched}});
  set_current_plan(j);
  r.send_json(Json{{"ok", true}, {"unmatched", lp.unmatched}, {"plan", std::move(j)}});
}

// The plan's spares become the backup list (those in the core, where the list lives), so
// they are kept clear and watched like carriers from now on.
void post_plan_backups(Request& r) {
  const auto p = stored_plan();
  Json entries = Json::array();
  if (p)
    for (const BandBackups& b : p->backups)
      for (Hz hz : b.hz) entries.push_back(Json{{"mhz", mhz3(hz)}});
  // Also the answer when no plan is stored, as the array is empty then too.
  if (entries.empty()) return r.send_json(Json{{"ok", false}, {"error", "the plan has no backups"}});
  const std::size_t taken = import_backups(entries);
  r.send_json(Json{{"ok", true}, {"taken", taken}, {"backups", backups_json()}});
}

void post_plan_clear(Request& r) {
  supersede_plan_search();
  clear_current_plan();
  r.send_json(Json{{"ok", true}, {"plan", nullptr}});
}

void post_scan_import(Request& r) {
  // Clearing is decided from the query alone, before any body is read.
  if (r.q("clear") == "1") {
    clear_imported_scan();
    return r.send_json(Json{{"ok", true}, {"overview", nullptr}});
  }
  ScanReader reader;
  bool fits = false;
  try {
    // Nothing is stored until the whole file has been read and gave readings, so a broken,
    // oversized or empty upload leaves the earlier scan in place.
    fits = r.read_body_pieces(SCAN_BODY_MAX, [&](std::string_view piece) { reader.feed(piece); });
  } catch (...) {
    dbg("scan import body");
    return r.send_json(Json{{"ok", false}, {"error", "the upload broke off"}}, 400);
  }
  if (!fits) return r.send_json(Json{{"ok", false}, {"error", "scan file too large"}}, 413);
  // Needed before the trace is looked at: it reads a last line without a line end and settles the
  // unit of a file that names none.
  ScanTrace t = reader.finish();
  if (t.pts.empty())
    return r.send_json(
        Json{{"ok", false}, {"error", "no readings in the file"}, {"skipped", t.skipped}, {"seen", t.seen}});
  // Taken out before t is moved into the store, which may leave its strings empty.
  const Json how = Json{{"unit", t.unit}, {"unit_from", t.unit_from}, {"layout", t.layout}};
  set_imported_scan(std::move(t));
  Json j = imported_scan_json();
  j["ok"] = true;
  j.update(how);
  r.send_json(j);
}

void get_scan_import(Request& r) {
  r.send_json(imported_scan_json());
}

}  // namespace

// A superseded search still counts until its thread has finished, so this can stay true for a
// moment after a new plan or a clear.
bool plan_search_running() {
  return SEARCHES.load() > 0;
}

void stop_plan_search() {
  supersede_plan_search();
  // Waits at most 1000 * 5 ms, about 5 s, and then returns even if a search is still running;
  // plan_search_running() tells which it was.
  for (int i = 0; i < 1000 && SEARCHES.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// An empty function turns labels off. The function is called without the lock held, so it must
// guard whatever state it reads.
void set_plan_label_source(std::function<std::string(const std::string& key)> fn) {
  MutexLock hold(LABELS_MUTEX);
  PLAN_LABELS = std::move(fn);
}

// Requests that change the plan or the scan are registered for host access; a new one that changes
// state belongs there too.
void register_plan_routes(http::RouteTable& routes) {
  routes.post("/rf/plan", http::Access::host, post_plan);
  routes.get("/rf/plan", http::Access::reader, get_plan);
  routes.get("/rf/plan.csv", http::Access::reader, get_plan_csv);
  routes.get("/rf/plan/list", http::Access::reader, get_plan_list);
  routes.post("/rf/plan/import", http::Access::host, post_plan_import);
  routes.post("/rf/plan/clear", http::Access::host, post_plan_clear);
  routes.post("/rf/plan/backups", http::Access::host, post_plan_backups);
  routes.post("/rf/scan/import", http::Access::host, post_scan_import);
  routes.get("/rf/scan/import", http::Access::paired, get_scan_import);
  register_send_routes(routes);
}

}  // namespace tess::rf
