/*
 * Checks the discovery code from its pure parts up to whole scans. The first tests feed literal
 * text, addresses and datagrams to the parsers and planners and compare the results. The ScanWorld
 * tests then drive a ShureClient over a temporary data folder, with fake adapters and a fake
 * address check, and look at the status table, the cache file and the missing-unit flag. In most
 * of them the client neither polls nor connects, and a scan runs only when a test calls
 * scan_subnet; the stop test starts real polling threads instead. Files, answers and options have
 * to be in place before the step that reads them.
 */
#include "backends/shure/shure_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "backends/shure/shure_client.h"
#include "core/data_folder.h"
#include "tests/support/threads.h"

namespace tess::backends::shure {
namespace {

// Takes its argument by value, so the caller's list keeps its order. Comparisons through it check
// the content of a list and leave its order open.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(ShureRanges, Grammar) {
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{"192.168.1.10-12"}, {"192.168.1.10", "192.168.1.11", "192.168.1.12"}},
      {{"192.168.1.12-10"}, {"192.168.1.10", "192.168.1.11", "192.168.1.12"}},
      {{"10.0.1-2.5-6"}, {"10.0.1.5", "10.0.1.6", "10.0.2.5", "10.0.2.6"}},
      {{"10.0.0.5/30"}, {"10.0.0.5", "10.0.0.6"}},
      {{"10.0.0.5/32"}, {"10.0.0.5"}},
      {{"10.0.0.4/31"}, {"10.0.0.4", "10.0.0.5"}},
      {{" 10.0.0.7 ", "", "10.0.0.7"}, {"10.0.0.7"}},
      {{"10.0.0.250-999"}, {"10.0.0.250", "10.0.0.251", "10.0.0.252", "10.0.0.253", "10.0.0.254", "10.0.0.255"}},
      {{"10.0.0.0/8"}, {"10.0.0.0/8"}},  // refused as too large, taken as itself
      {{"10.0.0.x/24"}, {"10.0.0.x/24"}},
      {{"stage-rack"}, {"stage-rack"}},
  };
  // Both sides are sorted because the order of the expansion is not part of what is checked here.
  // The first entry labels a failure, so each case needs at least one.
  for (const auto& c : cases) EXPECT_EQ(sorted(parse_ip_ranges(c.in)), sorted(c.want)) << c.in.front();
  // 256 addresses less the network and the broadcast address.
  EXPECT_EQ(parse_ip_ranges({"10.0.0.0/24"}).size(), 254u);
}

TEST(ShureRanges, AllowedPrefixes) {
  for (const char* ip : {"10.1.2.3", "172.16.0.1", "172.31.255.1", "192.168.0.1", "169.254.9.9"})
    EXPECT_TRUE(allowed(ip)) << ip;
  for (const char* ip : {"172.15.0.1", "172.32.0.1", "8.8.8.8", "100.64.0.2", "127.0.0.1", "1.10.0.1"})
    EXPECT_FALSE(allowed(ip)) << ip;
  // 19 is 16 entries for 172.16 to 172.31 plus one each for 10, 192.168 and 169.254.
  EXPECT_EQ(ALLOWED_PREFIXES.size(), 19u);
}

// Each adapter block carries one edge case. The "(Preferred)" suffix is cut from the address, and
// an autoconfigured address counts like a normal one. The Bluetooth adapter has no mask line and
// gets 24 bits. Spare has a mask but no address, so it yields no adapter at all.
TEST(ShureAdapters, Ipconfig) {
  const std::string text =
      "Windows IP Configuration\r\n\r\n"
      "Ethernet adapter vEthernet (WSL):\r\n\r\n"
      "   IPv4 Address. . . . . . . . . . . : 172.20.160.1\r\n"
      "   Subnet Mask . . . . . . . . . . . : 255.255.240.0\r\n\r\n"
      "Wireless LAN adapter Wi-Fi:\r\n\r\n"
      "   IPv4 Address. . . . . . . . . . . : 192.168.1.23(Preferred)\r\n"
      "   Subnet Mask . . . . . . . . . . . : 255.255.255.0\r\n\r\n"
      "Ethernet adapter Office Dock:\r\n\r\n"
      "   Autoconfiguration IPv4 Address. . : 169.254.130.151(Preferred)\r\n"
      "   Subnet Mask . . . . . . . . . . . : 255.255.0.0\r\n\r\n"
      "Ethernet adapter Bluetooth Network Connection:\r\n\r\n"
      "   IPv4 Address. . . . . . . . . . . : 10.5.5.5\r\n\r\n"
      "Ethernet adapter Spare:\r\n\r\n"
      "   Subnet Mask . . . . . . . . . . . : 255.0.0.0\r\n";
  const std::vector<Adapter> want = {{"172.20.160.1", 20, "virtual", "vEthernet (WSL)"},
                                     {"192.168.1.23", 24, "wifi", "Wi-Fi"},
                                     {"169.254.130.151", 16, "wired", "Office Dock"},
                                     {"10.5.5.5", 24, "virtual", "Bluetooth Network Connection"}};
  EXPECT_EQ(_parse_ipconfig(text), want);
  // Parsing keeps the order of the text; ordering then puts the wired adapter ahead of Wi-Fi and
  // moves the virtual ones behind both, even though a virtual one came first.
  const auto ordered = _order_adapters(_parse_ipconfig(text));
  EXPECT_EQ(ordered.front().name, "Office Dock");
  EXPECT_EQ(ordered[1].name, "Wi-Fi");
}

