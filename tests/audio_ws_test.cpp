// The audio solo end to end: the real binary, a real WebSocket client (npm's ws under node)
// and, where a sound server can be started here, a real capture path: a PulseAudio null
// sink whose monitor PortAudio reaches through ALSA's pulse plugin.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/http_client.h"
#include "support/server_process.h"

extern char** environ;

namespace tess::testing {
namespace {

using Json = nlohmann::json;

// What one listening stream received.
struct Heard {
  std::vector<std::string> text;
  std::vector<size_t> sizes;
  int pings = 0;
  bool closed = false;
  std::string error;
  std::vector<int16_t> pcm;
  int rate() const {
    for (const auto& t : text) {
      const Json j = Json::parse(t, nullptr, false);
      if (j.is_object() && j.contains("rate")) return j["rate"].get<int>();
    }
    return 0;
  }
};

std::string base64_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(out.size() >= pad ? out.size() - pad : 0);
  return out;
}

// The node client: listens to card `key` until `frames` binary frames or `limit_ms`.
Heard listen(int port, const std::string& key, int frames, int limit_ms = 10000, const std::string& query = "") {
  const std::string cmd =
      "node " TESS_SOURCE_DIR "/tests/browser/audio_listen.mjs 'ws://127.0.0.1:" + std::to_string(port) + "/audiows" +
      query + "' '" + key + "' " + std::to_string(frames) + " " + std::to_string(limit_ms);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen");
  std::string line;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) line.append(buf, n);
  ::pclose(p);
  const Json j = Json::parse(line, nullptr, false);
  if (!j.is_object()) throw std::runtime_error("client printed: " + line.substr(0, 200));
  Heard h;
  for (const auto& t : j["text"]) h.text.push_back(t);
  for (const auto& s : j["sizes"]) h.sizes.push_back(s);
  h.pings = j["pings"];
  h.closed = j["closed"];
  if (j["error"].is_string()) h.error = j["error"];
  const std::string bytes = base64_decode(j["pcm"]);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    h.pcm.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  return h;
}

