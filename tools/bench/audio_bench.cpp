// Audio solo figures: capture -> WebSocket latency, CPU of 8 listeners on 4 channels, and
// memory over a bounded run. The server is the real route and hub on 127.0.0.1; the capture
// library is a simulated 48 kHz, 64-channel device whose driver thread calls the capture
// callback every FRAME_MS like a sound card; the listeners are minimal WebSocket clients.
// Run: build/bench/tools/bench/audio_bench [seconds of the latency and load phases, default 30]
//        [seconds of the memory phase, default the same]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_hub.h"
#include "audio/audio_routes.h"
#include "audio/fake_capture_test_support.h"
#include "core/data_folder.h"
#include "http/http_server.h"

using namespace tess;
using Clock = std::chrono::steady_clock;

namespace {

// One driver thread stamps each block with its callback time and writes the block number into the
// samples, so a client can look up when the block it just received entered the server. Reader
// threads turn the difference into per-client histograms, which each phase in main merges once the
// readers are joined. Driver and readers share the stamp ring under one mutex. The fake library,
// patches, server and driver have to be in place before a phase connects its clients.
constexpr int RATE = 48000, CHANNELS = 64;
constexpr int BLOCK = RATE * audio::FRAME_MS / 1000;

double now_us() {
  return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}

double thread_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// Callback time of each block, by the sequence number written into its channel samples; a
// fixed ring, so the bench's own bookkeeping does not grow over a long run.
constexpr uint32_t STAMP_SLOTS = 4096;
std::mutex STAMP_MUTEX;
std::vector<std::pair<uint32_t, double>> STAMPS(STAMP_SLOTS);
// Latency histogram of 0.05 ms bins up to 2 s, also fixed.
constexpr double BIN_MS = 0.05;
// The histograms hold BINS + 1 entries; the extra last one collects every latency of 2 s or more.
constexpr size_t BINS = 40000;
// Only the driver thread writes this, so a separate load and store lose nothing; main just reads
// it.
std::atomic<double> CALLBACK_CPU_S{0};

// Calls every open stream's callback each FRAME_MS, paced by the clock like a sound card.
void run_driver(audio::testing::FakeLib& lib, std::atomic<bool>& stop) {
  pthread_setname_np(pthread_self(), "bench-driver");
  std::vector<int16_t> block(static_cast<size_t>(BLOCK) * CHANNELS);
  const auto start = Clock::now();
  for (uint32_t seq = 1; !stop.load(); ++seq) {
    // The deadline is counted from the start and not from the previous wake-up, so a late wake-up
    // does not shift later blocks; the driver catches up instead.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(static_cast<long>(seq) * audio::FRAME_MS));
    // Every channel carries the block number in its first two samples, then a ramp.
    for (int f = 0; f < BLOCK; ++f)
      for (int c = 0; c < CHANNELS; ++c)
        block[static_cast<size_t>(f) * CHANNELS + c] = f == 0   ? static_cast<int16_t>(seq & 0x7fff)
                                                       : f == 1 ? static_cast<int16_t>(seq >> 15)
                                                                : static_cast<int16_t>(f);
    {
      // The stamp is written before the callbacks run, so no client can receive a block that has
      // no stamp yet. The lock ends with this scope, so the callbacks run without holding up the
      // readers.
      std::lock_guard hold(STAMP_MUTEX);
      STAMPS[seq % STAMP_SLOTS] = {seq, now_us()};
    }
    for (auto& s : lib.open_streams()) {
      // Only the callback is timed; filling the block is the bench's own work and stays out of the
      // server's figure.
      const double c0 = thread_cpu_s();
      s->fn(s->ctx, block.data(), BLOCK);
      CALLBACK_CPU_S.store(CALLBACK_CPU_S.load() + thread_cpu_s() - c0);
    }
  }
}

// A listening client: upgrade, name the card, then read frames until told to stop.
struct Client {
  int fd = -1;
  std::vector<uint32_t> histogram = std::vector<uint32_t>(BINS + 1);
  size_t frames = 0;
  double max_ms = 0;
  // False for an idle client, which stays connected but gets no reader thread, so whatever it is
  // sent is left in the socket.
  bool reads = true;
  std::thread th;
};

// A recv may deliver only part of what was asked for, so this loops until n bytes are in. It
// returns false on an error or a closed connection, which is also how a blocked reader ends after
// the shutdown in main.
bool read_exact(int fd, char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

int open_client(int port, const std::string& key) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  const std::string req =
      "GET /audiows HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string head;
  // The reply is read one byte at a time so that nothing past the blank line is consumed; the next
  // byte belongs to the first WebSocket frame.
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  const std::string msg = "{\"key\": \"" + key + "\"}";
  std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | msg.size()), 0, 0, 0, 0};
  frame += msg;
  ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  return fd;
}

