/*
 * Maps HTTP requests to the history, event log, line check and notification functions. CSV leaves
 * by two paths: the GET routes send it to the client as a download, while the export routes open a
 * save dialog on the host and answer with a JSON result. The export routes ask for host access,
 * the others for a paired client.
 */
#include "monitor/monitor_routes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/csv_text.h"
#include "core/debug_log.h"
#include "host/file_dialog.h"
#include "http/request.h"
#include "http/route_table.h"
#include "monitor/alert_notifier.h"
#include "monitor/event_log.h"
#include "monitor/history_store.h"
#include "monitor/line_check.h"

namespace tess::monitor {
namespace {

namespace fs = std::filesystem;

const char* CSV_TYPE = "text/csv; charset=utf-8";

// The name goes between the quotes unescaped, so it must not contain a quote itself.
http::Headers attachment(const char* filename) {
  return {{"Content-Disposition", std::string("attachment; filename=\"") + filename + "\""}};
}

// A whole day of a large rig is far too big to build in memory: the CSV goes to an unlinked
// temporary file and is sent from a read-only mapping of it.
void send_timeline_csv(http::Request& r, int mins) {
  // mkstemp writes the real name over the X's, so the string must be modifiable.
  std::string tmpl = (fs::temp_directory_path() / "tessarine-csv-XXXXXX").string();
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) {
    r.send(history_csv(mins), CSV_TYPE, 200, attachment("Tessarine-timeline.csv"));
    return;
  }
  // The name goes away at once, but the data lives until the descriptor and the mapping are
  // released. Nothing is left behind if the process dies midway.
  unlink(tmpl.c_str());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  bool write_ok = true;
  // A write may take only part of a piece, so the loop continues with the rest. After a failure
  // further pieces are dropped.
  auto put = [&](std::string_view piece) {
    while (write_ok && !piece.empty()) {
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n <= 0)
        write_ok = false;
      else
        piece.remove_prefix(static_cast<size_t>(n));
    }
  };
  // The second callback empties the file for a fresh start. Truncating does not move the write
  // position, so without the seek the next write would leave a gap of zero bytes at the front.
  history_csv_to(mins, {put, [&] { write_ok = ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0; }});
  // The end position is the size. An empty file must not reach mmap, which rejects a length of
  // zero.
  const off_t size = lseek(fd, 0, SEEK_END);
  if (!write_ok || size <= 0) {
    // Temporary folder full: fall back to memory, which still works for ordinary sizes.
    r.send(history_csv(mins), CSV_TYPE, 200, attachment("Tessarine-timeline.csv"));
    return;
  }
  void* map = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) {
    r.send(history_csv(mins), CSV_TYPE, 200, attachment("Tessarine-timeline.csv"));
    return;
  }
  // Only a read-ahead hint, so its result does not matter.
  madvise(map, static_cast<size_t>(size), MADV_SEQUENTIAL);
  // The response body points into the mapping, which must stay until send returns. It is released
  // before the descriptor is closed, in reverse order of declaration.
  struct Unmap {
    void* p;
    size_t n;
    ~Unmap() { munmap(p, n); }
  } unmap{map, static_cast<size_t>(size)};
  r.send(std::string_view(static_cast<const char*>(map), static_cast<size_t>(size)), CSV_TYPE, 200,
         attachment("Tessarine-timeline.csv"));
}

}  // namespace

// A closed dialog is reported as "cancelled", apart from a failed write, which carries an error
// text. Exceptions from saving become that error too.
Json export_timeline(int mins) {
  const auto path = host::native_file_dialog(
      "save", "timeline", host::TIMELINE_FILTER, "csv",
      "Tessarine-timeline-" + core::local_stamp_minutes(core::wall_seconds()) + ".csv", host::_documents_dir());
  if (!path) return Json{{"ok", 0}, {"cancelled", 1}};
  try {
    if (save_history_csv(*path, mins)) return Json{{"ok", 1}, {"path", *path}, {"error", ""}};
    return Json{{"ok", 0}, {"path", nullptr}, {"error", "could not write"}};
  } catch (const std::exception& e) {
    return Json{{"ok", 0}, {"path", nullptr}, {"error", e.what()}};
  }
}

Json export_events(int mins) {
  const auto path = host::native_file_dialog(
      "save", "events", host::EVENT_FILTER, "csv",
      "Tessarine-events-" + core::local_stamp_minutes(core::wall_seconds()) + ".csv", host::_documents_dir());
  if (!path) return Json{{"ok", 0}, {"cancelled", 1}};
  try {
    const fs::path p(*path);
    // A bare file name has no parent folder to create.
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    // Built before the file is opened, so a failure here leaves an existing file untouched instead
    // of truncated.
    const std::string bytes = events_csv(mins);
    std::ofstream f;
    // Streams fail silently by default; without this, a full disk would still be answered with ok
    // 1.
    f.exceptions(std::ios::failbit | std::ios::badbit);
    f.open(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed inside the try because the last flush can fail, and the destructor would not report
    // it.
    f.close();
    return Json{{"ok", 1}, {"path", *path}, {"error", ""}};
  } catch (const std::exception& e) {
    return Json{{"ok", 0}, {"path", nullptr}, {"error", e.what()}};
  }
}

void register_monitor_routes(http::RouteTable& routes) {
  routes.get("/history", http::Access::paired,
             [](http::Request& r) { r.send_json(history_since(parse_mins(r.q("mins", "10"), 10))); });
  routes.get("/history.csv", http::Access::paired,
             [](http::Request& r) { send_timeline_csv(r, parse_mins(r.q("mins", "1440"), 1440)); });
  routes.post("/export/csv", http::Access::host,
              [](http::Request& r) { r.send_json(export_timeline(parse_mins(r.q("mins", "1440"), 1440))); });
  routes.get("/eventlog", http::Access::paired, [](http::Request& r) {
    const int mins = parse_mins(r.q("mins", "240"), EVENTS_DEFAULT_MINS);
    if (r.q("csv") == "1") {
      r.send(events_csv(mins), CSV_TYPE, 200, attachment("Tessarine-events.csv"));
      return;
    }
    r.send_json(Json{{"events", events_since(mins)}, {"mins", mins}});
  });
  routes.post("/export/events", http::Access::host, [](http::Request& r) {
    r.send_json(export_events(parse_mins(r.q("mins", "240"), EVENTS_DEFAULT_MINS)));
  });
  routes.post("/linecheck/start", http::Access::paired, [](http::Request& r) {
    // Passed on as text; linecheck_start does the parsing and clamping.
    linecheck_start(r.q("min_audio", "20"));
    r.send_json(Json{{"ok", 1}, {"linecheck", linecheck_view()}});
  });
  routes.post("/linecheck/stop", http::Access::paired, [](http::Request& r) {
    linecheck_stop("manual");
    // Once stopped, the status comes from the idle view and ignores the device map, so an empty
    // one will do.
    r.send_json(Json{{"ok", 1}, {"linecheck", linecheck_status(Json::object())}});
  });
  routes.post("/notify/allow", http::Access::paired, [](http::Request& r) {
    // Only "1" turns alerts on; other text, even "true", turns them off.
    const bool on = r.q("on") == "1";
    save_notify(on);
    r.send_json(Json{{"ok", 1}, {"native_alerts", on}});
  });
}

}  // namespace tess::monitor
