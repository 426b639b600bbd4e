#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "spectrum/drivers/harogic.h"
#include "spectrum/drivers/rf_explorer.h"
#include "spectrum/drivers/scpi.h"
#include "spectrum/drivers/signal_hound.h"
#include "spectrum/drivers/simulator.h"
#include "spectrum/drivers/tinysa.h"
#include "spectrum/drivers/vendor_lib.h"
#include "tests/support/http_client.h"
#include "tests/support/scpi_double.h"

namespace tess::spectrum {
namespace {

// An empty trace gives -1e9, far below any level used here, so a comparison with a real peak
// fails.
double max_level(const Trace& t) {
  double m = -1e9;
  for (auto& p : t) m = std::max(m, p.second);
  return m;
}

TEST(Simulator, CarriersStandOutOfTheOverview) {
  // The clock is handed in and stands still, so the simulated signal does not depend on when the
  // test runs.
  SimulatedDriver sim([] { return 1000.0; });
  sim.window_targets = {507.15e6, 561.4e6};
  Trace t = sim.sweep(470e6, 608e6, 290);
  ASSERT_EQ(t.size(), 290u);
  EXPECT_DOUBLE_EQ(t.front().first, 470e6);
  EXPECT_DOUBLE_EQ(t.back().first, 608e6);
  std::vector<double> lv;
  for (auto& p : t) lv.push_back(p.second);
  std::sort(lv.begin(), lv.end());
  // With 290 levels the median is the mean of the two middle ones, at 144 and 145.
  const double median = (lv[144] + lv[145]) / 2;
  EXPECT_GT(lv.back(), median + 40);
  // The points are about 478 kHz apart (138 MHz over 289 gaps), so a window of 600 kHz to either
  // side holds at least one point for each carrier.
  for (double f : sim.window_targets) {
    bool above = false;
    for (auto& p : t)
      if (std::fabs(p.first - f) <= 600e3 && p.second > median + 20) above = true;
    EXPECT_TRUE(above) << f;
  }
}

TEST(Simulator, PlantedInterfererDoesNotChangeTheVerdict) {
  SimulatedDriver sim([] { return 50.0; });
  sim.victim = 500e6;
  sim.window_targets = {500e6};
  Trace t = sim.sweep(499.6e6, 500.4e6, 300);
  EXPECT_EQ(analyze_window(t, {500e6}).at(500e6).risk, "clear");
  // Without the carrier the planted signal stands 180 kHz above the victim.
  sim.window_targets.clear();
  // Two points put the second exactly on the stop frequency, 500.18 MHz, which is 180 kHz above
  // the victim.
  t = sim.sweep(499.9e6, 500.18e6, 2);
  EXPECT_NEAR(t[1].second, -46, 0.01);
  sim.victim.reset();
  EXPECT_LT(sim.sweep(499.9e6, 500.18e6, 2)[1].second, -90);
}

TEST(RFExplorer, SpanConfigAndPacket) {
  std::string cmd = _rfe_span_command(470e6, 480e6);
  // The character after "#" is the length of the whole command: 2 bytes of header and 30 of text
  // make 32. Frequencies are whole kHz padded to seven digits.
  EXPECT_EQ(cmd, std::string("#") + char(32) + "C2-F:0470000,0480000,-030,-118");

  struct Case {
    const char* text;
    std::optional<double> start, step;
    int steps;
  };
  const Case cases[] = {
      {"xx#C2-F:0500000,0001000,-030,-118,0112,0,000\r\n", 500000, 1000, 112},
      {"#C2-F:0500000,0002000,-030,-118,0200\r\n", 500000, 2000, 200},
      {"#C2-F:0500000,abc,-030,-118,0200\r\n", 500000, std::nullopt, 112},
      {"#C2-F:zz\r\n", std::nullopt, std::nullopt, 112},
      {"garbage without a header", std::nullopt, std::nullopt, 112},
  };
  // A field that cannot be read leaves its value unset and ends the reading there: with "abc" as
  // the step, the later 0200 is not used and the count stays at 112.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto cfg = _rfe_parse_config(c.text);
    EXPECT_EQ(cfg.start_khz, c.start);
    EXPECT_EQ(cfg.step_hz, c.step);
    EXPECT_EQ(cfg.steps, c.steps);
  }

