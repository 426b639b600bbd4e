/*
 * Serves problem reports over HTTP: one handler checks a posted JSON body and passes its fields to
 * send_report, the other returns the text of diag_report to the host. Both get their access class
 * when register_report_routes adds them to the table, and bad input to the first ends in one
 * shared 400 reply.
 */
#include "host/report_routes.h"

#include <nlohmann/json.hpp>

#include "host/problem_report.h"
#include "http/access_control.h"

namespace tess::host {
namespace {

constexpr size_t REPORT_BODY_MAX = 100000;

// A missing key and a value of another type both give an empty string.
std::string text_of(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The dashboard sends true or false; other values are judged as JSON truth.
bool truth(const Json& obj, const char* key, bool fallback) {
  auto it = obj.find(key);
  // The fallback stands in only for a missing key; an explicit null is false.
  if (it == obj.end()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get<std::string>().empty();
  if (it->is_null()) return false;
  // Only arrays and objects get here: [] is false, [0] is true.
  return !it->empty();
}

bool blank(const std::string& s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

void send(http::Request& r) {
  const Json empty{{"ok", 0}, {"reason", "empty"}};
  const size_t length = r.content_length();
  if (length < 1 || length > REPORT_BODY_MAX) {
    // A larger body is not read; the connection closes after this reply.
    if (length > REPORT_BODY_MAX) r.close_after_reply();
    r.send_json(empty, 400);
    return;
  }
  auto body = r.read_body(REPORT_BODY_MAX);
  Json j;
  if (body) j = Json::parse(*body, nullptr, false);
  // The order matters: parse was told not to throw, so bad JSON shows up as a discarded value, and
  // text_of needs an object.
  if (!body || j.is_discarded() || !j.is_object() || blank(text_of(j, "text"))) {
    r.send_json(empty, 400);
    return;
  }
  const auto [ok, word] = send_report(text_of(j, "kind"), text_of(j, "text"), text_of(j, "gear"), text_of(j, "contact"),
                                      truth(j, "diag", true));
  r.send_json(Json{{"ok", ok ? 1 : 0}, {"reason", word}});
}

void diag(http::Request& r) {
  if (!http::_host(r)) {
    r.send_json(Json::object(), 403);
    return;
  }
  r.send_json(Json{{"text", diag_report()}});
}

}  // namespace

void register_report_routes(http::RouteTable& routes) {
  routes.post("/report/send", http::Access::host, send);
  routes.get("/diag/report", http::Access::host_or(403, "{}"), diag);
}

}  // namespace tess::host
