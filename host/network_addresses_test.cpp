// The address guesses and the operator's choice over a made-up host: its listing, its
// routes, its devices. Nothing here reads the real interfaces.
#include "host/network_addresses.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/data_folder.h"
#include "core/settings_file.h"
#include "host/net_routes.h"
#include "http/fake_request.h"
#include "http/pairing.h"
#include "tests/support/server_process.h"

namespace tess::host {
namespace {

// A host as plain data that install() turns into sources. LanAddresses fills it by position, so
// the order of the first four fields matters.
struct World {
  std::vector<ListedAddress> listing;
  std::vector<std::string> host_name;
  std::map<std::string, std::string> routes;  // destination -> source
  std::string internet;                       // source toward 8.8.8.8, empty for none
  std::vector<std::string> devices;
  std::string host_ip;
  bool devices_throw = false;
};

// Each lambda keeps its own copy of w, so the sources outlive the caller's World and share nothing
// with it.
void install(const World& w) {
  NetSources s;
  s.listing = [w] { return w.listing; };
  s.host_name_addrs = [w] { return w.host_name; };
  s.route_source = [w](const std::string& ip, int) -> std::optional<std::string> {
    // This is the destination that build() and _default_ip() ask about; w.internet answers for it
    // instead of the routes table.
    if (ip == "8.8.8.8") return w.internet.empty() ? std::nullopt : std::optional<std::string>(w.internet);
    auto it = w.routes.find(ip);
    if (it == w.routes.end()) return std::nullopt;
    return it->second;
  };
  s.device_ips = [w] {
    // Thrown from inside the source, as a failing backend would, so that call_or() has something
    // to catch.
    if (w.devices_throw) throw std::runtime_error("no backend");
    return w.devices;
  };
  s.env = [w](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "HOST_IP" && !w.host_ip.empty()) return w.host_ip;
    return std::nullopt;
  };
  set_net_sources(std::move(s));
}

// The default interface names show up in the expected adapter names, such as "Ethernet (eth0)".
ListedAddress wired(std::string ip, std::string name = "eth0") {
  return {ip, 24, "wired", name};
}
ListedAddress wifi(std::string ip, std::string name = "wlan0") {
  return {ip, 24, "wifi", name};
}
// The kind "virtual" ranks last in net_adapters() and makes build() drop the address if it is
// link-local.
ListedAddress virt(std::string ip, std::string name = "tailscale0") {
  return {ip, 24, "virtual", name};
}

// Gives each test its own data folder and cleared state. The second reset keeps made-up sources
// from reaching tests that run later in the same process.
class NetAddresses : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_data_dir(dir_.path);
    reset_net_for_tests();
  }
  void TearDown() override { reset_net_for_tests(); }
  tess::testing::TempDir dir_;
};

// The two-network show host: gear wired on 10.10.11.9, venue Wi-Fi with the internet.
World two_networks() {
  // Wi-Fi is listed first and also holds the internet route, so only the votes of the two devices
  // can lead to 10.10.11.9.
  World w;
  w.listing = {wifi("192.168.0.9"), wired("10.10.11.9")};
  w.internet = "192.168.0.9";
  w.devices = {"10.10.11.20", "10.10.11.21"};
  w.routes = {{"10.10.11.20", "10.10.11.9"}, {"10.10.11.21", "10.10.11.9"}};
  return w;
}

TEST_F(NetAddresses, ChoiceNeededUntilTheGearNetworkIsSaved) {
  install(two_networks());
  EXPECT_TRUE(net_needs_choice());
  EXPECT_EQ(qr_ip(), "10.10.11.9");

  save_phone_net("192.168.0.9", "");
  EXPECT_FALSE(net_needs_choice());
  // With no phone address saved, the gear address serves the phone too.
  EXPECT_EQ(qr_ip(), "192.168.0.9");

  save_phone_net("10.10.11.9", "192.168.0.9");
  // Now both are saved and present, and the phone address goes first.
  EXPECT_EQ(qr_ip(), "192.168.0.9");

  // A saved address the host no longer has is ignored, never cleared.
  save_phone_net("10.99.0.1", "10.99.0.2");
  EXPECT_TRUE(net_needs_choice());
  EXPECT_EQ(qr_ip(), "10.10.11.9");
  // Read back from the file: save_phone_net() stores what it is given, and only store_net_choice()
  // filters by the host's addresses.
  load_phone_net();
  EXPECT_EQ(phone_net().device_ip, "10.99.0.1");
}