// ifconfig text does not say which device is Wi-Fi, so the set read from the hardware ports has to
// be passed in: en0 becomes wifi through it, while en7 stays wired. The loopback device is
// dropped, and utun3 is virtual by its name.
TEST(ShureAdapters, IfconfigAndHardwarePorts) {
  const std::string ports =
      "Hardware Port: Ethernet\nDevice: en7\nEthernet Address: x\n\nHardware Port: Wi-Fi\nDevice: en0\n";
  const auto wifi = _parse_hardware_ports(ports);
  EXPECT_EQ(wifi, (std::set<std::string>{"en0"}));
  const std::string text =
      "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
      "\tinet 127.0.0.1 netmask 0xff000000\n"
      "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
      "\tinet 192.168.1.5 netmask 0xffffff00 broadcast 192.168.1.255\n"
      "en7: flags=8863<UP,BROADCAST> mtu 1500\n"
      "\tinet 169.254.20.3 netmask 0xffff0000 broadcast 169.254.255.255\n"
      "utun3: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n"
      "\tinet 100.64.0.2 netmask 0xffffffff\n";
  const std::vector<Adapter> want = {
      {"192.168.1.5", 24, "wifi", "en0"}, {"169.254.20.3", 16, "wired", "en7"}, {"100.64.0.2", 32, "virtual", "utun3"}};
  EXPECT_EQ(_parse_ifconfig(text, wifi), want);
}

TEST(ShureAdapters, MaskBitsAndVirtualNames) {
  struct Case {
    const char* mask;
    int bits;
  } cases[] = {{"255.255.255.0", 24}, {"255.255.240.0", 20}, {"0xffff0000", 16},
               {"ffffffff", 32},      {"junk", 24},          {"", 24}};
  for (const auto& c : cases) EXPECT_EQ(_mask_bits(c.mask), c.bits) << c.mask;
  for (const char* n : {"vEthernet (Default Switch)", "utun3", "bridge100", "ap1", "docker0", "Tailscale", "my vpn"})
    EXPECT_TRUE(_virtual_nic(n)) << n;
  // Near misses: "mybridge" and "apple" contain the text of virtual names such as bridge100 and
  // ap1, but must not be taken for them.
  for (const char* n : {"en0", "eth0", "Ethernet 2", "mybridge", "apple"}) EXPECT_FALSE(_virtual_nic(n)) << n;
}

// Builds a network environment from fixed tables, so results do not depend on the machine running
// the tests. The lambdas hold copies, which lets the result outlive the arguments. A destination
// not in routes has no source address, and every environment variable reads as unset.
NetEnv fake_env(std::vector<Adapter> ifaces, std::vector<std::string> names = {},
                std::map<std::string, std::string> routes = {}) {
  NetEnv env;
  env.local_ifaces = [ifaces] { return ifaces; };
  env.host_name_addrs = [names] { return names; };
  env.route_source = [routes](const std::string& ip, int) -> std::optional<std::string> {
    auto it = routes.find(ip);
    if (it == routes.end()) return std::nullopt;
    return it->second;
  };
  env.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  return env;
}

