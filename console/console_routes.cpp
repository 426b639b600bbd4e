// Remote recall and the console settings. The request gate applies the permission classes
// (recall and the scene lists open, the switch and the configuration host only, discovery
// paired); the scene owner's say is decided here.
#include "console/console_routes.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "backends/text_util.h"
#include "console/discovery.h"
#include "console/follower.h"
#include "console/remote.h"
#include "console/strip_feedback.h"
#include "host/network_addresses.h"
#include "http/route_table.h"
#include "show/scenes.h"

namespace tess::console {
namespace {

using http::Request;

// Filters first and cuts afterwards, so max counts kept characters: "desk 1!" with "_.-:" becomes
// "desk1".
std::string keep(const std::string& in, const char* extra, size_t max) {
  std::string out;
  for (char c : in)
    if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr(extra, c)) out.push_back(c);
  return out.substr(0, max);
}

// A whole number (blanks around allowed), or nullopt.
std::optional<long long> whole(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t a = 0;
  while (a < s.size() && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  s = s.substr(a);
  // Fifteen characters always fit a long long, so stoll below cannot overflow.
  if (s.empty() || s.size() > 15) return std::nullopt;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  // A lone sign and anything but digits after it are refused: "-12" passes, "1.5" and "+" do not.
  if (i == s.size() || s.find_first_not_of("0123456789", i) != std::string::npos) return std::nullopt;
  return std::stoll(s);
}

// Gathers the stored settings, with a default for each unset key, and the live state in one reply.
// /console/config sends it after applying its changes, so the page sees the values as stored.
Json config_reply() {
  const Json r = remote();
  const Json last = console_last();
  Json heard_age = nullptr;
  // Seconds since the desk was last heard, to one decimal: 12.34 becomes 12.3. It stays null when
  // no time is recorded.
  if (last.contains("heard") && last["heard"].is_number())
    heard_age = std::round((wall_now() - last["heard"].get<double>()) * 10) / 10;
  Json ips = Json::array();
  for (const auto& ip : host::lan_ips()) ips.push_back(ip);
  return Json{{"ok", 1},
              {"osc", r.value("osc", false)},
              {"addr", r.value("osc_addr", "")},
              {"name", r.value("osc_name", "")},
              {"mode", r.value("osc_mode", "poll")},
              {"port", r.value("osc_listen_port", Json(10023))},
              {"scene_addr", r.value("osc_scene_addr", "")},
              {"store", r.value("osc_store", false)},
              {"offset", r.value("osc_offset", Json(1))},
              {"family", effective_family(r)},
              {"subscribe", r.value("osc_subscribe", "/xremote")},
              {"last", last},
              {"allow_remote", r.value("allow", false)},
              {"heard_age", heard_age},
              {"seen", osc_seen(14)},
              {"ips", ips}};
}

}  // namespace

void register_console_routes(http::RouteTable& routes) {
  routes.get("/remote/scenes", http::Access::open, [](Request& r) {
    r.send_json(Json{{"scenes", scenes_list()}, {"current", show::current_scene()}, {"allow_remote", remote_allow()}});
  });
  routes.get("/remote/current", http::Access::open, [](Request& r) { r.send_json(show::current_scene()); });

  routes.post("/remote/recall", http::Access::open, [](Request& r) {
    // While the console owns the scenes, a recall from here is refused with 409 before the
    // parameters are read.
    if (scene_owner() == "console")
      return r.send_json(Json{{"ok", 0}, {"owner", "console"}, {"error", "recall from the console"}}, 409);
    // A missing or malformed number and an empty name both become nullopt, and remote_recall
    // decides what that means.
    const auto n = whole(r.q("n"));
    const std::string name = r.q("name");
    const auto [code, recalled] = remote_recall(n, name.empty() ? std::nullopt : std::optional(name));
    // recalled is dereferenced below, so every other code has to leave here.
    if (code != 200) return r.status(code);
    r.send_json(Json{{"ok", 1}, {"recalled", *recalled}, {"current", show::current_scene()}});
  });

  routes.post("/remote/allow", http::Access::host, [](Request& r) {
    // Anything but "1" switches remote recall off, a missing parameter included.
    set_remote(Json{{"allow", r.q("on") == "1"}});
    save_remote();
    r.send_json(Json{{"ok", 1}, {"allow_remote", remote_allow()}});
  });

  routes.post("/console/config", http::Access::host, [](Request& r) {
    const auto& q = r.query();
    // Only parameters present in the query are changed, so a page can send a single setting and
    // leave the others alone.
    auto has = [&](const char* k) { return q.find(k) != q.end(); };
    Json set = Json::object();
    if (has("osc")) set["osc"] = r.q("osc") == "1";
    if (has("store")) set["osc_store"] = r.q("store") == "1";
    if (has("addr")) set["osc_addr"] = keep(r.q("addr"), "_.-:", 64);
    if (has("name")) set["osc_name"] = clean_desk_name(r.q("name"));
    if (has("mode")) set["osc_mode"] = r.q("mode") == "listen" ? "listen" : "poll";
    // A number out of range is pulled to the nearest limit, 70000 to 65535; text that is no number
    // leaves the stored port as it was.
    if (has("port"))
      if (auto p = whole(r.q("port"))) set["osc_listen_port"] = std::clamp<long long>(*p, 1, 65535);
    if (has("scene_addr")) set["osc_scene_addr"] = keep(r.q("scene_addr"), "_./-", 80);
    if (has("offset"))
      if (auto o = whole(r.q("offset"))) set["osc_offset"] = std::clamp<long long>(*o, -999, 999);
    if (has("family")) {
      const std::string f = backends::lower(r.q("family"));
      static const char* const known[] = {"x32", "digico", "s6l", "wing", "yamaha", "ah"};
      // An unknown family is stored as empty rather than refused; the reply then shows what
      // effective_family makes of it.
      set["osc_family"] = std::find(std::begin(known), std::end(known), f) != std::end(known) ? f : "";
    }
    if (has("subscribe")) {
      std::string s = keep(r.q("subscribe"), "_./*-", 24);
      // If nothing usable is left after filtering, the default subscription comes back.
      set["osc_subscribe"] = s.empty() ? "/xremote" : s;
    }
    // Not a setting: on its own it clears the seen list without a save or an OSC start.
    if (has("forget")) osc_seen_clear();
    // The settings are in place and saved before OSC is started, so it starts from the new values.
    if (!set.empty()) {
      set_remote(set);
      save_remote();
      start_console_osc();
    }
    r.send_json(config_reply());
  });

  // The strips of channels in alarm on the followed desk: off unless the host switches it on.
  routes.get("/console/strips", http::Access::paired, [](Request& r) { r.send_json(strips_state()); });
  routes.post("/console/strips", http::Access::host, [](Request& r) {
    // Without "on" the request changes nothing and just returns the state.
    if (r.query().contains("on")) set_strips_on(r.q("on") == "1");
    r.send_json(strips_state());
  });

  routes.post("/console/discover", http::Access::paired, [](Request& r) {
    const std::string fam = backends::lower(r.q("family"));
    Json found;
    if (fam == "wing") {
      found = discover_wing();
    } else if (fam == "yamaha" || fam == "ah") {
      found = discover_tcp_consoles(fam);
    } else {
      // Every other family, an empty one included, gets the X32 style OSC search.
      found = discover_consoles();
    }
    r.send_json(Json{{"ok", 1}, {"consoles", found}});
  });
}

}  // namespace tess::console