TEST_F(NetAddresses, OneAddressNeedsNoChoice) {
  World w;
  w.listing = {wired("10.10.11.9")};
  install(w);
  EXPECT_FALSE(net_needs_choice());
}

TEST_F(NetAddresses, GearDefault) {
  struct Case {
    const char* name;
    std::vector<ListedAddress> listing;
    std::string internet;
    std::vector<std::string> devices;
    std::string host_ip;
    std::string want;
  } cases[] = {
      {"wired link-local beats Wi-Fi",
       {wifi("192.168.0.5"), wired("169.254.9.1")},
       "192.168.0.5",
       {},
       "",
       "169.254.9.1"},
      {"only Wi-Fi: the internet route", {wifi("192.168.0.5")}, "192.168.0.5", {}, "", "192.168.0.5"},
      {"no route: the first address", {wifi("192.168.0.5"), virt("100.64.0.7")}, "", {}, "", "192.168.0.5"},
      {"devices outvote the wired adapter",
       {wired("169.254.9.1"), wifi("10.10.11.9")},
       "",
       {"10.10.11.20"},
       "",
       "10.10.11.9"},
      {"HOST_IP wins", {wired("169.254.9.1")}, "", {}, "10.1.1.1", "10.1.1.1"},
  };
  for (const Case& c : cases) {
    World w;
    w.listing = c.listing;
    w.internet = c.internet;
    w.devices = c.devices;
    w.host_ip = c.host_ip;
    w.routes = {{"10.10.11.20", "10.10.11.9"}};
    install(w);
    EXPECT_EQ(gear_ip_default(net_adapters(), c.devices), c.want) << c.name;
  }
}

TEST_F(NetAddresses, VotesGoToTheMostUsedSourceAndTiesToTheFirst) {
  World w;
  w.listing = {wired("10.0.0.2"), wired("10.0.1.2", "eth1")};
  w.routes = {{"10.0.0.50", "10.0.0.2"},
              {"10.0.1.50", "10.0.1.2"},
              {"10.0.1.51", "10.0.1.2"},
              {"10.9.9.9", "10.77.0.1"}};  // a source that is no LAN address gets no vote
  install(w);
  EXPECT_EQ(preferred_ip({"10.0.0.50", "10.0.1.50", "10.0.1.51"}), "10.0.1.2");
  // A tie of one each goes to the first vote. The next line swaps the devices and with them the
  // winner, so the result does not come from the listing order.
  EXPECT_EQ(preferred_ip({"10.0.1.50", "10.0.0.50"}), "10.0.1.2");
  EXPECT_EQ(preferred_ip({"10.0.0.50", "10.0.1.50"}), "10.0.0.2");
  EXPECT_EQ(preferred_ip({"10.9.9.9"}), "10.0.0.2");
}

// Covers the filters and fallbacks of build(): link-local by kind, loopback, duplicates, the
// host-name lookup and the final 127.0.0.1.
TEST_F(NetAddresses, LanAddresses) {
  struct Case {
    const char* name;
    World w;
    std::vector<std::string> want;
  } cases[] = {
      {"internet route first",
       {{wired("169.254.9.1"), wifi("192.168.0.5")}, {}, {}, "192.168.0.5"},
       {"192.168.0.5", "169.254.9.1"}},
      {"virtual link-local skipped",
       {{virt("169.254.3.3", "bnep0"), wifi("192.168.0.5")}, {}, {}, ""},
       {"192.168.0.5"}},
      {"only a virtual link-local: the route alone",
       {{virt("169.254.3.3", "bnep0")}, {}, {}, "192.168.7.7"},
       {"192.168.7.7"}},
      {"only a virtual link-local, no route", {{virt("169.254.3.3", "bnep0")}, {}, {}, ""}, {"127.0.0.1"}},
      {"kinds unknown: every link-local skipped",
       {{{"169.254.3.3", 16, "", "x"}, {"10.2.2.2", 8, "", "y"}}, {}, {}, ""},
       {"10.2.2.2"}},
      {"loopback and duplicates",
       {{wired("127.0.0.1", "lo"), wired("10.2.2.2"), wired("10.2.2.2", "eth1")}, {}, {}, ""},
       {"10.2.2.2"}},
      {"host name when the listing is empty", {{}, {"127.0.1.1", "169.254.1.1", "10.3.3.3"}, {}, ""}, {"10.3.3.3"}},
      {"no network at all", {}, {"127.0.0.1"}},
  };
  for (const Case& c : cases) {
    // Installing also drops the cache; otherwise the list of the previous case would still be
    // fresh.
    install(c.w);
    EXPECT_EQ(lan_ips(), c.want) << c.name;
  }
}