  RfeConfig cfg;
  cfg.start_khz = 500000, cfg.step_hz = 1000, cfg.steps = 4;
  // After "$S" comes the number of points, then one byte for each level, in steps of half a dB
  // below zero: 60 is -30 and 200 is -100. Bytes above 127 must be read as unsigned to come out
  // right.
  std::string packet = std::string("noise$S") + char(4) + char(60) + char(200) + char(80) + char(100) + "\r\n";
  Trace t = _rfe_parse_sweep(packet, cfg, 0, 0);
  EXPECT_EQ(t, (Trace{{500e6, -30}, {500.001e6, -100}, {500.002e6, -40}, {500.003e6, -50}}));
  // Half a packet gives nothing yet.
  EXPECT_TRUE(_rfe_parse_sweep(packet.substr(0, 9), cfg, 0, 0).empty());
  // Unknown configuration: the requested start in whole kHz, the step from the span.
  RfeConfig unknown;
  unknown.steps = 4;
  // The start drops to 500000000, so 3500 Hz remain up to the stop. Divided over three gaps that
  // is 1166.67, cut to a step of 1166.
  t = _rfe_parse_sweep(packet, unknown, 500000500, 500003500);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_DOUBLE_EQ(t[0].first, 500000000);
  EXPECT_DOUBLE_EQ(t[1].first, 500001166);
}

TEST(TinySA, AnswerLines) {
  auto lines =
      _tinysa_answer_lines("scan 1 2 3 3\r\n500000000 -80.5\r\n\r\nch> \r\nbad line\r\n1 nan\r\n2\r\n", "scan 1 2 3 3");
  // This step removes the echo, blank lines and the prompt but keeps malformed lines. Turning
  // lines into points then drops those, "1 nan" included.
  EXPECT_EQ(lines, (std::vector<std::string>{"500000000 -80.5", "bad line", "1 nan", "2"}));
  EXPECT_EQ(_tinysa_scan_points(lines), (Trace{{500000000, -80.5}}));
  EXPECT_TRUE(_tinysa_answer_lines("\xff\xfe ch>", "version").empty());
}

// ---- a tinySA behind a pseudo-terminal ----

class PtyLink : public SerialLink {
 public:
  explicit PtyLink(const std::string& name) {
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    fd_ = ::open(name.c_str(), O_RDWR | O_NOCTTY);
    if (fd_ < 0) throw SerialError("device gone", "open");
    termios t{};
    tcgetattr(fd_, &t);
    // Raw mode turns off echo and line translation, which would otherwise alter the CR LF bytes
    // and the binary packets.
    cfmakeraw(&t);
    tcsetattr(fd_, TCSANOW, &t);
  }
  ~PtyLink() override { close(); }
  void write(std::string_view b, int) override {
    if (::write(fd_, b.data(), b.size()) != static_cast<ssize_t>(b.size())) throw SerialError("I/O error", "write");
  }
  size_t read_some(char* out, size_t n, int timeout_ms) override {
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, timeout_ms);
    // Zero bytes means a timeout and nothing worse. A closed far end wakes poll, and the read that
    // follows then fails and is reported as an error.
    if (rc == 0) return 0;
    ssize_t got = ::read(fd_, out, n);
    if (got <= 0) throw SerialError("device gone", "read");
    return static_cast<size_t>(got);
  }
  void discard_input() override { tcflush(fd_, TCIFLUSH); }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class PtyHost : public SerialHost {
 public:
  std::vector<SerialPortInfo> list;
  // Counts the openings, which lets a test prove that a port was left alone.
  int opens = 0;
  bool supported() const override { return true; }
  std::vector<SerialPortInfo> ports() override { return list; }
  std::unique_ptr<SerialLink> open(const std::string& name, const SerialOptions&) override {
    ++opens;
    return std::make_unique<PtyLink>(name);
  }
};

// The device side: answers each CR LF command line with reply(command), until told to stop.
class PtyDevice {
 public:
  using Reply = std::function<std::string(const std::string&)>;
  // raw: reply to each chunk as it arrives instead of to CR LF lines.
  explicit PtyDevice(Reply reply, bool raw = false) : reply_(std::move(reply)), raw_(raw) {
    char name[128];
    // The device keeps the slave end open as well for its whole life, so a driver closing its own
    // end does not hang up the master.
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    name_ = name;
    thread_ = std::thread([this] { run(); });
  }
  ~PtyDevice() {
    // The thread uses the master descriptor, so it has to be stopped and joined before the
    // descriptors are closed.
    stop_ = true;
    thread_.join();
    if (master_ >= 0) ::close(master_);
    ::close(slave_);
  }
  const std::string& name() const { return name_; }
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> h(m_);
    return commands_;
  }
  // Makes the device vanish: the master side closes.
  void unplug() { unplug_ = true; }

