// A line-based analyser on a loopback port: records every line it gets and answers with what
// the reply function gives (nothing for nullopt).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"

namespace tess::testing {

// Serves one client at a time on its own thread. Bytes are gathered until a newline, then the line
// is recorded under the mutex and handed to the reply function, which runs on that thread.
class ScpiDouble {
 public:
  using Reply = std::function<std::optional<std::string>(const std::string&)>;
  explicit ScpiDouble(Reply reply) : reply_(std::move(reply)) {
    fd_ = listen_loopback(&port_);
    // Started in the constructor body, when the members declared after thread_ are ready too.
    thread_ = std::thread([this] { run(); });
  }
  ~ScpiDouble() {
    stop_ = true;
    // Joined before fd_ is closed, because run() still polls it. The 20 ms polls bound how long an
    // idle thread takes to notice stop_.
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> h(m_);
    return lines_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string buf;
      char b[4096];
      while (!stop_) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 20) <= 0) continue;
        ssize_t n = ::recv(c, b, sizeof b, 0);
        if (n <= 0) break;
        // A line may arrive in pieces; the unfinished rest stays in buf for the next recv().
        buf.append(b, n);
        size_t at;
        while ((at = buf.find('\n')) != std::string::npos) {
          std::string line = buf.substr(0, at);
          buf.erase(0, at + 1);
          {
            // Recorded before the reply goes out, so a client holding an answer finds its line in
            // lines(). The lock is released before reply_ runs, so that function may call lines()
            // itself.
            std::lock_guard<std::mutex> h(m_);
            lines_.push_back(line);
          }
          if (auto r = reply_(line)) (void)!::send(c, r->data(), r->size(), MSG_NOSIGNAL);
        }
      }
      ::close(c);
    }
  }
  Reply reply_;
  int fd_ = -1, port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace tess::testing