TEST(ShureSubnets, LocalNetworksInOrderWithoutLinkLocalOrPublic) {
  // The only adapter is outside the allowed ranges, so no local network is found and the two
  // fallback networks are returned.
  EXPECT_EQ(_detect_local_subnets(fake_env({{"100.64.0.2", 32, "virtual", "utun3"}})),
            (std::vector<std::string>{"10.10.16", "192.168.40"}));
  const NetEnv env =
      fake_env({{"10.0.1.5", 24, "wired", "eth0"}, {"169.254.3.3", 16, "wired", "eth1"}},
               {"127.0.1.1", "192.168.5.2", "10.0.1.5"}, {{"192.168.0.10", "172.20.0.4"}, {"8.8.8.8", "8.8.4.1"}});
  EXPECT_EQ(_detect_local_subnets(env), (std::vector<std::string>{"10.0.1", "192.168.5", "172.20.0"}));
}

TEST(ShureSubnets, SweepPlanAddsTheNetworksOfKnownUnits) {
  EXPECT_EQ(_sweep_subnets({"10.0.1"}, {"10.0.0.20", "10.0.1.7", "8.8.8.8", "10.0.0.21"}),
            (std::vector<std::string>{"10.0.1", "10.0.0"}));
  const auto addrs = sweep_addresses({"10.0.1", "10.0.0"});
  // Two networks of 254 addresses each, so index 253 is the last address of the first network and
  // 254 starts the second.
  ASSERT_EQ(addrs.size(), 508u);
  EXPECT_EQ(addrs.front(), "10.0.1.1");
  EXPECT_EQ(addrs[253], "10.0.1.254");
  EXPECT_EQ(addrs[254], "10.0.0.1");
}

// Compares the request byte for byte. Its length field 0x2e is 46: a 14-byte header, "en", two
// 2-byte lengths, 13 for "service:shure", 2 + 7 for "DEFAULT" and two empty fields of 2 each. The
// string constructors are given explicit sizes because a plain literal would end at its first zero
// byte.
TEST(ShureSlp, ProbeBytes) {
  const std::string shure = slp_request("service:shure");
  const std::string want_shure = std::string("\x02\x01\x00\x00\x2e\x20\x00\x00\x00\x00\x00\x01\x00\x02", 14) + "en" +
                                 std::string("\x00\x00\x00\x0d", 4) + "service:shure" + std::string("\x00\x07", 2) +
                                 "DEFAULT" + std::string("\x00\x00\x00\x00", 4);
  EXPECT_EQ(shure, want_shure);
  EXPECT_EQ(shure.size(), 46u);
  const std::string da = slp_request("service:directory-agent");
  EXPECT_EQ(da.size(), 56u);
  // Byte 4 is the low byte of the three-byte length. The type name is 10 characters longer than
  // "service:shure", hence 56 instead of 46.
  EXPECT_EQ(static_cast<unsigned char>(da[4]), 56);
  // The type's length follows the header, the language and the empty responder list, 14 + 2 + 2
  // bytes in; 0x17 is 23, the size of the name after it.
  EXPECT_EQ(da.substr(18, 2), std::string("\x00\x17", 2));
  EXPECT_EQ(da.substr(20, 23), "service:directory-agent");
}

// Puts the attributes straight behind an Attribute Reply header whose length field is zero, with
// no error code or list length between them. Datagrams built this way are only understood by
// searching their text, not by following the fields.
std::string slp_reply(const std::string& attrs) {
  std::string d("\x02\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x02", 14);
  return d + "en" + attrs;
}