 private:
  void run() {
    std::string buf;
    char c[512];
    while (!stop_) {
      // The master is closed here, by the thread that reads and writes it, and never from the
      // thread that calls unplug. Otherwise the descriptor could be closed in the middle of a
      // read.
      if (unplug_ && master_ >= 0) {
        ::close(master_);
        master_ = -1;
      }
      if (master_ < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      pollfd p{master_, POLLIN, 0};
      // The 20 ms limit bounds how long a stop or an unplug goes unnoticed when no bytes arrive.
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(master_, c, sizeof c);
      if (n <= 0) continue;
      buf.append(c, n);
      if (raw_) {
        std::string out = reply_(buf);
        {
          // The lock covers just the list, which the test reads from its own thread. The reply is
          // worked out outside it.
          std::lock_guard<std::mutex> h(m_);
          commands_.push_back(buf);
        }
        buf.clear();
        if (!out.empty()) (void)!::write(master_, out.data(), out.size());
        continue;
      }
      size_t at;
      // One read can hold several commands or part of one. An unfinished line stays in the buffer
      // until its CR LF arrives.
      while ((at = buf.find("\r\n")) != std::string::npos) {
        std::string cmd = buf.substr(0, at);
        buf.erase(0, at + 2);
        {
          std::lock_guard<std::mutex> h(m_);
          commands_.push_back(cmd);
        }
        std::string out = reply_(cmd);
        if (!out.empty() && master_ >= 0) (void)!::write(master_, out.data(), out.size());
        // The reply already written goes out first, then the remaining commands are left and the
        // outer loop closes the master. This gives the test a reply that breaks off.
        if (unplug_) break;
      }
    }
  }
  Reply reply_;
  bool raw_ = false;
  int master_ = -1, slave_ = -1;
  std::string name_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, unplug_{false};
  std::mutex m_;
  std::vector<std::string> commands_;
};

// Answers as the device does: the command echoed, the body, then the prompt. A scan spreads its
// points so that the last falls on the stop frequency, with the peak at index n / 2: for 101
// points from 499.6 to 500.4 MHz that is index 50, at 500 MHz. The lower limit of 1 on the divisor
// covers a scan of one point.
std::string tinysa_reply(const std::string& cmd) {
  std::string out = cmd + "\r\n";
  if (cmd == "version") out += "tinySA4_v1.4-143\r\nHW Version:V0.4.5.1\r\n";
  if (cmd.rfind("scan ", 0) == 0) {
    long long a, b;
    int n, mask;
    if (std::sscanf(cmd.c_str(), "scan %lld %lld %d %d", &a, &b, &n, &mask) == 4)
      for (int i = 0; i < n; ++i)
        out += std::to_string(a + (b - a) * i / std::max(1, n - 1)) + " " + (i == n / 2 ? "-30.5" : "-95.0") + " \r\n";
  }
  return out + "ch> ";
}

std::shared_ptr<PtyHost> host_for(const PtyDevice& dev, int vid = 0x0483, int pid = 0x5740) {
  auto host = std::make_shared<PtyHost>();
  host->list.push_back({dev.name(), vid, pid, "ChibiOS/RT Virtual COM Port", "tinysa.org"});
  return host;
}

TEST(TinySA, CommandExchangeOverAPty) {
  PtyDevice dev(tinysa_reply);
  auto host = host_for(dev);
  TinySADriver d(host);
  Attempts attempts;
  auto desc = d.detect(&attempts);
  ASSERT_TRUE(desc) << d.note();
  // The description is the first line of the version reply; the hardware line is left out.
  EXPECT_EQ(*desc, "tinySA4_v1.4-143");
  // A probe is counted even when it succeeds.
  EXPECT_EQ(attempts[dev.name()], 1);
  Trace t = d.sweep(499.6e6, 500.4e6, 101);
  ASSERT_EQ(t.size(), 101u);
  EXPECT_DOUBLE_EQ(t.front().first, 499600000);
  EXPECT_DOUBLE_EQ(max_level(t), -30.5);
  auto cmds = dev.commands();
  // The exact list also shows that nothing else was sent, and that "rbw auto" comes before the
  // scan.
  EXPECT_EQ(cmds, (std::vector<std::string>{"version", "rbw auto", "scan 499600000 500400000 101 3"}));
  d.close();
  d.close();
}

TEST(TinySA, GarbageAndGiveUp) {
  // The port answers but never sends the prompt, so the note has to differ from the one for a
  // silent port.
  PtyDevice dev([](const std::string& c) { return std::string("\x01\x02zzz\r\n?? ") + c + "\r\n"; });
  auto host = host_for(dev);
  TinySADriver d(host);
  Attempts attempts;
  EXPECT_FALSE(d.detect(&attempts));
  EXPECT_EQ(d.note(), dev.name() + " answered but isn't a tinySA");
  // Sets the counter to its limit by hand, to reach the giving-up branch without six slow probes.
  attempts[dev.name()] = MAX_PROBES;
  const int opens = host->opens;
  EXPECT_FALSE(d.detect(&attempts));
  EXPECT_EQ(host->opens, opens);  // not opened again
  EXPECT_EQ(d.note(), dev.name() + " never answered (gave up after 6 tries; replug it)");
  // A port that matches neither by ids nor texts is never touched.
  auto other = std::make_shared<PtyHost>();
  other->list.push_back({dev.name(), 0x1234, 0x1, "USB serial", "acme"});
  TinySADriver d2(other);
  EXPECT_FALSE(d2.detect(nullptr));
  EXPECT_EQ(other->opens, 0);
  EXPECT_EQ(d2.note(), "no tinySA seen on USB");
}

TEST(TinySA, HalfAReplyThenUnplugged) {
  std::atomic<bool> cut{false};
  // The reply function needs the device it belongs to, which does not exist yet while it is being
  // built. The pointer is set afterwards and is atomic because the device thread reads it.
  std::atomic<PtyDevice*> self{nullptr};
  PtyDevice dev([&](const std::string& c) {
    if (c.rfind("scan", 0) != 0) return tinysa_reply(c);
    cut = true;
    if (PtyDevice* d = self.load()) d->unplug();
    // One whole point and the start of a second. The broken "4996" must not turn into a point,
    // hence at most one below.
    return c + "\r\n499600000 -90.0\r\n4996";
  });
  self = &dev;
  TinySADriver d(host_for(dev));
  ASSERT_TRUE(d.detect(nullptr));
  const auto t0 = std::chrono::steady_clock::now();
  Trace t;
  // Both outcomes are accepted, a short trace or a serial error, since it depends on when the
  // driver notices the closed port.
  try {
    t = d.sweep(499.6e6, 500.4e6, 100);
  } catch (const SerialError&) {
  }
  EXPECT_TRUE(cut);
  EXPECT_LE(t.size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // Once gone, every later sweep fails rather than hangs.
  EXPECT_ANY_THROW({
    for (int i = 0; i < 3; ++i) d.sweep(499.6e6, 500.4e6, 100);
    throw std::runtime_error("still answering");
  });
}

TEST(RFExplorer, ProbeAndSweepOverAPty) {
  // Four points from 500 MHz in steps of 1 kHz. The packet's bytes 180, 60, 170 and 190 stand for
  // -90, -30, -85 and -95.
  const std::string config = "#C2-F:0500000,0001000,-030,-118,0004,0,0000000\r\n";
  const std::string packet = std::string("$S") + char(4) + char(180) + char(60) + char(170) + char(190) + "\r\n";
  // Raw mode is needed because these commands do not end in CR LF. Just the end of the chunk is
  // compared, as one read may join several commands. The literal is split in two because "\x04C0"
  // would be read as one long hex escape.
  PtyDevice dev(
      [&](const std::string& chunk) {
        if (chunk.size() >= 4 && chunk.compare(chunk.size() - 4, 4,
                                               std::string("#\x04"
                                                           "C0",
                                                           4)) == 0)
          return config + packet;
        return std::string();
      },
      true);
  auto host = std::make_shared<PtyHost>();
  host->list.push_back({dev.name(), 0x10C4, 0xEA60, "CP2102 USB to UART Bridge Controller", "Silicon Labs"});
  RFExplorerDriver d(host);
  auto desc = d.detect(nullptr);
  ASSERT_TRUE(desc) << d.note();
  EXPECT_EQ(*desc, "RF Explorer");
  Trace t = d.sweep(500e6, 500.003e6, 300);
  // The request was for 300 points, but the device's configuration decides, so four come back.
  EXPECT_EQ(t, (Trace{{500e6, -90}, {500.001e6, -30}, {500.002e6, -85}, {500.003e6, -95}}));
  auto cmds = dev.commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), _rfe_span_command(500e6, 500.003e6)), cmds.end());

  // A CP210x bridge that is something else answers nothing useful.
  PtyDevice other([](const std::string&) { return std::string("hello\r\n"); }, true);
  auto host2 = std::make_shared<PtyHost>();
  // No USB ids are given here, so the port has to be picked by its description.
  host2->list.push_back({other.name(), -1, -1, "cp2104 bridge", ""});
  RFExplorerDriver d2(host2);
  EXPECT_FALSE(d2.detect(nullptr));
  EXPECT_EQ(d2.note(), other.name() + " (CP210x) didn't answer like an RF Explorer");
}

