// The phone address and the gear-network guess on a host with real adapters: a wired
// link-local show network, venue Wi-Fi with the default route, a VPN and a Bluetooth
// network, all veth pairs inside the test's own network namespace. The adapter kinds come
// from a made-up /sys/class/net, since veth ends have no hardware behind them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/host_wiring.h"
#include "core/data_folder.h"
#include "host/network_addresses.h"
#include "http/pairing.h"
#include "tests/net/show_net.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace tess::testing::net {

extern std::string SKIP_REASON;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string ip_tool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (fs::exists(p)) return p;
  return "ip";
}

class PhoneNetBed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_private_network()) GTEST_SKIP() << "show-network tests skipped: " << SKIP_REASON;
    core::set_data_dir(dir_.path);
    http::load_remote_token();
    host::reset_net_for_tests();
  }
  void TearDown() override {
    for (const std::string& name : made_) run({ip_tool(), "link", "del", name});
    host::reset_net_for_tests();
  }

  // A veth pair whose far end stays in this namespace, up, with one address. kind "wired"
  // and "wifi" get the system entries a real adapter of that kind has.
  void adapter(const std::string& name, const std::string& cidr, const std::string& kind) {
    ASSERT_TRUE(in_private_network());
    const std::string peer = "p" + name.substr(0, 14);
    must({ip_tool(), "link", "add", name, "type", "veth", "peer", "name", peer});
    made_.push_back(name);
    must({ip_tool(), "addr", "add", cidr, "dev", name});
    must({ip_tool(), "link", "set", peer, "up"});
    must({ip_tool(), "link", "set", name, "up"});
    const fs::path sys = dir_.path / "sys" / name;
    fs::create_directories(sys);
    if (kind == "wired" || kind == "wifi") std::ofstream(sys / "device") << "";
    if (kind == "wifi") fs::create_directories(sys / "wireless");
  }

  // The real enumeration over this namespace, with the devices given.
  void use(std::vector<std::string> devices) {
    host::NetSources s = app::gear_net_sources(dir_.path / "sys");
    s.device_ips = [devices] { return devices; };
    host::set_net_sources(std::move(s));
  }

  void show_network() {
    adapter("eth0", "169.254.9.1/16", "wired");
    adapter("wlan0", "192.168.50.5/24", "wifi");
    adapter("tailscale0", "100.64.0.7/24", "other");
    adapter("bnep0", "169.254.77.1/16", "other");
    must({ip_tool(), "route", "add", "default", "via", "192.168.50.1", "dev", "wlan0"});
  }

  TempDir dir_;
  std::vector<std::string> made_;
};

TEST_F(PhoneNetBed, ShowHostGuesses) {
  show_network();
  use({});
  EXPECT_EQ(host::lan_ips(), (std::vector<std::string>{"192.168.50.5", "169.254.9.1", "100.64.0.7"}));
  EXPECT_EQ(host::lan_prefixes(),
            (std::map<std::string, int>{{"100.64.0.7", 24}, {"169.254.9.1", 16}, {"192.168.50.5", 24}}));
  const std::vector<host::NetAdapter> want = {{"Ethernet (eth0)", "169.254.9.1", true},
                                              {"Wi-Fi (wlan0)", "192.168.50.5", false},
                                              {"Network (tailscale0)", "100.64.0.7", false}};
  EXPECT_EQ(host::net_adapters(), want);
  EXPECT_EQ(host::_default_ip(), "192.168.50.5");
  EXPECT_EQ(host::_src_ip_for("169.254.9.50"), "169.254.9.1");
  EXPECT_EQ(host::gear_ip_default(host::net_adapters(), {}), "169.254.9.1");
  EXPECT_TRUE(host::net_needs_choice());
  // No devices: the phones are told the internet-route address.
  EXPECT_EQ(host::qr_ip(), "192.168.50.5");

  // Receivers on the link-local wire pull the guess there.
  use({"169.254.9.50", "169.254.9.51", "192.168.50.77"});
  EXPECT_EQ(host::preferred_ip(host::known_device_ips()), "169.254.9.1");
  EXPECT_EQ(host::qr_ip(), "169.254.9.1");

  // The operator names the gear network and a separate phone network.
  const host::PhoneNet stored = host::store_net_choice("169.254.9.1", "192.168.50.5");
  EXPECT_EQ(stored.device_ip, "169.254.9.1");
  EXPECT_EQ(stored.ip, "192.168.50.5");
  EXPECT_FALSE(host::net_needs_choice());
  EXPECT_EQ(host::qr_ip(), "192.168.50.5");
}

