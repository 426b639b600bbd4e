/*
 * Checks the strip colouring at three levels. strip_desk() and the address builder are called with
 * plain values, StripEngine is stepped by hand against a simulated desk without sockets or
 * waiting, and the last test runs the real worker over loopback UDP. The last one uses real time,
 * so it polls for results instead of counting ticks, and it replaces the process-wide data folder,
 * remote record and backend before the worker starts.
 */
#include "console/strip_feedback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "backends/live_set.h"
#include "backends/multi_client.h"
#include "console/osc.h"
#include "console/remote.h"
#include "console/test_udp.h"
#include "core/data_folder.h"
#include "show/annotations.h"
#include "sim/console/desk.h"

namespace tess::console {
namespace {

using namespace std::chrono_literals;
using SimDesk = sim::console::Desk;

SimDesk x32() {
  return SimDesk(sim::console::Json{{"kind", "x32"}, {"ip", "127.0.0.1"}}, "desk");
}

// The engine talking to a simulated desk without sockets; `answer` false makes it deaf.
StripLink direct(SimDesk& desk, bool* answer = nullptr) {
  return StripLink{[&desk, answer](const std::string& addr) -> std::optional<int> {
                     if (answer && !*answer) return std::nullopt;
                     auto replies = desk.on_datagram(10023, _osc_enc(addr));
                     if (replies.empty()) return std::nullopt;
                     auto m = _osc_dec(replies[0]);
                     return m ? std::optional<int>(std::get<int32_t>(m->args.at(0))) : std::nullopt;
                   },
                   [&desk](const std::string& addr, int v) { desk.on_datagram(10023, _osc_enc(addr, {int32_t{v}})); }};
}

TEST(StripDesk, OnlyAFollowedOscDeskAtAnAddress) {
  // Starts from the defaults with following on, then overrides single fields. Values cross over as
  // text because the simulator has a Json type of its own.
  auto rec = [](sim::console::Json more) {
    Json r = remote_defaults();
    r["osc"] = true;
    for (auto& [k, v] : more.items()) r[k] = Json::parse(v.dump());
    return r;
  };
  EXPECT_EQ(strip_desk(rec({{"osc_addr", "10.0.0.9"}})), (StripDesk{"x32", "10.0.0.9", 10023}));
  EXPECT_EQ(strip_desk(rec({{"osc_addr", "10.0.0.9:10024"}})), (StripDesk{"x32", "10.0.0.9", 10024}));
  EXPECT_EQ(strip_desk(rec({{"osc_addr", "10.0.0.7"}, {"osc_family", "wing"}})), (StripDesk{"wing", "10.0.0.7", 2223}));
  std::string why;
  // Each record breaks one condition: not following, a family without strips, listen mode, a host
  // name, no address.
  for (sim::console::Json bad :
       {sim::console::Json{{"osc", false}, {"osc_addr", "10.0.0.9"}},
        sim::console::Json{{"osc_addr", "10.0.0.9"}, {"osc_family", "yamaha"}},
        sim::console::Json{{"osc_addr", "10.0.0.9"}, {"osc_mode", "listen"}},
        sim::console::Json{{"osc_addr", "desk.local"}}, sim::console::Json{{"osc_addr", ""}}}) {
    EXPECT_EQ(strip_desk(rec(bad), &why), std::nullopt) << bad.dump();
    EXPECT_FALSE(why.empty());
  }
  EXPECT_EQ(strip_color_address("x32", 5), "/ch/05/config/color");
  // One past the X32 range of 1 to 32; the line below takes the last WING channel.
  EXPECT_EQ(strip_color_address("x32", 33), "");
  EXPECT_EQ(strip_color_address("wing", 40), "/ch/40/col");
}

TEST(StripEngine, FlashesWhileInAlarmAndPutsTheColourBack) {
  SimDesk desk = x32();
  desk.on_datagram(10023, _osc_enc("/ch/03/config/color", {int32_t{4}}));  // the engineer's blue
  // The setup write above is in the list too, so the comparison begins after it.
  const auto before = desk.color_writes().size();
  StripEngine e;
  const StripDesk where{"x32", "127.0.0.1", 10023};
  StripLink link = direct(desk);
  e.step({3, 5}, where, link);
  e.step({3, 5}, where, link);
  EXPECT_EQ(e.flashing(), (std::set<int>{3, 5}));
  // Two steps: red, then inverted red, on both strips.
  std::vector<std::pair<int, int>> writes(desk.color_writes().begin() + before, desk.color_writes().end());
  // Pairs of channel and colour. Reading the old colours adds no writes.
  EXPECT_EQ(writes, (std::vector<std::pair<int, int>>{{3, 1}, {5, 1}, {3, 9}, {5, 9}}));
  // The same step still flashes channel 5, so restoring and flashing share one tick.
  e.step({5}, where, link);  // channel 3 is fine again: its blue comes back
  EXPECT_EQ(desk.strip_colors().at(3), 4);
  e.restore_all(link);  // switched off: channel 5 back to white
  EXPECT_EQ(desk.strip_colors().at(5), 7);
  EXPECT_TRUE(e.flashing().empty());
}

TEST(StripEngine, AStripItCannotReadIsLeftAloneAndAFloodIsBounded) {
  SimDesk desk = x32();
  bool answer = false;
  StripLink link = direct(desk, &answer);
  StripEngine e;
  const StripDesk where{"x32", "127.0.0.1", 10023};
  e.step({1}, where, link);
  // With no answer there is no colour to go back to, so not even a red may be sent.
  EXPECT_TRUE(desk.color_writes().empty());
  answer = true;
  std::set<int> all;
  for (int ch = 1; ch <= 32; ++ch) all.insert(ch);
  // Taken before the step, so that the limit is checked for this one step.
  const auto before = desk.color_writes().size();
  e.step(all, where, link);
  EXPECT_LE(desk.color_writes().size() - before, static_cast<size_t>(StripEngine::MAX_PER_STEP));
  // A step reads at most 15 new strips, so 32 channels need three steps: 15, 30, then 32. Ten more
  // leave plenty of room.
  for (int i = 0; i < 10; ++i) e.step(all, where, link);
  EXPECT_EQ(e.flashing(), all);  // every strip is reached within a few steps
  // Not limited per step: all 32 colours go out in this one call.
  e.restore_all(link);
  for (int ch = 1; ch <= 32; ++ch) EXPECT_EQ(desk.strip_colors().at(ch), 7) << ch;
}

// A backend with one channel whose alarm the test switches.
class OneChannel : public backends::Backend {
 public:
  // Atomic, as the test thread switches it while the worker reads it through the backend.
  std::atomic<bool> low_battery{false};
  backends::StatusMap get_status() override {
    Json ch{{"online", true}, {"rf_level", 90}, {"audio_level", 40}, {"battery", low_battery ? 1 : 5}};
    return Json{{"10.0.0.5", Json{{"ip", "10.0.0.5"}, {"online", true}, {"channels", Json{{"1", ch}}}}}};
  }
  bool identify(const std::string&, std::optional<int>) override { return false; }
};

// The whole loop over UDP: the worker follows the setting, the alarm and the desk.
TEST(StripFeedback, TheFollowedDeskShowsTheAlarmAndNothingIsSentWhenOff) {
  char tmpl[] = "/tmp/tess_strips_XXXXXX";
  // A fresh folder holds no strip setting, so the feature begins switched off.
  core::set_data_dir(mkdtemp(tmpl));
  reset_remote_for_tests();
  auto channel = std::make_shared<OneChannel>();
  backends::set_demo(false);
  backends::reset_for_tests(
      [channel] { return std::make_shared<backends::MultiClient>(backends::MultiClient::List{channel}); });
  show::save_consolech(Json{{"10.0.0.5:1", 12}});

  int port = 0;
  const int fd = testing::udp_socket(&port);
  // The serving thread changes the desk while the test reads its list of writes, so both take this
  // lock.
  std::mutex desk_mutex;
  SimDesk desk = x32();
  std::atomic<bool> stop{false};
  std::thread serve([&] {
    while (!stop) {
      sockaddr_in from{};
      // The short wait lets the thread notice stop within about 50 ms when nothing arrives.
      const auto got = testing::recv_from_within(fd, 50, &from);
      if (!got) continue;
      std::lock_guard<std::mutex> hold(desk_mutex);
      // The simulator is told the desk's usual port, although the real socket sits on a free one.
      for (const auto& r : desk.on_datagram(10023, *got))
        sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
  });
  auto writes = [&] {
    std::lock_guard<std::mutex> hold(desk_mutex);
    return desk.color_writes();
  };
  // Polls for up to 100 * 50 ms = 5 s and then gives the condition's last answer, so a slow
  // machine costs time, not a failure.
  auto wait_for = [&](auto&& f) {
    for (int i = 0; i < 100 && !f(); ++i) std::this_thread::sleep_for(50ms);
    return f();
  };

  set_remote(Json{{"osc", true}, {"osc_addr", "127.0.0.1:" + std::to_string(port)}});
  start_strip_feedback();
  channel->low_battery = true;
  std::this_thread::sleep_for(1200ms);  // two ticks while off: the desk hears nothing
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(strips_state()["why"], "off");

  set_strips_on(true);
  // Two writes, not one: the worker publishes its state after a step, so the second write shows
  // that the first tick's state is out.
  EXPECT_TRUE(wait_for([&] { return writes().size() >= 2; }));
  // The engine is not stepped while switched off, so its first step here is the red phase.
  EXPECT_EQ(writes()[0], (std::pair<int, int>{12, 1}));
  EXPECT_EQ(strips_state()["flashing"], Json::array({12}));
  channel->low_battery = false;
  EXPECT_TRUE(wait_for([&] { return writes().back() == std::pair<int, int>{12, 7}; }));

  channel->low_battery = true;
  // Waits until the strip has left its own colour, otherwise the check after the stop could pass
  // on the earlier restore.
  EXPECT_TRUE(wait_for([&] { return writes().back().second != 7; }));
  stop_strip_feedback();  // the program ends: the strip is white again
  // The restore is on its way over UDP when the worker has stopped; the desk hears it a moment later.
  EXPECT_TRUE(wait_for([&] { return writes().back() == std::pair<int, int>{12, 7}; })) << writes().back().second;

  // The socket is closed after the join, since the thread uses it until then.
  stop = true;
  serve.join();
  close(fd);
  backends::reset_for_tests();
}

}  // namespace
}  // namespace tess::console