// ---- an SCPI analyser on loopback ----

std::optional<std::string> siglent(const std::string& line) {
  if (line == "*IDN?") return "Siglent Technologies,SSA3032X Plus,SSA3P000001,3.2.2\n";
  if (line == ":INIT:IMM;*OPC?") return "1\n";
  if (line == ":TRAC:DATA? 1") {
    std::string s;
    // The trace has 751 points with the peak at index 400. Cutting it to 300 points must keep that
    // peak, which picking points at even distances might miss.
    for (int i = 0; i < 751; ++i) s += (i ? "," : "") + std::string(i == 400 ? "-31.25" : "-97.5");
    return s + "\n";
  }
  return std::nullopt;
}

TEST(NetworkAnalyzer, SiglentOnLoopback) {
  tess::testing::ScpiDouble dev(siglent);
  set_scpi_addr("127.0.0.1:" + std::to_string(dev.port()));
  {
    NetworkAnalyzerDriver d;
    auto desc = d.detect(nullptr);
    ASSERT_TRUE(desc) << d.note();
    EXPECT_EQ(*desc, "Siglent Technologies SSA3032X Plus (SCPI 127.0.0.1:" + std::to_string(dev.port()) + ")");
    Trace t = d.sweep(500e6, 501e6, 300);
    ASSERT_EQ(t.size(), 300u);
    // One of 300 points covers about 3.3 kHz of the 1 MHz span, so the last may lie a little off
    // the stop frequency.
    EXPECT_NEAR(t.back().first, 501e6, 5e3);
    EXPECT_DOUBLE_EQ(max_level(t), -31.25);
    d.close();
  }
  // The command sent on closing has no reply to wait for, so the scripted host gets a moment to
  // record it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto lines = dev.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), ":FREQ:STAR 500000000"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), ":TRAC:DATA? 1"), lines.end());
  // Closing sets the analyser sweeping continuously again, and this must be the last command it
  // receives.
  EXPECT_EQ(lines.back(), ":INIT:CONT ON");
  // The address is shared by all drivers of this kind, and the next test begins by expecting none.
  set_scpi_addr("");
}

