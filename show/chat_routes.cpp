/*
 * Connects the chat addresses to the chat store and shapes its results as JSON. Sending answers ok
 * 0 with a null message when chat_add refuses, and reading returns the messages after a given id
 * together with the newest id.
 */
#include "show/chat_routes.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "http/route_table.h"
#include "show/annotations.h"
#include "show/chat.h"
#include "show/host_prefs.h"

namespace tess::show {
namespace {

using http::Request;

// A whole decimal number, else 0.
long long since_of(const std::string& raw) {
  const std::string t = trim_text(raw);
  size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  // A lone sign has no digits, and the limit of 18 characters keeps stoll within the range of long
  // long.
  if (i == t.size() || t.size() > 18) return 0;
  for (size_t k = i; k < t.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(t[k]))) return 0;
  return std::stoll(t);
}

}  // namespace

void register_chat_routes(http::RouteTable& routes) {
  routes.get("/chat", http::Access::paired, [](Request& r) {
    r.send_json(Json{{"messages", chat_since(since_of(r.q("since", "0")))}, {"last", chat_last()}});
  });

  routes.post("/chat/send", http::Access::paired, [](Request& r) {
    const bool host = r.is_loopback();
    // Covers an absent name. One that cleaning empties later gets chat_add's own fallback instead.
    std::string from = r.q("from");
    if (from.empty()) from = host ? host_label() : "Phone";
    auto msg = chat_add(from, r.q("text"), host, r.client_ip());
    r.send_json(Json{{"ok", msg ? 1 : 0}, {"message", msg ? *msg : Json(nullptr)}, {"last", chat_last()}});
  });

  routes.post("/chat/clear", http::Access::host, [](Request& r) {
    chat_clear();
    r.send_json(Json{{"ok", 1}, {"last", 0}});
  });
}

}  // namespace tess::show