TEST_F(NetAddresses, AdaptersRankedAndNamed) {
  World w;
  w.listing = {virt("100.64.0.7"),
               wifi("192.168.0.5"),
               {"10.4.4.4", 16, "", "en7 USB LAN"},
               wired("169.254.9.1"),
               {"10.5.5.5", 24, "", "Wireless Network Connection"},
               {"10.6.6.6", 24, "", "Radio"}};
  w.internet = "192.168.0.5";
  install(w);
  const std::vector<NetAdapter> want = {
      {"Network (en7 USB LAN)", "10.4.4.4", true},
      {"Ethernet (eth0)", "169.254.9.1", true},
      {"Network (Radio)", "10.6.6.6", false},
      {"Wi-Fi (wlan0)", "192.168.0.5", false},
      {"Network (Wireless Network Connection)", "10.5.5.5", false},
      {"Network (tailscale0)", "100.64.0.7", false},
  };
  EXPECT_EQ(net_adapters(), want);
  EXPECT_EQ(lan_prefixes().at("10.4.4.4"), 16);
  EXPECT_EQ(lan_prefixes().at("192.168.0.5"), 24);
}

TEST_F(NetAddresses, MacHardwarePortsNameTheAdapters) {
  const std::string ports =
      "\nHardware Port: Wi-Fi\nDevice: en0\nEthernet Address: a4:83:e7:00:00:01\n\n"
      "Hardware Port: USB 10/100/1000 LAN\r\nDevice: en5\r\nEthernet Address: 00:e0:4c:00:00:02\r\n\n"
      "Hardware Port: Thunderbolt Bridge\nDevice: bridge0\n\nVLAN Configurations\n===================\n"
      "Hardware Port: Broken\nDevice:\n";
  // The en5 lines end in CRLF, and the last port has an empty device, which must leave no entry.
  const auto names = _hardware_port_names(ports);
  EXPECT_EQ(names, (std::map<std::string, std::string>{
                       {"en0", "Wi-Fi"}, {"en5", "USB 10/100/1000 LAN"}, {"bridge0", "Thunderbolt Bridge"}}));
  World w;
  w.listing = {{"192.168.0.5", 24, "wifi", "en0", names.at("en0")},
               {"10.0.0.5", 24, "", "en5", names.at("en5")},
               {"10.9.0.5", 24, "", "en9", ""}};
  install(w);
  // The label is shown alone, without the interface name. For en5, whose kind is unknown, it also
  // decides the rank: "USB" makes it 0, ahead of en9 with 1 and Wi-Fi with 2.
  EXPECT_EQ(net_adapters(), (std::vector<NetAdapter>{{"USB 10/100/1000 LAN", "10.0.0.5", true},
                                                     {"Network (en9)", "10.9.0.5", false},
                                                     {"Wi-Fi", "192.168.0.5", false}}));
}

// "80211" matches because the dot is optional. "VLAN" stays at 1 because no word starts at its
// "LAN".
TEST_F(NetAddresses, NameRanks) {
  const std::pair<const char*, int> cases[] = {
      {"Wi-Fi", 2},   {"WiFi 2", 2},   {"wlan0", 2},       {"802.11n", 2},    {"80211", 2},
      {"AirPort", 2}, {"Ethernet", 0}, {"Thunderbolt", 0}, {"USB 10/100", 0}, {"Dock", 0},
      {"LAN 2", 0},   {"VLAN", 1},     {"Radio", 1},
  };
  for (const auto& [name, rank] : cases) EXPECT_EQ(_name_rank(name), rank) << name;
}

TEST_F(NetAddresses, FortyAdaptersAndALongName) {
  World w;
  for (int i = 0; i < 40; ++i)
    w.listing.push_back(wired("10.20." + std::to_string(i) + ".1", "eth" + std::to_string(i)));
  std::string name;
  while (name.size() < 300) name += "Caf\u00e9-\u7f51\u7edc-";  // 300+ bytes of UTF-8
  // No kind and no telling word in the name gives rank 1, so it comes after the forty wired
  // adapters.
  w.listing.push_back({"10.30.0.1", 24, "", name});
  install(w);
  const auto adapters = net_adapters();
  ASSERT_EQ(adapters.size(), 41u);
  EXPECT_EQ(adapters.back().name, "Network (" + name + ")");
  const Json net = net_object();
  // Goes through JSON text and back, to show that the long UTF-8 name is neither cut nor damaged.
  const Json back = Json::parse(to_json_text(net));
  EXPECT_EQ(back["adapters"].size(), 41u);
  EXPECT_EQ(back["adapters"][40]["name"], "Network (" + name + ")");
  EXPECT_TRUE(back["needs_choice"].get<bool>());
}