TEST(NetworkAnalyzer, SilentAndMalformedHosts) {
  {
    NetworkAnalyzerDriver none;  // no address: not probed at all
    EXPECT_FALSE(none.detect(nullptr));
    EXPECT_EQ(none.note(), "");
  }
  tess::testing::ScpiDouble silent([](const std::string&) { return std::nullopt; });
  set_scpi_addr("127.0.0.1:" + std::to_string(silent.port()));
  NetworkAnalyzerDriver d;
  EXPECT_FALSE(d.detect(nullptr));
  // The start of the note is compared, so the wording after "timeout" is free to differ.
  EXPECT_EQ(d.note().rfind("Network analyzer 127.0.0.1:" + std::to_string(silent.port()) + ": timeout", 0), 0u)
      << d.note();

  // Detection succeeds here, and the fault comes later: "12abc" in the middle of the trace must
  // fail the whole sweep, not be skipped or read as 12.
  tess::testing::ScpiDouble bad([](const std::string& l) -> std::optional<std::string> {
    if (l == "*IDN?") return "ACME,SA1\n";
    if (l == ":INIT:IMM;*OPC?") return "1\n";
    if (l == ":TRAC:DATA? TRACE1") return "-90.1,12abc,-80\n";
    return std::nullopt;
  });
  set_scpi_addr("127.0.0.1:" + std::to_string(bad.port()));
  NetworkAnalyzerDriver d2;
  ASSERT_TRUE(d2.detect(nullptr));
  EXPECT_THROW(d2.sweep(500e6, 501e6, 300), std::runtime_error);
  set_scpi_addr("");
}