TEST_F(PhoneNetBed, SavedAdapterThatIsGoneIsGuessedAgain) {
  show_network();
  use({});
  host::save_phone_net("169.254.9.1", "");
  EXPECT_FALSE(host::net_needs_choice());
  EXPECT_EQ(host::qr_ip(), "169.254.9.1");
  run({ip_tool(), "link", "del", "eth0"});
  made_.erase(made_.begin());
  use({});  // a fresh listing, as after the 10 s cache
  EXPECT_EQ(host::lan_ips(), (std::vector<std::string>{"192.168.50.5", "100.64.0.7"}));
  EXPECT_TRUE(host::net_needs_choice());
  EXPECT_EQ(host::qr_ip(), "192.168.50.5");
  const Json net = host::net_object();
  EXPECT_EQ(net["device_ip"], "");
  EXPECT_EQ(net["gear_ip"], "192.168.50.5");
  // The file keeps the choice: the adapter may come back.
  host::load_phone_net();
  EXPECT_EQ(host::phone_net().device_ip, "169.254.9.1");
}

TEST_F(PhoneNetBed, NoNetworkAtAll) {
  use({"10.10.19.78"});
  EXPECT_EQ(host::lan_ips(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(host::net_adapters().empty());
  EXPECT_FALSE(host::net_needs_choice());
  EXPECT_EQ(host::_default_ip(), std::nullopt);
  EXPECT_EQ(host::qr_ip(), "127.0.0.1");
}

TEST_F(PhoneNetBed, FortyAdapters) {
  for (int i = 0; i < 40; ++i) adapter("ga" + std::to_string(i), "10.40." + std::to_string(i) + ".1/24", "wired");
  use({"10.40.33.9"});
  const auto adapters = host::net_adapters();
  ASSERT_EQ(adapters.size(), 40u);
  EXPECT_EQ(adapters[0], (host::NetAdapter{"Ethernet (ga0)", "10.40.0.1", true}));
  EXPECT_EQ(host::qr_ip(), "10.40.33.1");
  EXPECT_TRUE(host::net_needs_choice());
}

// The running program: its QR image read back is the phone link, and that link, opened by a
// phone (simulated from 127.0.0.2), is paired.
TEST_F(PhoneNetBed, QrLinkPairsAPhone) {
  show_network();
  ServerProcess tess(ServerProcess::Options{.demo = true});
  const std::string port = std::to_string(tess.port());
  const std::string token = pairing_token(tess.data_dir());
  ASSERT_FALSE(token.empty()) << tess.output();
  auto read_qr = [&](const std::string& target) {
    const Response r = fetch(tess.port(), "GET", target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "image/png");
    const fs::path png = dir_.path / "qr.png";
    std::ofstream(png, std::ios::binary) << r.body;
    std::string text;
    EXPECT_EQ(run({"/usr/bin/zbarimg", "--raw", "-q", png.string()}, &text), 0) << text;
    // zbarimg may print a D-Bus complaint before the code; the code is the last line.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  };
  const std::string link = read_qr("/qr");
  EXPECT_EQ(link, "http://192.168.50.5:" + port + "/?k=" + token);
  EXPECT_EQ(read_qr("/qr?ip=100.64.0.7"), "http://100.64.0.7:" + port + "/?k=" + token);
  EXPECT_EQ(read_qr("/qr?ip=10.66.0.1"), "http://192.168.50.5:" + port + "/");

  // The phone opens the link: the page, then paired routes with the link's k.
  const std::string host_header = "192.168.50.5:" + port;
  const std::string query = link.substr(link.find('?'));
  EXPECT_EQ(fetch(tess.port(), "GET", "/" + query, "", {{"Host", host_header}}, "127.0.0.2").status, 200);
  const Response net = fetch(tess.port(), "GET", "/net" + query, "", {{"Host", host_header}}, "127.0.0.2");
  ASSERT_EQ(net.status, 200);
  const Json j = Json::parse(net.body);
  // The program reads the kinds from the machine's own system tables, which do not describe
  // this namespace's adapters, so only the route-given order is checked here.
  EXPECT_EQ(j["ips"][0], "192.168.50.5");
  EXPECT_EQ(j["token"], token);
  EXPECT_TRUE(j["needs_choice"].get<bool>());
  EXPECT_EQ(fetch(tess.port(), "GET", "/net", "", {{"Host", host_header}}, "127.0.0.2").status, 403);
  // Only the host stores the choice.
  EXPECT_EQ(
      fetch(tess.port(), "POST", "/net/setup" + query + "&device=100.64.0.7", "", {{"Host", host_header}}, "127.0.0.2")
          .status,
      403);
  const Response setup = fetch(tess.port(), "POST", "/net/setup?device=100.64.0.7&phone=same");
  ASSERT_EQ(setup.status, 200);
  EXPECT_EQ(Json::parse(setup.body),
            (Json{{"ok", 1}, {"device_ip", "100.64.0.7"}, {"phone_ip", ""}, {"qr_ip", "100.64.0.7"}}));
  EXPECT_EQ(read_qr("/qr"), "http://100.64.0.7:" + port + "/?k=" + token);
}

}  // namespace
}  // namespace tess::testing::net