void read_frames(Client& cl, std::atomic<bool>& stop) {
  std::string payload;
  while (!stop.load()) {
    unsigned char h[2];
    if (!read_exact(cl.fd, reinterpret_cast<char*>(h), 2)) return;
    // Lengths up to 125 sit in these seven bits; 126 and 127 announce a big-endian length in the
    // next 2 or 8 bytes. Extended bytes 0x03 0xC0 give 3 * 256 + 192 = 960.
    uint64_t len = h[1] & 0x7f;
    if (len == 126 || len == 127) {
      unsigned char ext[8];
      const size_t w = len == 126 ? 2 : 8;
      if (!read_exact(cl.fd, reinterpret_cast<char*>(ext), w)) return;
      len = 0;
      for (size_t i = 0; i < w; ++i) len = (len << 8) | ext[i];
    }
    payload.resize(len);
    if (len && !read_exact(cl.fd, payload.data(), len)) return;
    // Taken before the stamp lock is requested, so waiting for the mutex does not count as
    // latency.
    const double t = now_us();
    if ((h[0] & 0x0f) != 2 || len < 4) continue;
    auto sample = [&](int i) {
      return static_cast<uint16_t>(static_cast<uint8_t>(payload[2 * i]) |
                                   (static_cast<uint8_t>(payload[2 * i + 1]) << 8));
    };
    // Undoes the driver's split into 15 low bits and the rest, which keeps the first sample
    // non-negative as an int16_t. Block 40000 travels as 7232 and 1, and 7232 + 32768 is 40000
    // again.
    const uint32_t seq = sample(0) | (static_cast<uint32_t>(sample(1)) << 15);
    std::lock_guard hold(STAMP_MUTEX);
    const auto& stamp = STAMPS[seq % STAMP_SLOTS];
    // Blocks 4096 apart share a slot, such as 5 and 4101, so a frame whose stamp has been
    // overwritten is dropped rather than measured against the wrong block.
    if (stamp.first != seq) continue;
    const double ms = (t - stamp.second) / 1000.0;
    // A latency of 3.27 ms divided by 0.05 gives 65.4 and lands in bin 65, which covers 3.25 to
    // 3.30 ms.
    cl.histogram[std::min(BINS, static_cast<size_t>(ms / BIN_MS))]++;
    cl.frames++;
    cl.max_ms = std::max(cl.max_ms, ms);
  }
}

// CPU seconds of this process's threads whose names start with one of the prefixes.
double cpu_of_threads(const std::vector<std::string>& prefixes) {
  const long ticks = sysconf(_SC_CLK_TCK);
  double total = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string name;
    std::getline(std::ifstream(base + "/comm"), name);
    if (std::none_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return name.rfind(p, 0) == 0; }))
      continue;
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The thread name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so the fields are counted from the last one. Skipping two characters lands on field 3;
    // fields 14 and 15 are user and system time in clock ticks.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    total += (utime + stime) / static_cast<double>(ticks);
  }
  closedir(d);
  return total;
}

long rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The upper edge of the bin holding the p-th percentile.
double pct(const std::vector<uint64_t>& h, size_t n, double p) {
  // With 200 frames, p99 wants 198: the first bin at which the running count reaches 198 is the
  // answer, and bin 65 reports 3.30 ms. With no frames the check on seen keeps bin 0 from
  // matching, and the result is 0.
  const double want = p / 100.0 * static_cast<double>(n);
  uint64_t seen = 0;
  for (size_t b = 0; b < h.size(); ++b)
    if ((seen += h[b]) >= want && seen) return static_cast<double>(b + 1) * BIN_MS;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const int memory_seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : seconds;
  char tmpl[] = "/tmp/tess_audio_bench_XXXXXX";
  core::set_data_dir(::mkdtemp(tmpl));
  auto lib = std::make_shared<audio::testing::FakeLib>(
      std::vector<audio::DeviceInfo>{{"Dante Virtual Soundcard", 0, CHANNELS, RATE}});
  audio::set_capture_lib_for_tests(lib);
  audio::AudioHub* hub = audio::audio_hub();
  for (int ch = 1; ch <= 4; ++ch) hub->set_patch("10.0.0.1:" + std::to_string(ch), "0", std::to_string(ch), "");

  http::RouteTable routes;
  audio::register_audio_routes(routes);
  http::HttpServer server(routes);
  // Port 0 lets the system pick a free port, which the clients get from server.port(). Listening
  // starts before the serving thread does, so an early connect is queued and not refused.
  server.bind_and_listen(0, "127.0.0.1");
  // The detached thread uses main's local server, which stays alive because main ends in _Exit and
  // never returns.
  std::thread([&] { server.serve_forever(); }).detach();

  std::atomic<bool> stop_driver{false};
  std::thread driver([&] { run_driver(*lib, stop_driver); });

  auto phase = [&](const char* title, int listeners, int channels, int idle, int secs) {
    std::atomic<bool> stop{false};
    // Sized once and never resized, since the reader threads hold references to its elements.
    std::vector<Client> clients(static_cast<size_t>(listeners + idle));
    for (size_t i = 0; i < clients.size(); ++i) {
      // Clients go round the channels: 8 listeners on 4 channels make two for each, and an idle
      // ninth client shares channel 1.
      clients[i].fd = open_client(server.port(), "10.0.0.1:" + std::to_string(1 + static_cast<int>(i) % channels));
      clients[i].reads = static_cast<int>(i) < listeners;
    }
    for (auto& c : clients)
      if (c.reads) c.th = std::thread([&c, &stop] { read_frames(c, stop); });
    // Joining takes a moment; frames of that moment are not counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    for (auto& c : clients) {
      // Readers update their figures under this same mutex, so the reset cannot collide with a
      // frame being counted.
      std::lock_guard hold(STAMP_MUTEX);
      std::fill(c.histogram.begin(), c.histogram.end(), 0);
      c.frames = 0;
      c.max_ms = 0;
    }
    const std::vector<std::string> server_threads = {"audio-source", "http-conn", "audio-ws-read"};
    const double cpu0 = cpu_of_threads(server_threads), cb0 = CALLBACK_CPU_S.load();
    const auto t0 = Clock::now();
    const long rss0 = rss_kb();
    long rss_max = rss0;
    while (Clock::now() - t0 < std::chrono::seconds(secs)) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      rss_max = std::max(rss_max, rss_kb());
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // Read while the clients are still connected, because a thread that has ended vanishes from
    // /proc/self/task with its CPU time. The callback runs on the driver thread, whose name
    // matches none of the prefixes, so its share is added separately.
    const double cpu = cpu_of_threads(server_threads) - cpu0 + CALLBACK_CPU_S.load() - cb0;
    const long rss1 = rss_kb();
    stop = true;
    // Wakes readers blocked in recv, which would otherwise not get to see the stop flag.
    for (auto& c : clients) ::shutdown(c.fd, SHUT_RDWR);
    std::vector<uint64_t> all(BINS + 1);
    size_t frames = 0;
    double max_ms = 0;
    for (auto& c : clients) {
      // After the join nobody else touches this client's figures, so they are merged without the
      // lock.
      if (c.th.joinable()) c.th.join();
      ::close(c.fd);
      frames += c.frames;
      max_ms = std::max(max_ms, c.max_ms);
      for (size_t b = 0; b <= BINS; ++b) all[b] += c.histogram[b];
    }
    std::printf("%s: %d listeners (+%d never reading) on %d channels, %.0f s\n", title, listeners, idle, channels,
                wall);
    std::printf(
        "  frames received %zu; latency callback -> client ms: p50 %.2f  p99 %.2f  max %.2f"
        "  (a block's first sample entered %d ms before its callback)\n",
        frames, pct(all, frames, 50), pct(all, frames, 99), max_ms, audio::FRAME_MS);
    std::printf("  server-side CPU (sources, senders, readers, capture callback): %.2f %% of one core\n",
                100.0 * cpu / wall);
    std::printf("  RSS kB: start %ld  end %ld  max %ld\n", rss0, rss1, rss_max);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  };
  phase("latency", 1, 1, 0, seconds);
  phase("load", 8, 4, 0, seconds);
  phase("memory", 8, 4, 1, memory_seconds);
  stop_driver = true;
  driver.join();
  std::printf("open streams after the last listener left: %d\n", audio::open_streams());
  std::fflush(stdout);
  // Leaves without running destructors while the server thread is still serving; _Exit need not
  // flush stdio, hence the explicit flush before it.
  std::_Exit(0);
}