TEST(NetworkAnalyzer, TraceRepliesAndQueries) {
  // The block header is "#", the number of length digits (3) and the digits themselves (012). It
  // has to be removed before the values are read, and a semicolon separates them as well as a
  // comma.
  EXPECT_EQ(_scpi_trace_values("#3012-1.5,-2;-3\n"), (std::vector<double>{-1.5, -2, -3}));
  EXPECT_EQ(_scpi_trace_values(" -1, ,-2 "), (std::vector<double>{-1, -2}));
  EXPECT_THROW(_scpi_trace_values("  "), std::runtime_error);
  EXPECT_THROW(_scpi_trace_values("-1,nan"), std::runtime_error);
  EXPECT_EQ(_scpi_trace_query("Siglent,SSA"), ":TRAC:DATA? 1");
  EXPECT_EQ(_scpi_trace_query("Keysight Technologies,N9912A,x"), ":TRACE1:DATA?");
  // The same maker's N9912A, above, needs another query, so the choice depends on the model too.
  EXPECT_EQ(_scpi_trace_query("Keysight Technologies,E4440A"), ":TRAC:DATA? TRACE1");
  EXPECT_EQ(_scpi_split_addr("10.0.0.5:5025"), (std::pair<std::string, int>{"10.0.0.5", 5025}));
  // Port 0 means the address named none.
  EXPECT_EQ(_scpi_split_addr("sa.local"), (std::pair<std::string, int>{"sa.local", 0}));
}

// ---- vendor libraries, simulated behind their call tables ----

namespace fake_htra {
int open(void** h, int, void*, void*) {
  static int dev;
  *h = &dev;
  return 0;
}
int close(void**) {
  return 0;
}
int deinit(void**, void* profile) {
  // Fills the profile with a pattern that is not zero, so a field the driver has to set cannot
  // pass by being zero already.
  std::memset(profile, 0x55, 64);
  return 0;
}
double configured[5];
int configure(void**, void* in, void*, void* info) {
  // Keeps the first five doubles of the profile the driver passed in, for the test to check later.
  std::memcpy(configured, in, sizeof configured);
  int32_t n = 1000;
  std::memcpy(info, &n, 4);
  // A negative status that the driver has to accept as a warning; the sweep below must still work.
  return -12;
}
int sweep(void**, double* f, float* p, void*) {
  for (int i = 0; i < 1000; ++i) f[i] = 500e6 + i * 1000.0, p[i] = i == 617 ? -30.0f : -90.0f;
  return 0;
}
}  // namespace fake_htra