TEST(ShureSlp, DatagramsBySizeAndContent) {
  using K = SlpAnswer::Kind;
  const std::set<std::string> local = {"10.0.0.1"};
  struct Case {
    const char* what;
    std::string data;
    std::string sender;
    K kind;
    std::string ip, model, device_id, cid;
  } cases[] = {
      {"empty", "", "10.0.0.5", K::ignore},
      {"seven bytes", std::string(7, '\x02'), "10.0.0.5", K::ignore},
      {"eight bytes name the unit", std::string("\x0a\x00\x00\x05\x00\x00\x00\x00", 8), "10.0.0.77", K::accept,
       "10.0.0.5", "Shure Device", "Shure Device", ""},
      {"nine bytes", std::string("\x02\x00\x00\x05\x00\x00\x00\x00\x00", 9), "10.0.0.5", K::ignore},
      {"not version 2", std::string(40, '\x01'), "10.0.0.5", K::ignore},
      {"from ourselves", std::string("\x0a\x00\x00\x05\x00\x00\x00\x00", 8), "10.0.0.1", K::ignore},
      {"from loopback", slp_reply("(acn-fctn=ULXD4D_RX)"), "127.0.0.1", K::ignore},
      {"nothing of ours", slp_reply("(printer=yes)"), "10.0.0.6", K::ignore},
      {"receiver", slp_reply("(acn-fctn=ULXD4D_RX),(acn-uacn=Rack A),(acn-cid=1234abcd-0000-1111-2222-33334444aaaa)"),
       "10.0.0.6", K::accept, "10.0.0.6", "ULXD4D", "Rack A", "1234ABCD-0000-1111-2222-33334444AAAA"},
      {"in-ear", slp_reply("(acn-fctn=PSM1000_TX)"), "10.0.0.7", K::accept, "10.0.0.7", "P10T", "Shure Device", ""},
      {"quad", slp_reply("(acn-fctn=AD4Q-US)"), "10.0.0.7", K::accept, "10.0.0.7", "AD4Q", "Shure Device", ""},
      {"console must prove itself", slp_reply("(acn-fctn=Test Console),(acn-uacn=FOH)"), "10.0.0.8", K::defer,
       "10.0.0.8", "Test Console", "FOH"},
      {"says shure", slp_reply("(acn-fctn=Widget),service:shure"), "10.0.0.8", K::accept, "10.0.0.8", "Widget"},
      {"bare uuid", slp_reply("service:shure x 0000aaaa-bbbb-cccc-dddd-eeeeffff0000"), "10.0.0.9", K::accept,
       "10.0.0.9", "Shure Device", "Shure Device", "0000AAAA-BBBB-CCCC-DDDD-EEEEFFFF0000"},
      {"malformed length field",
       std::string("\x02\x07\xff\xff\xff\x00\x00\x00", 8) + std::string(4, '\xff') + "(acn-fctn=SLXD4)", "10.0.0.10",
       K::accept, "10.0.0.10", "SLXD4"},
      {"2048 bytes of noise", std::string("\x02") + std::string(2047, '\xee'), "10.0.0.11", K::ignore},
      {"2048 bytes with an answer at the end", slp_reply(std::string(2000, '(') + "acn-fctn=QLXD4"), "10.0.0.12",
       K::accept, "10.0.0.12", "QLXD4"},
  };
  for (const auto& c : cases) {
    const SlpAnswer a = handle_datagram(c.data, c.sender, local);
    EXPECT_EQ(a.kind, c.kind) << c.what;
    // An ignored answer promises nothing about its unit, so there is nothing more to compare.
    if (c.kind == K::ignore) continue;
    EXPECT_EQ(a.unit.ip, c.ip) << c.what;
    EXPECT_EQ(a.unit.model, c.model) << c.what;
    // An empty device_id in the table means "not checked here". The cid has no such exception: one
    // left out of a case must really come back empty.
    if (!c.device_id.empty()) {
      EXPECT_EQ(a.unit.device_id, c.device_id) << c.what;
    }
    EXPECT_EQ(a.unit.cid, c.cid) << c.what;
  }
}

// An SLPv2 message: header (version 2, the function, the whole length, transaction ID 9,
// language "en") and the body.
std::string slp_message(int function, const std::string& body, uint16_t xid = 9) {
  // 16 is the 14-byte fixed header plus the two letters of "en". The length covers the whole
  // message, header included.
  const size_t n = 16 + body.size();
  // Numbers go out high byte first: three bytes of length, then later two of transaction ID. The
  // closing 2 is the size of the language tag. The casts are needed because braces do not allow a
  // narrowing conversion to char.
  std::string d{2,
                static_cast<char>(function),
                static_cast<char>(n >> 16),
                static_cast<char>(n >> 8),
                static_cast<char>(n),
                0,
                0,
                0,
                0,
                0,
                static_cast<char>(xid >> 8),
                static_cast<char>(xid),
                0,
                2};
  return d + "en" + body;
}
// Prefixes a string with its size in two bytes, high byte first, the form SLPv2 uses for its text
// fields. The size must fit in 16 bits.
std::string text16(const std::string& s) {
  return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size())} + s;
}