// Request threads read while the sources change under them: each gets a whole list of one
// world or the other, never a mix.
TEST_F(NetAddresses, ReadersSeeWholeLists) {
  World a, b;
  a.listing = {wired("10.1.0.1"), wifi("10.1.0.2")};
  b.listing = {wired("10.2.0.1"), wifi("10.2.0.2"), virt("10.2.0.3")};
  const std::vector<std::string> want_a = {"10.1.0.1", "10.1.0.2"}, want_b = {"10.2.0.1", "10.2.0.2", "10.2.0.3"};
  // Installed before the readers start, so none of them can meet the default sources.
  install(a);
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        const auto ips = lan_ips();
        if (ips != want_a && ips != want_b) ++torn;
        // Both worlds have at least two adapters, so fewer means a broken list.
        if (net_adapters().size() < 2) ++torn;
      }
    });
  // Each install drops the cache, so readers keep running into the first-build path while the
  // sources change.
  for (int i = 0; i < 100; ++i) install(i % 2 ? a : b);
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(NetAddresses, DevicesThatFailCountAsNone) {
  World w = two_networks();
  w.devices_throw = true;
  install(w);
  EXPECT_TRUE(known_device_ips().empty());
  // Without devices there are no votes, and the guess falls to the internet route instead of
  // 10.10.11.9.
  EXPECT_EQ(qr_ip(), "192.168.0.9");
}

// The file is written directly here because save_phone_net() would trim the values before storing
// them.
TEST_F(NetAddresses, PhoneNetFileTrimmedAndBadFileEmpty) {
  settings::save("phone_net.json", Json{{"device_ip", "  10.10.11.9 "}, {"ip", "\t192.168.0.9\n"}});
  load_phone_net();
  EXPECT_EQ(phone_net().device_ip, "10.10.11.9");
  EXPECT_EQ(phone_net().ip, "192.168.0.9");
  for (const char* bad : {"[1, 2]", "{\"device_ip\": 7}", "not json"}) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // load.
    std::ofstream(core::data_path("phone_net.json")) << bad;
    load_phone_net();
    EXPECT_EQ(phone_net().device_ip, "") << bad;
    EXPECT_EQ(phone_net().ip, "") << bad;
  }
}

// In the query "+" means a space, so the first case also tests trimming. "same", a repeat of the
// gear address and foreign addresses all end as empty strings.
TEST_F(NetAddresses, SetupRoute) {
  install(two_networks());
  http::RouteTable routes;
  register_net_routes(routes);
  struct Case {
    const char* query;
    const char* device;
    const char* phone;
  } cases[] = {
      {"device=+10.10.11.9+&phone=192.168.0.9", "10.10.11.9", "192.168.0.9"},
      {"device=10.10.11.9&phone=same", "10.10.11.9", ""},
      {"device=10.10.11.9&phone=10.10.11.9", "10.10.11.9", ""},
      {"device=10.1.2.3&phone=10.9.9.9", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    http::FakeRequest r("POST", std::string("/net/setup?") + c.query);
    (*routes.find_post("/net/setup"))(r);
    const Json j = r.json();
    EXPECT_EQ(j["ok"], 1) << c.query;
    EXPECT_EQ(j["device_ip"], c.device) << c.query;
    EXPECT_EQ(j["phone_ip"], c.phone) << c.query;
    EXPECT_EQ(j["qr_ip"], qr_ip()) << c.query;
    const auto file = settings::load("phone_net.json");
    ASSERT_TRUE(file) << c.query;
    // The file must hold the same cleaned values as the reply, empty strings included.
    EXPECT_EQ(*file, (Json{{"device_ip", c.device}, {"ip", c.phone}})) << c.query;
  }
}

TEST_F(NetAddresses, PhoneLinkCarriesTheTokenOnlyForOurAddresses) {
  install(two_networks());
  const std::string port = std::to_string(PORT);
  EXPECT_EQ(phone_link("192.168.0.9"), "http://192.168.0.9:" + port + "/?k=" + http::remote_token());
  // An empty wish means qr_ip(), here the gear address chosen by the device votes.
  EXPECT_EQ(phone_link(""), "http://10.10.11.9:" + port + "/?k=" + http::remote_token());
  EXPECT_EQ(phone_link("10.66.0.1"), "http://10.10.11.9:" + port + "/");
  EXPECT_EQ(host_url(), "http://10.10.11.9:" + port + "/");
}

}  // namespace
}  // namespace tess::host
