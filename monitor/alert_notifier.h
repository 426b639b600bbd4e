// Desktop notifications for channels that newly develop a problem or drop offline.
// The memory below belongs to the history logger thread.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/json_text.h"

namespace tess::http {
class RouteTable;
}

namespace tess::monitor {

inline constexpr double NOTIFY_REPEAT_S = 120.0;
inline constexpr const char* NOTIFY_TITLE = "Tessarine";

// The last observation of a channel: its notifiable flags and whether it was online.
struct AlertSeen {
  std::set<std::string> flags;
  bool online = false;
};
extern std::map<std::string, AlertSeen> ALERT_STATE;
// (channel key, flag) → time of the last notification shown for it.
extern std::map<std::pair<std::string, std::string>, double> ALERT_LAST;

// The text of a notifiable flag ("low RF"); nullptr for a flag that is never notified.
const char* alert_text(const std::string& flag);

// The notification preference, read from "notify.json" on first use (default on).
bool load_notify();
// Sets it in memory, then writes "notify.json" directly; a write failure is logged.
void save_notify(bool on);

void _maybe_notify(const std::string& key, const Json& ch, const std::vector<std::string>& flags, double now);

// Where the user's channel labels come from (the annotations); empty text when none.
void set_label_source(std::function<std::string(const std::string& key)> fn);
// Replaces the OS notifier for tests (called synchronously); nullptr restores it.
void set_alert_sink_for_tests(std::function<void(const std::string& title, const std::string& body)> fn);
// Empty memory, preference unset, no sink.
void reset_notifier_for_tests();

}  // namespace tess::monitor