// Follows one unit through the whole exchange: a Service Reply gives only a URL, the URL goes into
// an Attribute Request, and the Attribute Reply to that request gives model, name and component
// ID.
TEST(ShureSlp, StandardReplyIsAskedForItsAttributes) {
  const std::string url = "service:shure://10.0.0.6";
  // RFC 2608 SrvRply: error 0, one URL entry (reserved, lifetime, URL, no authentication).
  const std::string reply = slp_message(2, std::string("\0\0\0\x01\0\xff\xff", 7) + text16(url) + std::string(1, '\0'));
  const SlpAnswer a = handle_datagram(reply, "10.0.0.6", {});
  EXPECT_EQ(a.kind, SlpAnswer::Kind::accept);
  EXPECT_EQ(a.url, url) << "a reply without attributes names the URL to ask";
  EXPECT_EQ(a.unit.model, "Shure Device");
  // One with its attributes in the reply is not asked again.
  EXPECT_EQ(handle_datagram(reply + "(acn-fctn=ULXD4D_RX)", "10.0.0.6", {}).url, "");

  const std::string req = slp_attr_request(url, 0x1234);
  // The length 0x39 is 57: 16 for header and language, 2 for the empty responder list, 2 + 24 for
  // the URL, 2 + 7 for the scope, and 2 each for the empty tag list and security field. The
  // transaction ID sits in bytes 10 and 11.
  EXPECT_EQ(req, std::string("\x02\x06\x00\x00\x39\0\0\0\0\0\x12\x34\0\x02", 14) + "en" + text16("") + text16(url) +
                     text16("DEFAULT") + text16("") + text16(""));

  const std::string attrs = "(acn-fctn=AD4Q-US),(acn-uacn=Rack B),(acn-cid=0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9)";
  const std::string answer = slp_message(7, std::string("\0\0", 2) + text16(attrs) + std::string(1, '\0'), 0x1234);
  // A fatal check, because the optional is dereferenced right below.
  ASSERT_EQ(slp_attr_reply(answer, 0x1234), attrs);
  FoundUnit u;
  EXPECT_TRUE(read_slp_attributes(*slp_attr_reply(answer, 0x1234), u));
  EXPECT_EQ(u.model, "AD4Q");
  EXPECT_EQ(u.device_id, "Rack B");
  EXPECT_EQ(u.cid, "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
  FoundUnit none;
  EXPECT_FALSE(read_slp_attributes("(printer=yes)", none));

  // Replies that must give no attributes at all, instead of a partial list. In "length field
  // wrong" the last byte is cut off, so the header claims one byte more than arrived; the
  // oversized list claims 0x7fff bytes.
  struct Bad {
    const char* what;
    std::string data;
  } bad[] = {{"another transaction", slp_message(7, std::string("\0\0", 2) + text16(attrs), 0x1235)},
             {"an error code", slp_message(7, std::string("\0\x0a", 2) + text16(attrs), 0x1234)},
             {"a service reply", slp_message(2, std::string("\0\0", 2) + text16(attrs), 0x1234)},
             {"list longer than the datagram", slp_message(7, std::string("\0\0\x7f\xff", 4) + attrs, 0x1234)},
             {"length field wrong", answer.substr(0, answer.size() - 1)},
             {"empty", ""}};
  for (const auto& b : bad) EXPECT_FALSE(slp_attr_reply(b.data, 0x1234)) << b.what;
  EXPECT_EQ(slp_reply_url(slp_message(2, std::string("\0\0\0\x01\0\xff\xff\x7f\xff", 9))), "") << "URL past the end";
  EXPECT_EQ(slp_reply_url(slp_message(2, std::string("\0\x02\0\x01\0\xff\xff", 7) + text16(url))), "") << "error code";
}

// DEVICE_ID wins over DEVICE_NAME, and values are read with or without braces. Without a MODEL, a
// name like IEM-3 leads to P10T, and unreadable text falls back to ULXD4 and "Shure Device". A
// charger's bay count follows from model and name: SBC220 has 2, while "3UP" on an SBC250 gives 6.
TEST(ShureSweep, IdentityReply) {
  struct Case {
    std::string reply;
    std::string model, device_id;
    int bays;
  } cases[] = {
      {"< REP DEVICE_NAME {Rack A} >< REP DEVICE_ID {RX-1} >< REP MODEL {ULXD4Q} >", "ULXD4Q", "RX-1", 8},
      {"< REP DEVICE_NAME IEM-3 >", "P10T", "IEM-3", 8},
      {"< REP DEVICE_NAME Dock>< REP MODEL {SBC220} >", "SBC220", "Dock", 2},
      {"< REP MODEL {SBC250} >< REP DEVICE_ID {SBC 3UP} >", "SBC250", "SBC 3UP", 6},
      {"\xff\xfe garbage", "ULXD4", "Shure Device", 8},
  };
  for (const auto& c : cases) {
    const FoundUnit u = parse_identity_reply("10.0.0.4", c.reply);
    EXPECT_EQ(u.model, c.model) << c.reply;
    EXPECT_EQ(u.device_id, c.device_id) << c.reply;
    EXPECT_EQ(u.num_bays, c.bays) << c.reply;
    // A count from a sweep reply stays open to correction; ChargerAnswersLockTheirBays covers the
    // locked kind.
    EXPECT_FALSE(u.num_bays_locked);
  }
}

// The caller owns the counter and must pass the same one each time. The first six scans in a row
// with something missing wait 20 each, the seventh and later 300. One complete scan sets the
// counter back to zero, so the next miss starts fast again.
TEST(ShureCadence, FastWhileSomethingIsMissingThenSlow) {
  int count = 0;
  std::vector<double> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(next_scan_wait(true, count));
  EXPECT_EQ(waits, (std::vector<double>{20, 20, 20, 20, 20, 20, 300, 300}));
  EXPECT_EQ(next_scan_wait(false, count), 300);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(next_scan_wait(true, count), 20);
}

// A client whose scans never touch the network: the sweep answers from a table, the probe
// hands in prepared answers.
class ScanWorld : public ::testing::Test {
 protected:
  // The process ID and the test name keep parallel runs apart, and a leftover folder is emptied
  // first. The data folder has to be set before a client is made, since the client loads its
  // device cache from there.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("shure_scan_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    core::set_data_dir(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Background discovery and connections are switched off, so a test decides when a scan runs.
  // Each call makes a fresh client and replaces the one held in c_, which is how a test reads a
  // changed cache file.
  std::shared_ptr<ShureClient> client(std::vector<std::string> configured, std::vector<Adapter> ifaces = {}) {
    ShureOptions o;
    o.discovery = false;
    o.connect = false;
    o.timings.sweep_pause = 0;
    o.net = fake_env(std::move(ifaces));
    o.scan.check_ip = [this](const std::string& ip) -> std::optional<FoundUnit> {
      {
        // The sweep may check addresses from several threads, so the log is guarded. The lock ends
        // with the inner block and does not cover the lookup.
        std::lock_guard<std::mutex> h(m_);
        swept_.push_back(ip);
      }
      // Read without the lock: tests change the table only while no scan is running.
      auto it = answering.find(ip);
      if (it == answering.end()) return std::nullopt;
      return it->second;
    };
    // Reads c_ when the probe runs, not when the lambda is made, so it works although the client
    // is only created below. Each scan hands in the same answers again.
    o.scan.mcast_probe = [this] {
      for (const auto& u : slp) c_->accept_slp(u);
    };
    c_ = std::make_shared<ShureClient>(std::move(configured), o);
    return c_;
  }
  // Returns a copy made under the lock. The log is never cleared, so after a second scan it holds
  // the addresses of both.
  std::vector<std::string> swept() {
    std::lock_guard<std::mutex> h(m_);
    return swept_;
  }

  // An address missing here counts as one that did not answer.
  std::map<std::string, FoundUnit> answering;
  std::vector<FoundUnit> slp;
  std::filesystem::path dir_;
  std::shared_ptr<ShureClient> c_;
  std::mutex m_;
  std::vector<std::string> swept_;
};

TEST_F(ScanWorld, ConfiguredModeSweepsOnlyConfiguredAddressesAndShowsSinglesAtOnce) {
  answering["10.0.0.7"] = FoundUnit{"10.0.0.7", "ULXD4D", "Rack A", "", 8, false};
  auto c = client({"10.0.0.7", "10.0.0.0/30", "10.0.0.9", "8.8.8.8"});
  c->scan_subnet();
  EXPECT_EQ(sorted(swept()), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.7", "10.0.0.9"}));
  const Json s = c->get_status();
  EXPECT_EQ(s["10.0.0.7"]["model"], "ULXD4D");
  EXPECT_EQ(s["10.0.0.9"]["model"], "Shure Receiver (Configured)");
  EXPECT_EQ(s["10.0.0.9"]["online"], false);
  EXPECT_FALSE(s.contains("10.0.0.1"));  // a range is swept, never a placeholder
  EXPECT_FALSE(s.contains("8.8.8.8"));
  EXPECT_TRUE(c->something_missing());  // 10.0.0.9 did not answer
}

TEST_F(ScanWorld, DynamicModeSweepsLocalAndKnownNetworks) {
  // Must be written before the client exists. The temporary stream closes at the end of the
  // statement, so the file is complete by then.
  std::ofstream(dir_ / "devices_cache.json") << R"({"10.0.7.95": {"model": "AD4D", "device_id": "A"}})";
  answering["10.0.1.20"] = FoundUnit{"10.0.1.20", "ULXD4", "Shure Device", "", 8, false};
  slp.push_back(FoundUnit{"10.0.1.20", "QLXD4", "Q", "0000AAAA-BBBB-CCCC-DDDD-EEEEFFFF0000"});
  auto c = client({}, {{"10.0.1.5", 24, "wired", "eth0"}});
  EXPECT_TRUE(c->something_missing());  // before the first dynamic scan every unit is uncovered
  c->scan_subnet();
  // The client's swept() is its list of networks, the local one first and then the cached unit's;
  // the fixture's swept() below is the log of single addresses, 2 x 254.
  EXPECT_EQ(c->swept(), (std::vector<std::string>{"10.0.1", "10.0.7"}));
  EXPECT_EQ(swept().size(), 508u);
  const Json s = c->get_status();
  EXPECT_EQ(s["10.0.1.20"]["model"], "QLXD4");  // the probe's model beats the sweep's placeholder
  EXPECT_EQ(s["10.0.1.20"]["cid"], "0000AAAA-BBBB-CCCC-DDDD-EEEEFFFF0000");
  EXPECT_TRUE(c->something_missing());  // the cached 10.0.7.95 was not found
  answering["10.0.7.95"] = FoundUnit{"10.0.7.95", "AD4D", "A", "", 8, false};
  c->scan_subnet();
  EXPECT_FALSE(c->something_missing());
  // Every found unit went into the cache.
  const Json cache = Json::parse(std::ifstream(dir_ / "devices_cache.json"));
  EXPECT_EQ(cache["10.0.1.20"]["model"], "QLXD4");
  EXPECT_EQ(cache["10.0.7.95"]["device_id"], "A");
}

// A stop in the middle of a scan ends the probe's listening and the sweep at once, and no
// worker of the scan is left.
TEST_F(ScanWorld, AStopEndsTheScanAndLeavesNoWorker) {
  // Built by hand instead of through client(), because the real probe and the polling threads are
  // what is tested here.
  ShureOptions o;
  o.connect = false;
  o.timings.first_scan_delay = 0;
  // Far longer than the test waits, so the probe's thread can only be gone in time if the stop
  // interrupts its listening.
  o.timings.probe_listen = 600;
  o.timings.sweep_pause = 0;
  o.net = fake_env({});  // no interface: the probe joins no group and sends nothing, it only listens
  std::atomic<int> checked{0};
  o.scan.check_ip = [&](const std::string&) -> std::optional<FoundUnit> {
    ++checked;
    // Slows each check, so that the sweep is still under way when the stop comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::nullopt;
  };
  auto c = std::make_shared<ShureClient>(std::vector<std::string>{}, o);
  c->start_polling();
  // Counts live threads by name over the whole process, so a worker left by any client would show
  // up.
  const auto workers = [] {
    return testing::threads_named("shure-slp") + testing::threads_named("shure-sweep") +
           testing::threads_named("shure-scan");
  };
  // Polls every 10 ms until the condition holds or the time is up. The last call after the loop
  // catches a condition that came true during the final sleep.
  const auto within = [](std::chrono::milliseconds limit, const std::function<bool()>& ok) {
    for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ok();
  };
  // Waits until the probe listens and the sweep has checked an address. Stopping sooner could pass
  // without a scan ever having been interrupted.
  ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return testing::threads_named("shure-slp") == 1 && checked > 0; }));
  c->stop_polling();
  EXPECT_TRUE(within(std::chrono::seconds(2), [&] { return workers() == 0; })) << workers() << " left";
  // With no adapter the plan is the two fallback networks, 2 x 254 = 508 addresses, so a smaller
  // count proves that the sweep was cut short.
  EXPECT_LT(checked.load(), 508) << "the sweep went on after the stop";
}

