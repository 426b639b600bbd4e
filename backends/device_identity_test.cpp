/*
 * Runs the identity pass and its helpers against an identity file in a folder of each test's own,
 * with the host addresses, ARP text and movers supplied by lambdas. The pass tests build status
 * maps with unit(), hand them to reconcile_identity, and check its two results: the batches the
 * fixture's mover collected and the ids written to the file. The hooks are process-wide state, so
 * the fixture clears them before and after each test.
 */
#include "backends/device_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/data_folder.h"
#include "core/settings_file.h"

namespace tess::backends::identity {
namespace {

// The default device_id is one of GENERIC_IDS, so a unit has no identifier until extra brings one;
// extra is written last and replaces defaults. The online flag goes to the channels too, because
// one online channel is enough for _dev_online.
Json unit(const std::string& ip, Json extra, std::vector<int> chans = {1}, bool online = true) {
  Json d{{"ip", ip},
         {"model", "ULXD4"},
         {"device_id", "Shure Receiver"},
         {"online", online},
         {"channels", Json::object()}};
  for (int c : chans) d["channels"][std::to_string(c)] = Json{{"name", "Ch"}, {"online", online}};
  for (auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("identity_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    core::set_data_dir(dir_);
    // Has to come before the two calls below, since it empties the movers and drops the ARP
    // reader.
    reset_for_tests();
    add_key_mover([this](const KeyMoves& m) { batches.push_back(m); });
    set_arp_reader_for_tests([](const std::string&) { return std::string(); });
  }
  void TearDown() override {
    // The fixture's mover captures this, so it must be gone before the fixture is destroyed.
    reset_for_tests();
    std::filesystem::remove_all(dir_);
  }
  // The file as the next start reads it: a first sighting's record is renamed in the background.
  Json ids() {
    EXPECT_TRUE(settings::wait_synced(10));
    return Json::parse(std::ifstream(dir_ / IDENTITY_FILE));
  }

  std::filesystem::path dir_;
  std::vector<KeyMoves> batches;
};

TEST_F(Identity, IdentifierRanks) {
  // Puts 10.0.0.x on the host's own network and leaves 10.0.1.x outside it.
  set_host_addresses_source([] { return std::vector<std::string>{"10.0.0.2"}; });
  set_arp_reader_for_tests(
      [](const std::string& ip) { return ip == "10.0.0.6" ? "" : ip + " 0x1 0x2 0:1B:2c:d:e:ff * eth0"; });
  struct Case {
    const char* what;
    std::string ip;
    Json dev;
    std::optional<std::string> want;
  } cases[] = {
      {"cid first", "10.0.0.5", Json{{"cid", " ab-cd "}, {"serial", "S1"}, {"device_id", "X"}}, "cid:AB-CD"},
      {"serial", "10.0.0.5", Json{{"cid", ""}, {"serial", "S1"}, {"device_id", "X"}}, "sn:S1"},
      {"mac on our own /24", "10.0.0.5", Json{{"device_id", "X"}}, "mac:00:1b:2c:0d:0e:ff"},
      {"device id", "10.0.0.6", Json{{"device_id", " HH-01 "}}, "did:HH-01"},
      {"another /24 never asks the ARP table", "10.0.1.5", Json{{"device_id", "Shure Receiver (Cached)"}},
       std::nullopt},
      {"placeholder id", "10.0.0.6", Json{{"device_id", "Shure Receiver (Configured)"}}, std::nullopt},
      {"every SSC v1 receiver's id", "10.0.0.6", Json{{"device_id", "Sennheiser"}, {"serial", ""}}, std::nullopt},
      {"every SSC v2 receiver's id", "10.0.0.6", Json{{"device_id", "EW-DX"}}, std::nullopt},
      {"not a record", "10.0.0.6", Json("x"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_device_uid(c.ip, c.dev), c.want) << c.what;
}

TEST_F(Identity, MacText) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"? (10.0.0.5) at 0:1b:2c:d:e:ff on en0", "00:1b:2c:0d:0e:ff"},
      {"  10.0.0.5            00-1B-2C-0D-0E-FF     dynamic", "00:1b:2c:0d:0e:ff"},
      {"10.0.0.5 0x1 0x0 00:00:00:00:00:00 * eth0", std::nullopt},
      {"ff:ff:ff:ff:ff:ff", std::nullopt},
      {"no entry", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_mac_from_text(c.text), c.want) << c.text;
}

TEST_F(Identity, AUnitAtANewAddressTakesItsChannelsAlong) {
  // With no stored address for the identifier there is nothing to move from: the pass only records
  // it.
  reconcile_identity(Json{{"10.0.0.5", unit("10.0.0.5", {{"device_id", "HH-01"}}, {1, 2})}});
  EXPECT_TRUE(batches.empty());
  EXPECT_EQ(ids()["did:HH-01"], "10.0.0.5");
  // The old record, left offline at the old address, does not stand in the way.
  reconcile_identity(Json{{"10.0.0.5", unit("10.0.0.5", {{"device_id", "HH-01"}}, {1, 2}, false)},
                          {"10.0.0.9", unit("10.0.0.9", {{"device_id", "HH-01"}}, {1, 2})}});
  ASSERT_EQ(batches.size(), 1u);
  // Offline units are skipped before identifiers are counted, so did:HH-01 counts once and moves;
  // counted twice, it would be left alone.
  EXPECT_EQ(batches[0], (KeyMoves{{"10.0.0.5:1", "10.0.0.9:1"}, {"10.0.0.5:2", "10.0.0.9:2"}}));
  EXPECT_EQ(ids()["did:HH-01"], "10.0.0.9");
  // Seen again where it is: nothing more moves.
  reconcile_identity(Json{{"10.0.0.9", unit("10.0.0.9", {{"device_id", "HH-01"}}, {1, 2})}});
  EXPECT_EQ(batches.size(), 1u);
}

TEST_F(Identity, ASharedIdentifierNeverMovesAnything) {
  std::ofstream(dir_ / IDENTITY_FILE) << R"({"did:ULXD4Q": "10.0.0.1"})";
  // Both units answer with one identifier, so the count is 2 and the stored address stays
  // untouched, pass after pass.
  for (int pass = 0; pass < 3; ++pass)
    reconcile_identity(Json{{"10.0.0.7", unit("10.0.0.7", {{"device_id", "ULXD4Q"}})},
                            {"10.0.0.8", unit("10.0.0.8", {{"device_id", "ULXD4Q"}})}});
  EXPECT_TRUE(batches.empty());
  EXPECT_EQ(ids()["did:ULXD4Q"], "10.0.0.1");
}

TEST_F(Identity, TwoUnitsSwappingAddressesSwapTheirData) {
  reconcile_identity(
      Json{{"10.9.9.1", unit("10.9.9.1", {{"cid", "a"}})}, {"10.9.9.2", unit("10.9.9.2", {{"cid", "b"}})}});
  // The cid is upper-cased in the identifier, so "a" and "A" are the same unit.
  reconcile_identity(
      Json{{"10.9.9.1", unit("10.9.9.1", {{"cid", "B"}})}, {"10.9.9.2", unit("10.9.9.2", {{"cid", "A"}})}});
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], (KeyMoves{{"10.9.9.2:1", "10.9.9.1:1"}, {"10.9.9.1:1", "10.9.9.2:1"}}));
  EXPECT_EQ(ids()["cid:A"], "10.9.9.2");
  EXPECT_EQ(ids()["cid:B"], "10.9.9.1");
}

TEST_F(Identity, AGarbageIdentityFileCountsAsEmpty) {
  // The last text parses, but its address is no string; it is read as no old address, so the id is
  // stored anew without a move.
  for (const char* text : {"\x01\x02garbage", "[1,2,3]", R"({"did:HH-01": 5})"}) {
    std::ofstream(dir_ / IDENTITY_FILE, std::ios::trunc) << text;
    reconcile_identity(Json{{"10.0.0.5", unit("10.0.0.5", {{"device_id", "HH-01"}})}});
    EXPECT_TRUE(batches.empty()) << text;
    EXPECT_EQ(ids()["did:HH-01"], "10.0.0.5") << text;
  }
  reconcile_identity(Json("not a map"));
  reconcile_identity(Json{{"10.0.0.6", "not a record"}});
  EXPECT_TRUE(batches.empty());
}

TEST_F(Identity, MoversRunInOrderAndAFailingOneDoesNotStopTheRest) {
  std::vector<std::string> order;
  add_key_mover([](const KeyMoves&) { throw std::runtime_error("disk full"); });
  // Registered before the mover below yet runs after it, because _migrate_batch first goes through
  // the movers under STORE_LOCK and then through the others.
  add_key_mover([&](const KeyMoves&) { order.push_back("after the lock"); }, false);
  add_key_mover([&](const KeyMoves&) { order.push_back("under the lock"); });
  _migrate_batch({{"10.0.0.1:1", "10.0.0.1:1"}});
  EXPECT_TRUE(order.empty());  // nothing but equal keys
  _migrate_batch({{"10.0.0.1:1", "10.0.0.2:1"}});
  EXPECT_EQ(order, (std::vector<std::string>{"under the lock", "after the lock"}));
  EXPECT_EQ(batches.size(), 1u);
}

}  // namespace
}  // namespace tess::backends::identity