// Frequency from the rising zero crossings (interpolated), and RMS level.
double frequency_of(const std::vector<int16_t>& s, int rate) {
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = 1; i < s.size(); ++i)
    if (s[i - 1] < 0 && s[i] >= 0) {
      const double at = static_cast<double>(i - 1) + static_cast<double>(-s[i - 1]) / (s[i] - s[i - 1]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  return crossings < 2 ? 0 : (crossings - 1) * rate / (last - first);
}
double rms_of(const std::vector<int16_t>& s) {
  double sum = 0;
  for (int16_t v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// Everything the server sends until it closes; closed says whether it did within ms.
std::string read_to_close(Connection& c, int ms, bool* closed) {
  std::string got;
  *closed = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

int post_patch(int port, const std::string& key, const std::string& device, int channel) {
  return fetch(port, "POST", "/audio/patch?key=" + key + "&device=" + device + "&channel=" + std::to_string(channel))
      .status;
}

TEST(AudioWs, ToneReachesARealClientAt1kHz) {
  ServerProcess srv;
  ASSERT_EQ(post_patch(srv.port(), "10.0.0.5:1", "tone", 1), 200);
  const Json st = Json::parse(fetch(srv.port(), "GET", "/status").body);
  EXPECT_EQ(st["audio"], true);
  EXPECT_EQ(st["patches"]["10.0.0.5:1"], Json::parse(R"({"device": "tone", "channel": 1})"));
  const Heard h = listen(srv.port(), "10.0.0.5:1", 50);
  ASSERT_EQ(h.error, "");
  ASSERT_EQ(h.text.size(), 1u);
  EXPECT_EQ(h.text[0], R"({"rate": 24000})");
  ASSERT_EQ(h.sizes.size(), 50u);
  for (size_t s : h.sizes) EXPECT_EQ(s, 960u);
  EXPECT_NEAR(frequency_of(h.pcm, 24000), 1000.0, 2.0);
  EXPECT_NEAR(rms_of(h.pcm), 8000 / std::sqrt(2.0), 30);

  const Heard none = listen(srv.port(), "10.0.0.9:3", 1, 3000);
  ASSERT_EQ(none.text.size(), 1u);
  EXPECT_EQ(none.text[0], R"({"error": "no patch"})");
  EXPECT_TRUE(none.closed);
  EXPECT_TRUE(none.sizes.empty());

  // A new show rewrites "dante.json"; the hub follows it at once.
  ASSERT_EQ(fetch(srv.port(), "POST", "/show/new").status, 200);
  EXPECT_EQ(Json::parse(fetch(srv.port(), "GET", "/status").body)["patches"], Json::object());
  const Heard after = listen(srv.port(), "10.0.0.5:1", 1, 3000);
  ASSERT_EQ(after.text.size(), 1u);
  EXPECT_EQ(after.text[0], R"({"error": "no patch"})");
}

TEST(AudioWs, PhonesNeedThePairingTokenAndBadStreamsLeaveTheServerServing) {
  ServerProcess srv;
  ASSERT_EQ(post_patch(srv.port(), "k", "tone", 1), 200);
  const std::string token = pairing_token(srv.data_dir());
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
  for (const std::string& k : {std::string(), std::string("?k=wrong")}) {
    Connection lan(srv.port(), "127.0.0.2");
    lan.send_raw("GET /audiows" + k + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade +
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    auto res = lan.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << k;
    EXPECT_EQ(res->body, "");
  }
  {
    Connection phone(srv.port(), "127.0.0.2");
    phone.send_raw("GET /audiows?k=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade + "\r\n");
    auto res = phone.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << "no Sec-WebSocket-Key";
  }
  // Closed in the middle of the upgrade request, and after the upgrade with half a frame.
  for (int i = 0; i < 20; ++i) {
    Connection c(srv.port());
    c.send_raw("GET /audiows HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConn");
  }
  for (int i = 0; i < 5; ++i) {
    Connection c(srv.port());
    c.send_raw("GET /audiows HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade +
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n\x81\xfe\x10");
  }
  // A first message of 1 MiB and one announced above it.
  for (uint64_t len : {uint64_t(1048576), uint64_t(1048577)}) {
    Connection c(srv.port());
    c.send_raw("GET /audiows HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade +
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    std::string frame = "\x81\xff";
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((len >> shift) & 0xff));
    frame += std::string(4, '\0');  // mask key of zeros
    c.send_raw(frame);
    if (len <= 1048576) c.send_raw(std::string(static_cast<size_t>(len), 'x'));
    bool closed = false;
    const std::string got = read_to_close(c, 5000, &closed);
    EXPECT_TRUE(closed) << len;
    // 1 MiB is a message (not a card key); anything larger ends the stream unanswered.
    EXPECT_EQ(got.find("no patch") != std::string::npos, len == 1048576) << got.substr(0, 300);
  }
  {
    // The first message right behind the upgrade request, in one write: the server has read it
    // with the request head and must still hand it to the stream.
    Connection c(srv.port());
    const std::string msg = R"({"key": "k"})";
    std::string frame = {static_cast<char>(0x81), static_cast<char>(msg.size())};
    c.send_raw("GET /audiows HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade +
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" + frame + msg);
    bool closed = false;
    const std::string got = read_to_close(c, 1500, &closed);
    EXPECT_NE(got.find(R"({"rate": 24000})"), std::string::npos) << got.substr(0, 200);
  }
  const Heard phone = listen(srv.port(), "k", 10, 10000, "?k=" + token);
  EXPECT_EQ(phone.error, "");
  EXPECT_EQ(phone.sizes.size(), 10u) << "a paired phone hears the card";
  EXPECT_EQ(fetch(srv.port(), "GET", "/status").status, 200);
}

// A private PulseAudio with one null sink; its monitor is the capture source.
class PulseServer {
 public:
  PulseServer() {
    runtime_ = dir_.path / "run";
    std::filesystem::create_directories(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir_.path / "home");
    start();
  }
  ~PulseServer() { stop(); }
  void start() {
    const std::string log = "--log-target=file:" + (dir_.path / "pulse.log").string();
    std::vector<std::string> args = {"pulseaudio",
                                     "-n",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--disable-shm=yes",
                                     "--use-pid-file=no",
                                     "--load=module-native-protocol-unix",
                                     "--load=module-null-sink sink_name=tess_null rate=48000",
                                     log};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) && std::strncmp(*e, "HOME=", 5) && std::strncmp(*e, "PULSE_", 6))
        env_text.emplace_back(*e);
    for (const auto& [k, v] : env()) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 100 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  bool ready() const { return pid_ > 0 && std::filesystem::exists(runtime_ / "pulse" / "native"); }
  std::map<std::string, std::string> env() const {
    return {{"XDG_RUNTIME_DIR", runtime_.string()}, {"HOME", (dir_.path / "home").string()}};
  }
  std::string log() const {
    std::ifstream f(dir_.path / "pulse.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Plays a sine of hz at amplitude (0..1) into the null sink for seconds, on its own.
  pid_t play_sine(int hz, double amplitude, int seconds) {
    const std::string wav = (dir_.path / "sine.wav").string();
    const std::string make = "sox -n -r 48000 -c 2 -b 16 " + wav + " synth " + std::to_string(seconds) + " sine " +
                             std::to_string(hz) + " vol " + std::to_string(amplitude);
    if (std::system(make.c_str()) != 0) return -1;
    std::string play = "XDG_RUNTIME_DIR=" + runtime_.string() + " HOME=" + (dir_.path / "home").string() +
                       " exec paplay --device=tess_null " + wav;
    pid_t pid;
    const char* argv[] = {"sh", "-c", play.c_str(), nullptr};
    if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    return pid;
  }

 private:
  TempDir dir_;
  std::filesystem::path runtime_;
  pid_t pid_ = -1;
};

// The index of the input named `name` in /audio/devices, or -1. The inputs come from a
// probe that starts with the program: its answer is waited for (it has its own 8 s limit).
int input_index(int port, const std::string& name) {
  Json d = Json::parse(fetch(port, "GET", "/audio/devices?cached=1").body);
  for (int i = 0; i < 100 && d["rescanning"] == true; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    d = Json::parse(fetch(port, "GET", "/audio/devices?cached=1").body);
  }
  for (const auto& in : d["inputs"])
    if (in["name"] == name && in["index"].is_number_integer()) return in["index"];
  return -1;
}

// The real binary on a private PulseAudio; skipped only when that sound server cannot start.
class RealPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pulse_.ready())
      GTEST_SKIP() << "PulseAudio could not start here, so there is no real capture path: " << pulse_.log();
    ServerProcess::Options opts;
    opts.env = pulse_.env();
    srv_ = std::make_unique<ServerProcess>(opts);
    device_ = input_index(srv_->port(), "pulse");
    ASSERT_GE(device_, 0) << fetch(srv_->port(), "GET", "/audio/devices?cached=1").body;
  }
  PulseServer pulse_;
  std::unique_ptr<ServerProcess> srv_;
  int device_ = -1;
};

TEST_F(RealPath, CapturePathCarriesA440HzSine) {
  PulseServer& pulse = pulse_;
  ServerProcess& srv = *srv_;
  ASSERT_EQ(post_patch(srv.port(), "10.0.0.7:2", std::to_string(device_), 1), 200);
  const pid_t player = pulse.play_sine(440, 0.5, 6);
  ASSERT_GT(player, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Heard h = listen(srv.port(), "10.0.0.7:2", 100, 15000);
  ::kill(player, SIGKILL);
  ::waitpid(player, nullptr, 0);
  ASSERT_EQ(h.error, "");
  const int rate = h.rate();
  ASSERT_GT(rate, 0);
  ASSERT_EQ(h.sizes.size(), 100u);
  for (size_t s : h.sizes) EXPECT_EQ(s, static_cast<size_t>(rate) * 20 / 1000 * 2);
  // The start may hold silence from before the player began: judge the second half.
  const std::vector<int16_t> tail(h.pcm.begin() + static_cast<long>(h.pcm.size() / 2), h.pcm.end());
  EXPECT_NEAR(frequency_of(tail, rate), 440.0, 4.0);
  const double expected = 0.5 * 32767 / std::sqrt(2.0);
  EXPECT_NEAR(20 * std::log10(rms_of(tail) / expected), 0.0, 1.5) << "level in dB against the sine played";
}

TEST_F(RealPath, CaptureDeviceVanishingMidStream) {
  PulseServer& pulse = pulse_;
  ServerProcess& srv = *srv_;
  ASSERT_EQ(post_patch(srv.port(), "c", std::to_string(device_), 1), 200);
  std::thread killer([&] {
    // The null sink's monitor starts delivering one to two seconds after a capture opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    pulse.stop();
  });
  const Heard h = listen(srv.port(), "c", 1000000, 6000);
  killer.join();
  EXPECT_EQ(h.error, "");
  EXPECT_GT(h.sizes.size(), 10u) << "frames while the server ran";
  EXPECT_GT(h.pings, 3) << "pings once it was gone";
  EXPECT_EQ(fetch(srv.port(), "GET", "/status").status, 200);
  const Heard after = listen(srv.port(), "c", 1, 1500);
  EXPECT_GT(after.rate(), 0) << "a stream after the loss announces its rate";
}

}  // namespace
}  // namespace tess::testing