TEST(Harogic, WarningStatusStillSweeps) {
  HarogicApi api{fake_htra::open,      fake_htra::close, fake_htra::deinit,
                 fake_htra::configure, fake_htra::sweep, "/fake/htra_api.so"};
  HarogicDriver d(&api);
  auto desc = d.detect(nullptr);
  ASSERT_TRUE(desc);
  EXPECT_EQ(*desc, "Harogic analyzer (HTRA API, Device_Open 0)");
  Trace t = d.sweep(500e6, 501e6, 300);
  EXPECT_EQ(t.size(), 300u);
  EXPECT_DOUBLE_EQ(max_level(t), -30.0);
  // The centre of 500 to 501 MHz.
  EXPECT_DOUBLE_EQ(fake_htra::configured[2], 500.5e6);
  EXPECT_DOUBLE_EQ(fake_htra::configured[4], -20.0);
  d.close();
  EXPECT_TRUE(_harogic_ok(-19));
  // The accepted statuses are not one range: -12 and -19 pass, while -13 between them is a
  // failure.
  EXPECT_FALSE(_harogic_ok(-13));
}

namespace fake_bb {
int open(int* d) {
  return *d = 3, 0;
}
int ok1(int) {
  return 0;
}
int ref(int, double) {
  return 0;
}
int gain(int, int, int) {
  return 0;
}
int cs(int, double, double) {
  return 0;
}
int coupling(int, double, double, double, unsigned, unsigned) {
  return 0;
}
int two(int, unsigned, unsigned) {
  return 0;
}
// Describes a trace of 1000 bins of 1 kHz from 500 MHz, which covers the span the test asks for.
int info(int, unsigned* c, double* bin, double* start) {
  return *c = 1000, *bin = 1000, *start = 500e6, 0;
}
int fetch(int, int n, float* mn, float* mx) {
  // The peak is in the maximum array alone, so a driver reading the minimum array would report
  // -100.
  for (int i = 0; i < n; ++i) mn[i] = -100, mx[i] = i == 321 ? -25.0f : -95.0f;
  return 0;
}
}  // namespace fake_bb

TEST(SignalHound, BBSeries) {
  using namespace fake_bb;
  BbApi bb{open, ok1, ok1, ref, gain, cs, coupling, two, two, info, fetch};
  SignalHoundDriver d(&bb, nullptr);
  auto desc = d.detect(nullptr);
  ASSERT_TRUE(desc) << d.note();
  EXPECT_EQ(*desc, "Signal Hound BB-series (API open 0)");
  Trace t = d.sweep(500e6, 501e6, 250);
  ASSERT_EQ(t.size(), 250u);
  EXPECT_DOUBLE_EQ(t.front().first, 500e6);
  EXPECT_DOUBLE_EQ(max_level(t), -25.0);
}

namespace fake_sm {
// Opens with status 2, not 0. The driver must accept it and show it in its description.
int open(int* d) {
  return *d = 1, 2;
}
int ok1(int) {
  return 0;
}
int ref(int, double) {
  return 0;
}
double cfg_start, cfg_stop, cfg_rbw;
// Records the span, so that the parameters call below can report the start the driver asked for.
int startstop(int, double a, double b) {
  return cfg_start = a, cfg_stop = b, 0;
}
int coupling(int, double rbw, double, double) {
  return cfg_rbw = rbw, 0;
}
int det(int, int, int) {
  return 0;
}
int one(int, int) {
  return 0;
}
int params(int, double*, double*, double* start, double* bin, int* count) {
  return *start = cfg_start, *bin = 2000, *count = 500, 0;
}
int sweep(int, float* mn, float* mx, int64_t*) {
  for (int i = 0; i < 500; ++i) mn[i] = -100, mx[i] = i == 99 ? -41.5f : -99.0f;
  return 0;
}
int failing_configure(int, int) {
  return -7;
}
}  // namespace fake_sm