// An answer from the probe names an SBC220, which fixes its count at 2. The reports for bays 3 to
// 8 must then add no channels.
TEST_F(ScanWorld, ChargerAnswersLockTheirBays) {
  slp.push_back(FoundUnit{"10.0.1.30", "SBC220", "Dock"});
  auto c = client({}, {{"10.0.1.5", 24, "wired", "eth0"}});
  c->scan_subnet();
  // A later sweep answer with another count does not move a locked count.
  c->_publish(FoundUnit{"10.0.1.30", "SBC220", "Dock 4UP", "", 8, false});
  for (int b = 1; b <= 8; ++b) c->handle_message("10.0.1.30", "REP " + std::to_string(b) + " BATT_CHARGE 50");
  EXPECT_EQ(c->get_status()["10.0.1.30"]["channels"].size(), 2u);
}

TEST_F(ScanWorld, HiddenModelsNeverEnterTheTable) {
  auto c = client({});
  c->_publish(FoundUnit{"10.0.0.3", "SBC441", "x"});
  c->_publish(FoundUnit{"10.0.0.3", "ULXD4", "x"});
  EXPECT_FALSE(c->get_status().contains("10.0.0.3"));
  // Published as a placeholder, then naming itself hidden: gone at the next poll pass, for good.
  c->_publish(FoundUnit{"10.0.0.4", "ULXD4", "x"});
  c->handle_message("10.0.0.4", "REP MODEL {SBC441}");
  // The message only marks the unit. Its entry leaves the table in poll_once, so both states are
  // checked around that call.
  EXPECT_TRUE(c->get_status().contains("10.0.0.4"));
  c->poll_once();
  EXPECT_FALSE(c->get_status().contains("10.0.0.4"));
  c->_publish(FoundUnit{"10.0.0.4", "ULXD4", "x"});
  EXPECT_FALSE(c->get_status().contains("10.0.0.4"));
  EXPECT_TRUE(c->hidden("10.0.0.4"));
}

