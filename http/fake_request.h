// An in-memory Request for route tests: query, headers, client address and body in,
// status, headers and body out.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "http/request.h"

namespace tess::http {

// Replies land in the public fields below, where a later reply overwrites an earlier one.
class FakeRequest final : public Request {
 public:
  explicit FakeRequest(std::string method, std::string target, std::string ip = "127.0.0.1", std::string body = {})
      : body_in_(std::move(body)) {
    method_ = std::move(method);
    target_ = std::move(target);
    // Without a '?', find returns npos and substr keeps the whole target; "/a?b=1" gives "/a".
    path_ = target_.substr(0, target_.find('?'));
    query_ = parse_query(target_);
    client_ip_ = std::move(ip);
    local_ip_ = "127.0.0.1";
    local_port_ = 1176;
    length_ = body_in_.size();
  }
  FakeRequest& with_header(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  // The address and port the connection arrived on.
  FakeRequest& with_local(std::string ip, int port) {
    local_ip_ = std::move(ip);
    local_port_ = port;
    return *this;
  }
  // Claims a Content-Length other than the body's size.
  FakeRequest& with_length(size_t n) {
    length_ = n;
    return *this;
  }

  std::optional<std::string> read_body(size_t limit) override {
    // The claimed length is judged before the real one: for a 5-byte body claiming 20, a limit of
    // 10 returns nullopt, while a limit of 30 throws below.
    if (length_ > limit) {
      close_after_reply();
      return std::nullopt;
    }
    if (length_ > body_in_.size()) throw std::runtime_error("body shorter than Content-Length");
    // A claim below the real size cuts the body. The source stays intact, so a second read returns
    // the same text.
    return body_in_.substr(0, length_);
  }
  size_t content_length() const override { return length_; }
  // Keeps the body even for HEAD, which BeastRequest leaves out.
  void send(std::string_view body, std::string_view ctype, int c, const Headers& extra) override {
    began_ = true;
    code = c;
    content_type = std::string(ctype);
    out = std::string(body);
    reply_headers = extra;
  }
  void status(int c, const Headers& extra) override {
    began_ = true;
    code = c;
    // Drops the body of an earlier send; content_type keeps its old value.
    out.clear();
    reply_headers = extra;
  }
  Connection& take_over() override { throw std::logic_error("no stream in a FakeRequest"); }

  Json json() const { return Json::parse(out); }
  std::string reply_header(const std::string& name) const {
    // Names must match in exact case, unlike Request::header; the first match wins, and a missing
    // header gives an empty string.
    for (const auto& [k, v] : reply_headers)
      if (k == name) return v;
    return {};
  }

  int code = 0;
  std::string content_type, out;
  Headers reply_headers;

 private:
  std::string body_in_;
  size_t length_ = 0;
};

}  // namespace tess::http
