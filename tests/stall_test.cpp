// The real binary with a dependency hung in turn (a sound library whose initialise never
// returns, a disk whose every flush takes 5 s): /status keeps answering, SIGTERM still stops
// it, and a kill -9 during the slow writes loses nothing that was answered as saved.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/sanitizers.h"
#include "tests/support/server_process.h"

namespace tess::testing {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::map<std::string, std::string> shim_env(std::map<std::string, std::string> more) {
  more["LD_PRELOAD"] = TESS_STALL_SHIM;
  // The sanitizer builds would refuse a preloaded library ahead of their runtime.
  more["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  return more;
}

// The slowest answer a stalled dependency may cost: generous, and five times that under a
// sanitizer, which slows the whole server.
#if defined(TESS_UNDER_SANITIZER)
constexpr double SLOWEST_MS = 5000;
#else
constexpr double SLOWEST_MS = 1000;
#endif

// Times of /status requests made until stop; every one must answer 200.
struct StatusTimes {
  std::vector<double> ms;
  int failed = 0;
  double p99() {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  double max() { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

StatusTimes poll_status(int port, double seconds) {
  StatusTimes t;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    const auto t0 = Clock::now();
    // No answer at all counts as a failure here, so the caller's threads are still joined.
    int status = 0;
    try {
      status = fetch(port, "GET", "/status").status;
    } catch (const std::exception&) {
    }
    t.ms.push_back(ms_since(t0));
    if (status != 200) ++t.failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return t;
}

TEST(Stall, SoundLibraryWhoseInitialiseNeverReturns) {
  ServerProcess::Options opts;
  opts.env = shim_env({{"TESS_SHIM_HANG_PA", "1"}});
  ServerProcess srv(opts);
  auto t0 = Clock::now();
  const Response dev = fetch(srv.port(), "GET", "/audio/devices");
  EXPECT_LT(ms_since(t0), SLOWEST_MS);
  ASSERT_EQ(dev.status, 200);
  const Json d = Json::parse(dev.body);
  ASSERT_EQ(d["inputs"].size(), 1u) << dev.body;
  EXPECT_EQ(d["inputs"][0]["index"], "tone");
  EXPECT_EQ(d["rescanning"], true);

  StatusTimes t = poll_status(srv.port(), 3);
  std::printf("[stall] hung sound library: %zu /status, p99 %.1f ms, max %.1f ms\n", t.ms.size(), t.p99(), t.max());
  EXPECT_EQ(t.failed, 0);
  EXPECT_LT(t.max(), SLOWEST_MS);

  // The probe overruns its 8 s and is killed; the payload says why audio is missing.
  Json st;
  for (int i = 0; i < 150; ++i) {
    st = Json::parse(fetch(srv.port(), "GET", "/status").body);
    if (st["audio_note"].is_string() && st["audio_note"].get<std::string>().find("did not answer") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(st["audio_note"].is_string()) << st["audio_note"];
  EXPECT_NE(st["audio_note"].get<std::string>().find("did not answer"), std::string::npos) << st["audio_note"];
  EXPECT_EQ(st["audio"], true) << "the tone still plays";

  t0 = Clock::now();
  srv.signal(SIGTERM);
  EXPECT_GE(srv.wait_exit(5000), 0) << "SIGTERM stops it within 5 s";
  std::printf("[stall] stopped %.0f ms after SIGTERM\n", ms_since(t0));
}

TEST(Stall, RenamesSlowerThanAnAnswerHoldNoStatusBack) {
  // Each label write renames labels.json into place; the status build must not wait for it,
  // nor for its own record of the units it sees first. Longer than the slowest answer
  // allowed, and a label's answer (label and show record) within the client's 5 s.
  const int rename_ms = static_cast<int>(std::min(SLOWEST_MS * 1.5, 2400.0));
  ServerProcess::Options opts;
  opts.env = shim_env({{"TESS_SHIM_RENAME_TO", ".json"}, {"TESS_SHIM_RENAME_MS", std::to_string(rename_ms)}});
  ServerProcess srv(opts);
  const auto first = Clock::now();
  ASSERT_EQ(fetch(srv.port(), "GET", "/status").status, 200);
  const double first_ms = ms_since(first);
  std::atomic<int> saved{-1};
  std::atomic<bool> stop{false};
  std::thread labels([&] {
    for (int i = 0; !stop.load() && i < 1000; ++i) {
      try {
        if (fetch(srv.port(), "POST", "/label?key=10.0.0.7:1&name=n" + std::to_string(i)).status != 200) break;
      } catch (const std::exception&) {
        break;
      }
      saved.store(i);
    }
  });
  StatusTimes t = poll_status(srv.port(), SLOWEST_MS * 4 / 1000);
  stop.store(true);
  labels.join();
  t.ms.push_back(first_ms);
  std::printf("[stall] renames of %d ms: %zu /status, p99 %.1f ms, max %.1f ms (first %.1f ms), %d labels saved\n",
              rename_ms, t.ms.size(), t.p99(), t.max(), first_ms, saved.load() + 1);
  EXPECT_EQ(t.failed, 0);
  EXPECT_LT(t.max(), SLOWEST_MS);
  ASSERT_GE(saved.load(), 1) << "the writes themselves went through";
  const Json st = Json::parse(fetch(srv.port(), "GET", "/status").body);
  EXPECT_EQ(st["labels"]["10.0.0.7:1"], "n" + std::to_string(saved.load()));
}

// While every rename of labels.json is slow and two phones write labels, requests that take
// the same store lock (a pairing request, a chat line, a view change writing other files)
// answer at once, and neither phone's labels are lost to the other's write.
TEST(Stall, ASlowRenameOfOneFileHoldsNoOtherRequestBack) {
  // Two label writers queue behind each other's rename: both within the client's 5 s.
  const int rename_ms = static_cast<int>(std::min(SLOWEST_MS * 1.5, 2000.0));
  ServerProcess::Options opts;
  opts.env = shim_env({{"TESS_SHIM_RENAME_TO", "labels.json"}, {"TESS_SHIM_RENAME_MS", std::to_string(rename_ms)}});
  ServerProcess srv(opts);
  ASSERT_EQ(fetch(srv.port(), "GET", "/status").status, 200);
  std::atomic<bool> stop{false};
  std::atomic<int> saved[2] = {-1, -1};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; !stop.load() && i < 1000; ++i) {
        try {
          const std::string target = "/label?key=10.0.0." + std::to_string(7 + w) + ":1&name=n" + std::to_string(i);
          if (fetch(srv.port(), "POST", target).status != 200) break;
        } catch (const std::exception&) {
          break;
        }
        saved[w].store(i);
      }
    });
  struct Kind {
    const char* name;
    std::function<Response(int)> send;
    double max_ms = 0;
    int failed = 0;
  } kinds[] = {
      {"pairing request",
       [&](int i) {
         return fetch(srv.port(), "POST", "/pair/request?code=1234&nonce=abcdefghijklmnop" + std::to_string(i));
       }},
      {"chat line", [&](int i) { return fetch(srv.port(), "POST", "/chat/send?text=hi" + std::to_string(i)); }},
      {"view change",
       [&](int i) { return fetch(srv.port(), "POST", "/view", i % 2 ? R"({"size": "s"})" : R"({"size": "l"})"); }},
  };
  // A label write is under way for most of this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Until each phone has had a second label saved (each write waits for the other's rename).
  for (int i = 0; i < 60 && (i < 10 || saved[0].load() < 1 || saved[1].load() < 1); ++i) {
    for (Kind& k : kinds) {
      const auto t0 = Clock::now();
      int status = 0;
      try {
        status = k.send(i).status;
      } catch (const std::exception&) {
      }
      k.max_ms = std::max(k.max_ms, ms_since(t0));
      if (status == 0 || status >= 500) ++k.failed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  stop.store(true);
  for (auto& t : writers) t.join();
  for (const Kind& k : kinds) {
    std::printf("[stall] renames of labels.json %d ms: %s slowest %.1f ms\n", rename_ms, k.name, k.max_ms);
    EXPECT_EQ(k.failed, 0) << k.name;
    EXPECT_LT(k.max_ms, SLOWEST_MS) << k.name;
  }
  ASSERT_GE(saved[0].load(), 1);
  ASSERT_GE(saved[1].load(), 1);
  const Json st = Json::parse(fetch(srv.port(), "GET", "/status").body);
  EXPECT_EQ(st["labels"]["10.0.0.7:1"], "n" + std::to_string(saved[0].load()));
  EXPECT_EQ(st["labels"]["10.0.0.8:1"], "n" + std::to_string(saved[1].load()));
}

TEST(Stall, SlowDiskNeitherFreezesStatusNorLosesWhatWasSaved) {
  TempDir data;
  std::atomic<int> saved{-1};
  std::atomic<bool> stop{false};
  {
    ServerProcess::Options opts;
    opts.data_dir = data.path;
    opts.env = shim_env({{"TESS_SHIM_FSYNC_MS", "5000"}});
    ServerProcess srv(opts);
    ASSERT_EQ(fetch(srv.port(), "POST", "/label?key=10.0.1.1:1&name=before").status, 200);
    // A new show writes its safety copy (a show file, flushed) and the live settings files;
    // its own answer waits for that flush (longer than the client waits); others must not.
    std::thread show([&] {
      try {
        fetch(srv.port(), "POST", "/show/new");
      } catch (const std::exception&) {
      }
    });
    // Labels are written once the new show has emptied them, until the kill.
    std::thread labels([&] {
      while (!stop.load()) {
        try {
          const Json st = Json::parse(fetch(srv.port(), "GET", "/status").body);
          if (!st["labels"].contains("10.0.1.1:1")) break;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      for (int i = 0; !stop.load() && i < 100000; ++i) {
        Response r;
        try {
          r = fetch(srv.port(), "POST",
                    "/label?key=10.0.0." + std::to_string(i % 200) + ":1&name=n" + std::to_string(i));
        } catch (const std::exception&) {
          break;
        }
        if (r.status != 200) break;
        saved.store(i);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    StatusTimes t = poll_status(srv.port(), 10);
    std::printf("[stall] fsync delayed 5 s, writes under way: %zu /status, p99 %.1f ms, max %.1f ms\n", t.ms.size(),
                t.p99(), t.max());
    EXPECT_EQ(t.failed, 0);
    EXPECT_LT(t.max(), SLOWEST_MS);
    show.join();
    // Killed while the labels are still being written and flushed.
    srv.signal(SIGKILL);
    stop.store(true);
    labels.join();
    srv.wait_exit(5000);
    std::printf("[stall] %d labels answered as saved before the kill\n", saved.load() + 1);
  }
  ASSERT_GE(saved.load(), 10);
  ServerProcess::Options again;
  again.data_dir = data.path;
  ServerProcess srv(again);
  const Json st = Json::parse(fetch(srv.port(), "GET", "/status").body);
  const int last = saved.load();
  // The newest name of every key that was answered as saved is there.
  for (int i = std::max(0, last - 199); i <= last; ++i) {
    const std::string key = "10.0.0." + std::to_string(i % 200) + ":1";
    ASSERT_TRUE(st["labels"].contains(key)) << key;
    const std::string name = st["labels"][key];
    EXPECT_GE(std::stoi(name.substr(1)), i) << key;
  }
}

}  // namespace
}  // namespace tess::testing