// ULXD4 with "Shure Device" is what an unreadable identity reply yields, so it must not overwrite
// a known model and name. A specific model such as AD4D does replace the old one, together with
// the name and the cid.
TEST_F(ScanWorld, PublishMergesByTheModelRules) {
  auto c = client({});
  c->_publish(FoundUnit{"10.0.0.5", "AD4Q", "Stage", "", 8, false});
  c->_publish(FoundUnit{"10.0.0.5", "ULXD4", "Shure Device", "", 8, false});
  Json d = c->get_status()["10.0.0.5"];
  EXPECT_EQ(d["model"], "AD4Q");
  EXPECT_EQ(d["device_id"], "Stage");
  c->_publish(FoundUnit{"10.0.0.5", "AD4D", "Stage 2", "cafe0000-0000-0000-0000-000000000000", 8, false});
  d = c->get_status()["10.0.0.5"];
  EXPECT_EQ(d["model"], "AD4D");
  EXPECT_EQ(d["device_id"], "Stage 2");
  EXPECT_EQ(d["cid"], "cafe0000-0000-0000-0000-000000000000");
}

TEST_F(ScanWorld, CacheFilesOfEveryShape) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> ips;
  } cases[] = {
      {"object",
       R"({"10.0.0.5": {"model": "AD4D"}, "10.0.0.6": {"model": "Shure Device"}, "10.0.0.7": {"model": "SBC441"},
                    "10.0.0.8": {"model": "Avantis"}, "8.8.8.8": {"model": "AD4D"}, "10.0.0.9": 5,
                    "10.0.0.10": {"model": 7, "num_bays": 1e300, "num_bays_locked": "yes"}})",
       {"10.0.0.5", "10.0.0.9", "10.0.0.10"}},
      {"older array", R"(["10.0.0.5", 5, "8.8.8.8", "10.0.0.6", "10.0.0.x"])", {"10.0.0.5", "10.0.0.6"}},
      {"garbage", "\x01\x02 not json {{{", {}},
      {"a number", "42", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    std::ofstream(dir_ / "devices_cache.json", std::ios::trunc) << c.text;
    auto cl = client({});
    std::vector<std::string> got;
    // Held in a variable because the loop walks over it by reference; a temporary would be gone
    // before the first step.
    const Json status = cl->get_status();
    for (const auto& [ip, d] : status.items()) {
      got.push_back(ip);
      EXPECT_EQ(d["online"], false) << c.what;
    }
    EXPECT_EQ(got, c.ips) << c.what;
  }
  // A model that is not a string is replaced by the cached placeholder, and a bay count far beyond
  // the range of int must not keep the entry from loading.
  std::ofstream(dir_ / "devices_cache.json", std::ios::trunc) << R"({"10.0.0.10": {"model": 7, "num_bays": 1e300}})";
  const Json d = client({})->get_status()["10.0.0.10"];
  EXPECT_EQ(d["model"], "Shure Receiver (Cached)");
  EXPECT_EQ(d["device_id"], "Shure Receiver");
}

}  // namespace
}  // namespace tess::backends::shure
