// A full show in a private network namespace of this process (see tests/net/show_net.h):
// stamped Shure racks, paired phones polling as the shipped page does (/status once a second
// with ?rev= after the first reply, /meters every 250 ms), the host's dashboard, event
// streams, a network (SCPI) analyser served by this process with the simulator's spectrum,
// and the history logging the server always runs. Prints tessarine's CPU per thread, RSS and
// VmHWM, the age of a meter value in the host's /status (from the units' stamps) and the
// host's /status reply time.
// Usage: show_net_bench [units=32] [phones=50] [seconds=30] [streams=10] [--no-analyser]
//        [--no-meters], as root (tools/bench/show_net.sh builds and runs it).
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/shure/shure_unit.h"
#include "spectrum/drivers/simulator.h"
#include "tests/net/show_net.h"
#include "tests/support/http_client.h"
#include "tests/support/scpi_double.h"
#include "tests/support/server_process.h"
#include "tools/bench/net_bench.h"

namespace {

using namespace tess::testing;
using namespace tess::testing::net;
using namespace tess::bench;
namespace fs = std::filesystem;

// Nanoseconds on the system clock, which other processes on this machine share. Meter ages
// subtract the simulator's logged send times from it; the steady clock serves for durations inside
// this process.
long long wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An analyser on 127.0.0.1 that speaks the SCPI subset the network driver uses and answers
// each trace with 1001 points of the simulator's spectrum around the show's carriers.
class Analyser {
 public:
  // The link calls answer() on its own thread for each line it receives. It is the last member to
  // be built, so the state that answer() uses is ready by then.
  Analyser() : link_([this](const std::string& line) { return answer(line); }) {}
  int port() const { return link_.port(); }
  void set_carriers(std::vector<double> c) {
    // The main thread sets the carriers while the link's thread may be in the middle of a sweep
    // with the same driver, so both take m_.
    std::lock_guard<std::mutex> h(m_);
    sim_.window_targets = std::move(c);
  }
  long sweeps() const { return sweeps_; }

 private:
  // Returns the reply to one line, or nullopt for a line that gets none. The frequency checks
  // don't return, so a line such as ":FREQ:STAR 470000000;*OPC?" sets lo_ to 470e6, where atof
  // stops at the semicolon, and is still answered with "1".
  std::optional<std::string> answer(const std::string& line) {
    if (line == "*IDN?") return "Bench Instruments,SA1001,0,1.0\n";
    if (line.rfind(":FREQ:STAR ", 0) == 0) lo_ = std::atof(line.c_str() + 11);
    if (line.rfind(":FREQ:STOP ", 0) == 0) hi_ = std::atof(line.c_str() + 11);
    if (line.find("*OPC?") != std::string::npos) return "1\n";
    if (line.rfind(":TRAC:DATA?", 0) != 0) return std::nullopt;
    // Counts traces handed out, which the report shows as sweeps per second.
    ++sweeps_;
    tess::spectrum::Trace t;
    {
      std::lock_guard<std::mutex> h(m_);
      t = sim_.sweep(lo_, hi_, 1001);
    }
    std::string out;
    // Eight bytes a point fit a comma and a level such as -103.25, so the string seldom has to
    // grow while it is built.
    out.reserve(t.size() * 8);
    char b[32];
    for (size_t i = 0; i < t.size(); ++i) {
      // Only the second value of each point is sent, with two decimals and a comma before all but
      // the first.
      std::snprintf(b, sizeof b, "%s%.2f", i ? "," : "", t[i].second);
      out += b;
    }
    return out + "\n";
  }
  // Raised on the link's thread and read by main during the run, hence atomic.
  std::atomic<long> sweeps_{0};
  double lo_ = 470e6, hi_ = 608e6;  // the link's thread alone sets them
  std::mutex m_;
  tess::spectrum::SimulatedDriver sim_;
  ScpiDouble link_;  // last: its thread stops before the members it calls go
};

// utime + stime seconds of every thread of a process, summed by thread name.
std::map<std::string, double> thread_cpu(pid_t pid) {
  std::map<std::string, double> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  // A process that is gone yields an empty map rather than an error.
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The thread name stands in parentheses and may itself hold spaces or parentheses, so the
    // first '(' and the last ')' bound it. Splitting the whole line at spaces would shift the
    // fields for such names.
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // Skips the parenthesis and the space after it, so that f[0] is the state, field 3 of the stat
    // line.
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; rest >> x;) f.push_back(x);
    // With field 3 at f[0], utime (field 14) is f[11] and stime (field 15) is f[12], so 13 entries
    // are needed. Both are in clock ticks: at 100 ticks a second, 150 + 100 ticks make 2.5 s.
    if (f.size() < 13) continue;
    out[text.substr(open + 1, close - open - 1)] +=
        (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(d);
  return out;
}

// Reads one memory line of /proc/<pid>/status. The key includes its colon, as in "VmRSS:", and the
// kB value is divided by 1024. A missing line gives NAN, which prints as nan instead of passing
// for zero.
double status_mb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
  return NAN;
}

