/*
 * Feeds hand-written replies and one computer's addresses to the pure discovery functions and
 * compares the results, so no socket is opened. Each case is independent. Several replies are
 * deliberately foreign or cut short, because a broadcast or a sweep also reaches devices that are
 * not consoles.
 */
#include "console/discovery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "console/osc.h"

namespace tess::console {
namespace {

using namespace std::string_literals;

TEST(Discovery, X32PrefersXinfoAndListsOnce) {
  const std::vector<Datagram> replies = {
      {_osc_enc("/info", {"V2.07"s, "osc-server"s, "X32"s, "4.06"s}), "10.0.0.9", 10023},
      {_osc_enc("/xinfo", {"10.0.0.9"s, "FOH"s, "X32"s, "4.06"s}), "10.0.0.9", 10023},
      {_osc_enc("/info", {"V2.07"s, "osc-server"s, "M32"s, "4.1"s}), "10.0.0.10", 10023},
      {_osc_enc("/xinfo", {"10.0.0.11"s, ""s, "M32R"s}), "10.0.0.11", 10023},
      {"garbage", "10.0.0.12", 10023},
  };
  EXPECT_EQ(x32_entries(replies), Json::parse(R"([
    {"ip": "10.0.0.10", "name": "10.0.0.10", "model": "M32", "fw": "4.1"},
    {"ip": "10.0.0.11", "name": "10.0.0.11", "model": "M32R", "fw": ""},
    {"ip": "10.0.0.9", "name": "FOH", "model": "X32", "fw": "4.06"}])"));
}

TEST(Discovery, WingReplies) {
  // The third reply has no address field, so the sender's is used; its missing version becomes "".
  const std::vector<Datagram> replies = {
      {"WING,10.0.0.7,FOH WING,ngc-full,S123,3.0.5", "10.0.0.7", 2222},
      {"X32,whatever", "10.0.0.8", 2222},
      {" WING,,Mon,ngc-rack,S9 \n", "10.0.0.6", 2222},
  };
  EXPECT_EQ(wing_entries(replies), Json::parse(R"([
    {"ip": "10.0.0.6", "name": "Mon", "model": "ngc-rack", "fw": ""},
    {"ip": "10.0.0.7", "name": "FOH WING", "model": "ngc-full", "fw": "3.0.5"}])"));
}

TEST(Discovery, AllenHeathIdentification) {
  const std::string h = ah_sysex_header();
  EXPECT_EQ(ah_name_request().size(), 192u);
  EXPECT_EQ(ah_sq_get().size(), 144u);
  const struct {
    std::string reply;
    bool reset;
    std::optional<std::string> want;
  } cases[] = {
      {"xx" + h + "\x0B\x02\x00\x4B\x20\xF7"s, false, "Allen & Heath Avantis / dLive"},
      {"\xB0\x63\x00\xB0\x62\x00\xB0\x06\x00\xB0\x26\x00"s, false, "Allen & Heath SQ"},
      {"\xB0\x63\x00\xB1\x62\x00\xB0\x06\x00"s, false, std::nullopt},
      {"", true, "Allen & Heath desk (busy: another app is connected)"},
      {"", false, std::nullopt},
      {"HTTP/1.1 400 Bad Request\r\n\r\n", true, std::nullopt},
      {h + "\x10\x02"s, false, std::nullopt},
      {h, false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_ah_identify(c.reply, c.reset), c.want);
  // The s suffix keeps the bytes after the \0 in the string, which shows that the model ends at
  // the NUL.
  const std::vector<Datagram> sq = {
      {"SQ-5\0junk"s, "10.0.0.3", 51320}, {"sq-7", "10.0.0.4", 9}, {"XR18", "10.0.0.5", 51320}};
  EXPECT_EQ(sq_models(sq), (std::map<std::string, std::string>{{"10.0.0.3", "SQ-5"}}));
}

TEST(Discovery, YamahaDevinfo) {
  EXPECT_EQ(yamaha_devinfo("OK devinfo productname \"TF5\"\nOK devinfo devicename \"FOH TF\"\nERROR x\n"),
            (std::map<std::string, std::string>{{"productname", "TF5"}, {"devicename", "FOH TF"}}));
  EXPECT_TRUE(yamaha_devinfo("HTTP/1.1 200 OK\r\n").empty());
}

TEST(Discovery, SweepCoversTheSlash22AroundThisComputer) {
  const auto hosts = sweep_hosts({{"10.1.2.3", 16}});
  ASSERT_EQ(hosts.size(), 1u + 1022u - 1u);
  EXPECT_EQ(hosts[0], "127.0.0.1");
  EXPECT_EQ(hosts[1], "10.1.0.1");
  EXPECT_EQ(hosts.back(), "10.1.3.254");
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), "10.1.2.3"), 0);
  EXPECT_EQ(sweep_hosts({{"192.168.5.20", 24}}).size(), 1u + 254u - 1u);  // a small network as it is
  EXPECT_EQ(sweep_hosts({{"192.168.5.20", 28}}).size(), 1u + 14u - 1u);
}

}  // namespace
}  // namespace tess::console