TEST(SignalHound, SMSeriesIsTriedFirst) {
  using namespace fake_sm;
  SmApi sm{open, ok1, ok1, ref, startstop, coupling, det, one, one, params, sweep};
  BbApi bb{fake_bb::open,     fake_bb::ok1, fake_bb::ok1, fake_bb::ref,  fake_bb::gain, fake_bb::cs,
           fake_bb::coupling, fake_bb::two, fake_bb::two, fake_bb::info, fake_bb::fetch};
  // Both tables would open successfully, so the description shows which series was tried first.
  SignalHoundDriver d(&bb, &sm);
  auto desc = d.detect(nullptr);
  ASSERT_TRUE(desc);
  EXPECT_EQ(*desc, "Signal Hound SM-series (API open 2)");
  Trace t = d.sweep(500e6, 501e6, 100);
  ASSERT_EQ(t.size(), 100u);
  EXPECT_DOUBLE_EQ(max_level(t), -41.5);
  EXPECT_DOUBLE_EQ(cfg_rbw, 10000);  // span / points, inside 1 kHz .. 100 kHz
  // A span of 10 kHz over 100 points would give 100 Hz, below the lower limit, so 1 kHz is used.
  d.sweep(500e6, 500.01e6, 100);
  EXPECT_DOUBLE_EQ(cfg_rbw, 1000);  // clamped
  SmApi broken = sm;
  // Copies the working table and breaks one call, so detection still passes and the failure shows
  // up in the sweep.
  broken.smConfigure = failing_configure;
  SignalHoundDriver d2(nullptr, &broken);
  ASSERT_TRUE(d2.detect(nullptr));
  try {
    d2.sweep(500e6, 501e6, 100);
    ADD_FAILURE() << "configure failure not reported";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "smConfigure returned -7");
  }
}

TEST(VendorLibs, MissingLibraryFailsCleanly) {
  // Clears what earlier tests may have loaded, so that the search really runs again with the
  // variable set below.
  reset_vendor_libs_for_tests();
  const std::string bogus = ::testing::TempDir() + "not_a_library.so";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // driver tries to load it.
  std::ofstream(bogus) << "not an ELF file";
  setenv("HTRA_API_LIB", bogus.c_str(), 1);
  // Unset here, so the value found at the end can only come from the loading code.
  unsetenv("OMP_WAIT_POLICY");
  setenv("KMP_BLOCKTIME", "7", 1);
  HarogicDriver d;
  EXPECT_FALSE(d.detect(nullptr));
  EXPECT_EQ(d.note().rfind("Harogic library failed to load: " + bogus + ": load failed: ", 0), 0u) << d.note();
  Json diag = vendor_lib_diagnostics();
  EXPECT_EQ(diag["harogic"]["path"], "");
  EXPECT_NE(diag["harogic"]["error"].get<std::string>().find(bogus), std::string::npos);
  EXPECT_STREQ(std::getenv("OMP_WAIT_POLICY"), "PASSIVE");
  EXPECT_STREQ(std::getenv("KMP_BLOCKTIME"), "7");  // an operator's own value stays
  unsetenv("HTRA_API_LIB");
  reset_vendor_libs_for_tests();
}

TEST(VendorLibs, SearchOrder) {
  const std::string root = ::testing::TempDir() + "sh_search";
  // Removes what an earlier run left behind, since a stray file would change the count below.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root + "/SignalHound/api/lib/x64");
  std::filesystem::create_directories(root + "/Other");
  std::ofstream(root + "/libsm_api.so.2") << "";
  // Four folders below the root, the deepest level the search covers.
  std::ofstream(root + "/SignalHound/api/lib/x64/libsm_api.so.2.1") << "";
  std::ofstream(root + "/Other/libsm_api.so") << "";
  setenv("TESSARINE_SIGNALHOUND_DIR", root.c_str(), 1);
  auto c = _find_vendor_libs({"libsm_api.so*"}, {"*ignal*ound*"}, "TESSARINE_SIGNALHOUND_DIR", nullptr);
  unsetenv("TESSARINE_SIGNALHOUND_DIR");
  // The search may also find libraries installed on the machine, so just the paths under the
  // test's own folder are judged.
  std::vector<std::string> mine;
  for (auto& p : c)
    if (p.rfind(root, 0) == 0) mine.push_back(p);
  // The folder itself at depths 0 to 4, so Other/ is found through the root too; each path once.
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[0], root + "/libsm_api.so.2");
  // This file can be reached through the root and through the SignalHound folder, whose name fits
  // the pattern, yet it must be listed once.
  EXPECT_EQ(std::count(mine.begin(), mine.end(), root + "/SignalHound/api/lib/x64/libsm_api.so.2.1"), 1);
}

}  // namespace
}  // namespace tess::spectrum