// One meter reading from the host's /status: when the reply had arrived in wall-clock nanoseconds,
// the channel, and the stamp index recovered from its levels. The index is later looked up in the
// simulator's log.
struct Seen {
  long long at;
  std::string ip;
  int ch, idx;
};

}  // namespace

int main(int argc, char** argv) {
  // Done before any socket or thread exists, since a socket stays in the network namespace it was
  // created in.
  const std::string why = enter_private_network();
  if (!why.empty()) {
    std::fprintf(stderr, "show_net_bench: %s\n", why.c_str());
    return 77;
  }
  // Drops values inherited from the caller's shell, so that the server sees only the addresses set
  // for it below.
  for (const char* v : {"SHURE_IPS", "LAKE_IP", "HOST_IP"}) ::unsetenv(v);
  // Flags may stand anywhere among the numbers: "--no-meters 16 20" still means 16 units and 20
  // phones.
  std::vector<std::string> pos;
  bool analyser_on = true, meters_on = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-analyser")
      analyser_on = false;
    else if (a == "--no-meters")
      meters_on = false;
    else
      pos.push_back(a);
  }
  const int units = pos.size() > 0 ? std::stoi(pos[0]) : 32;
  const int phones = pos.size() > 1 ? std::stoi(pos[1]) : 50;
  const double window = pos.size() > 2 ? std::stod(pos[2]) : 30;
  const int streams = pos.size() > 3 ? std::stoi(pos[3]) : 10;
  constexpr int CHANNELS = 4;

  char tmpl[] = "/tmp/tess-show-bench-XXXXXX";
  const fs::path tmp = ::mkdtemp(tmpl);
  fs::create_directories(tmp / "data");
  // Declared ahead of the rack and the server, so it is destroyed after them and the network
  // outlasts its users.
  ShowNet net({"10.10.1.1/24"});
  Json scenario = {{"name", "full show"}, {"units", Json::array()}};
  for (int i = 0; i < units; ++i)
    scenario["units"].push_back({{"id", "u" + std::to_string(i)},
                                 {"family", "shure"},
                                 {"model", "AD4Q"},
                                 {"ip", "10.10.1." + std::to_string(11 + i)},
                                 {"slp", "off"},
                                 {"stamp", true}});
  std::ofstream(tmp / "show.json") << scenario.dump();
  UnitNet rack("rack", "10.10.1.11/24");
  // Starts at 1 because the constructor above already gave the rack the first unit's address.
  for (int i = 1; i < units; ++i) rack.add_address("10.10.1." + std::to_string(11 + i) + "/24");
  const fs::path stamps = tmp / "stamps.txt";
  rack.start_sim(tmp / "show.json", {"--stamp-log", stamps.string()});

  std::unique_ptr<Analyser> analyser;
  if (analyser_on) {
    // The analyser has to be listening before its address can be written, and the file has to be
    // in the data folder before the server starts.
    analyser = std::make_unique<Analyser>();
    std::ofstream(tmp / "data" / "rf_net.json")
        << Json{{"addr", "127.0.0.1:" + std::to_string(analyser->port())}}.dump();
  }
  ServerProcess::Options o;
  o.demo = false;
  o.data_dir = tmp / "data";
  o.env = {{"LAKE_IP", "10.10.1.254"}, {"SHURE_IPS", "10.10.1.11-" + std::to_string(10 + units)}};
  ServerProcess tess(o);
  const int port = tess.port();
  const auto t0 = Steady::now();
  // Gives up after 90 s and measures with what is there; the line printed next tells how many
  // channels made it.
  while (since(t0) < 90 && online_channels(devices(port)) < units * CHANNELS)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::printf("show: %d of %d channels online after %.1f s\n", online_channels(devices(port)), units * CHANNELS,
              since(t0));
  if (analyser) {
    // The frequencies are known only once the units are online, so the carriers are set here.
    // /status gives them as strings in MHz and the simulator takes Hz: "520.125" becomes
    // 520125000.
    std::vector<double> carriers;
    const Json rig = devices(port);
    for (auto& [ip, dev] : rig.items())
      for (auto& [ch, c] : dev["channels"].items())
        if (c.contains("frequency") && c["frequency"].is_string())
          carriers.push_back(std::atof(c["frequency"].get<std::string>().c_str()) * 1e6);
    analyser->set_carriers(carriers);
  }
  std::printf("show: tessarine pid %d\n", static_cast<int>(tess.pid()));
  std::fflush(stdout);
  const std::string token = pairing_token(o.data_dir);

  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  std::atomic<long> phone_polls{0}, meter_polls{0}, failures{0};
  // A phone as the page polls: /status?rev= once a second, /meters every 250 ms, each on its
  // own keep-alive connection; at most 20 phones per address (the LAN cap is 24).
  auto poller = [&](std::string src, bool meters) {
    // An exception that left the thread's function would end the whole program. Caught here, it
    // ends this one poller and counts as a single failure.
    try {
      Connection c(port, src);
      long long rev = -1;
      while (!stop) {
        const auto at = Steady::now();
        std::string target = meters ? "/meters?k=" + token : "/status?k=" + token;
        // Until a first reply has given a revision, rev is -1 and the request goes out without it,
        // as a newly opened page's would.
        if (!meters && rev >= 0) target += "&rev=" + std::to_string(rev);
        Response r = c.request("GET", target, "", {{"Host", "10.10.1.1:" + std::to_string(port)}});
        if (r.status != 200) ++failures;
        if (meters) {
          ++meter_polls;
        } else {
          ++phone_polls;
          // Parsing with exceptions off turns a damaged body into a value that is no object, and
          // rev then keeps its last value.
          Json s = Json::parse(r.body, nullptr, false);
          if (s.is_object() && s["static_rev"].is_number()) rev = s["static_rev"].get<long long>();
        }
        // The time the request took is taken off the pause to hold the rate: after a 30 ms /status
        // reply the thread sleeps 970 ms. A reply slower than the gap leads straight to the next
        // request.
        const double gap = meters ? 0.25 : 1.0;
        std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, gap - since(at))));
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "show: %s poller from %s: %s\n", meters ? "/meters" : "/status", src.c_str(), e.what());
      ++failures;
    }
  };
  for (int p = 0; p < phones; ++p) {
    const std::string src = "127.0.0." + std::to_string(2 + p / 10);
    load.emplace_back(poller, src, false);
    if (meters_on) load.emplace_back(poller, src, true);
  }
  // Event streams of host windows: opened and drained.
  load.emplace_back([&] {
    std::vector<std::unique_ptr<Connection>> es;
    for (int i = 0; i < streams; ++i) {
      es.push_back(std::make_unique<Connection>(port));
      es.back()->send_raw("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    char b[4096];
    while (!stop)
      for (auto& c : es) {
        pollfd p{c->fd(), POLLIN, 0};
        // The data is thrown away; reading it keeps the receive buffers from filling up and
        // holding back the server's sends. The 20 ms limit lets an idle stream pass its turn to
        // the next and the loop notice `stop`.
        if (::poll(&p, 1, 20) > 0) (void)!::recv(c->fd(), b, sizeof b, 0);
      }
  });
  // The host's dashboard: /status?rev= once a second (timed, and read for meter ages), and
  // its meters.
  std::mutex seen_m;
  // Filled by the dashboard thread and cleared by main after the warm-up, both under seen_m.
  std::vector<Seen> seen;
  std::vector<double> latency;
  load.emplace_back([&] {
    auto c = std::make_unique<Connection>(port);
    long long rev = -1;
    while (!stop) {
      const auto asked = Steady::now();
      Response r;
      try {
        r = c->request("GET", rev >= 0 ? "/status?rev=" + std::to_string(rev) : "/status");
      } catch (const std::exception& e) {
        std::fprintf(stderr, "show: host /status: %s\n", e.what());
        ++failures;
        c = std::make_unique<Connection>(port);
        continue;
      }
      // Taken once the whole reply is in, so an age worked out from it includes the request's own
      // time.
      const long long at = wall_ns();
      const double ms = since(asked) * 1000;
      Json s = Json::parse(r.body, nullptr, false);
      if (!s.is_object()) continue;
      if (s["static_rev"].is_number()) rev = s["static_rev"].get<long long>();
      std::lock_guard<std::mutex> h(seen_m);
      latency.push_back(ms);
      for (auto& [ip, dev] : s["devices"].items())
        for (auto& [ch, x] : dev["channels"].items())
          if (x["rf_level"].is_number() && x["q_level"].is_number())
            seen.push_back({at, ip, std::stoi(ch),
                            tess::sim::shure::stamp_index(x["rf_level"].get<int>(), x["q_level"].get<int>())});
      std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, 1.0 - since(asked))));
    }
  });
  if (meters_on)
    load.emplace_back([&] {
      Connection c(port);
      while (!stop) {
        try {
          c.request("GET", "/meters");
        } catch (const std::exception& e) {
          std::fprintf(stderr, "show: host /meters: %s\n", e.what());
          ++failures;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });

  std::this_thread::sleep_for(std::chrono::seconds(5));  // connections open, first full replies
  {
    // Readings from the warm-up, with its connection setup and full first replies, would distort
    // the percentiles.
    std::lock_guard<std::mutex> h(seen_m);
    seen.clear();
    latency.clear();
  }
  const auto cpu0 = thread_cpu(tess.pid());
  const double total0 = cpu_seconds(tess.pid());
  // The counters have been running since the pollers started, so the window's share is the
  // difference from these values.
  const long phone0 = phone_polls, meter0 = meter_polls, sweeps0 = analyser ? analyser->sweeps() : 0;
  const auto w0 = Steady::now();
  const long long window_start = wall_ns();
  std::this_thread::sleep_for(std::chrono::duration<double>(window));
  const double wall = since(w0);
  const double total = cpu_seconds(tess.pid()) - total0;
  const auto cpu1 = thread_cpu(tess.pid());
  // Read while the load is still running, so RSS shows the server at work and not after its
  // connections have closed.
  const double rss = status_mb(tess.pid(), "VmRSS:"), hwm = status_mb(tess.pid(), "VmHWM:");
  const long phone_n = phone_polls - phone0, meter_n = meter_polls - meter0;
  const long sweeps_n = analyser ? analyser->sweeps() - sweeps0 : 0;
  // Each load thread sees the flag on its next pass. Once they are joined, main alone holds `seen`
  // and `latency` and reads them without the lock.
  stop = true;
  for (auto& t : load) t.join();
  // Stopped before the stamp log is read, so that no more lines are being added to it.
  rack.stop_sim();

  std::printf("show: %d units x %d channels, %d phones (%s), %d event streams, analyser %s, %.0f s window\n", units,
              CHANNELS, phones, meters_on ? "/status 1 Hz + /meters 4 Hz" : "/status 1 Hz", streams,
              analyser_on ? "on" : "off", wall);
  std::printf("show: phone /status %.1f/s, /meters %.1f/s, analyser sweeps %.1f/s, failed requests %ld\n",
              phone_n / wall, meter_n / wall, sweeps_n / wall, failures.load());
  std::printf("show: tessarine CPU %.2f %% of one core; RSS %.1f MB, VmHWM %.1f MB\n", total / wall * 100, rss, hwm);
  std::vector<std::pair<double, std::string>> by_thread;
  for (const auto& [name, c] : cpu1) {
    // Threads are matched by name. A name that first appears during the window counts from zero,
    // and names without any gain are left out. A gain of 0.6 s over 30 s shows as 2 %.
    auto it = cpu0.find(name);
    const double d = c - (it == cpu0.end() ? 0 : it->second);
    if (d > 0) by_thread.push_back({d / wall * 100, name});
  }
  // Sorting through reverse iterators puts the busiest thread first.
  std::sort(by_thread.rbegin(), by_thread.rend());
  for (const auto& [pct, name] : by_thread) std::printf("show:   thread %-16s %6.2f %%\n", name.c_str(), pct);

  // Send times by "ip channel index". An index can be sent more than once, so each key holds a
  // list in the order of the log; the binary search below needs that order to be ascending.
  std::map<std::string, std::vector<long long>> sent;
  std::ifstream in(stamps);
  long long ns;
  std::string ip;
  int ch, idx;
  while (in >> ns >> ip >> ch >> idx) sent[ip + " " + std::to_string(ch) + " " + std::to_string(idx)].push_back(ns);
  std::vector<double> ages;
  size_t unmatched = 0;
  for (const auto& s : seen) {
    // Drops readings made between the clearing of the list and the start of the window.
    if (s.at < window_start) continue;
    auto it = sent.find(s.ip + " " + std::to_string(s.ch) + " " + std::to_string(s.idx));
    // Finds the first send later than the reading; the entry before it is the latest send the
    // reading can come from. With sends at 1000 and 9000 ms, a reading at 9120 ms is 120 ms old.
    // The empty iterator is never looked at, because the test below checks `it` first.
    auto after = it == sent.end() ? std::vector<long long>::const_iterator{}
                                  : std::upper_bound(it->second.cbegin(), it->second.cend(), s.at);
    // Unmatched means that the index was never logged for this channel, or was logged only after
    // the reading.
    if (it == sent.end() || after == it->second.cbegin()) {
      ++unmatched;
      continue;
    }
    ages.push_back(static_cast<double>(s.at - *(after - 1)) / 1e6);
  }
  std::printf(
      "show: meter age in the host's /status over %zu readings (%zu unmatched): p50 %.0f ms, p99 %.0f ms, "
      "max %.0f ms\n",
      ages.size(), unmatched, percentile(ages, 50), percentile(ages, 99), percentile(ages, 100));
  std::printf("show: host /status reply time p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", percentile(latency, 50),
              percentile(latency, 99), percentile(latency, 100));
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
