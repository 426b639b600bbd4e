/*
 * Tests the station and ZIP lookup against small gzip tables written to a temporary folder, and
 * the _parse function of the TV Query reader against single text lines. The TvLookup fixture gives
 * each test its own data and resource folders and puts the process-wide lookup state back to its
 * start values before and after. Because tables are cached, a test that rewrites a table file
 * after a lookup must call reset_cache before it expects new results. ShippedData alone reads the
 * real tables.
 */
#include "rf/tv_lookup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/data_folder.h"
#include "rf/gzip_text.h"
#include "rf/location.h"
#include "rf/text_fields.h"
#include "rf/tv_query.h"

namespace tess::rf {
namespace {

namespace fs = std::filesystem;

// Creates the folder first because SetUp makes only data and res, not the tvdata folders inside
// them.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A data folder and an empty resource folder of our own, so only the files a test writes exist.
class TvLookup : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs out of each other's folders. The order matters
  // at the end: reset_tv_lookup_for_tests clears the override folder, so set_override_dir has to
  // come after it.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("rf_lookup_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "res");
    core::set_data_dir(root_ / "data");
    core::set_resource_dir(root_ / "res");
    reset_tv_lookup_for_tests();
    reset_location_for_tests();
    set_override_dir(root_ / "data");
  }
  void TearDown() override {
    // The lookup state is global and outlives the fixture, so tables and preferences are dropped
    // here before the next test can see them.
    reset_tv_lookup_for_tests();
    fs::remove_all(root_);
  }
  // Must match the path set_override_dir builds, the data folder plus tvdata.
  fs::path over(const char* name) { return root_ / "data" / "tvdata" / name; }
  fs::path res(const char* name) { return root_ / "res" / "tvdata" / name; }
  fs::path root_;
};

// Venue at 40.0 N, 75.0 W; 0.1 degree of latitude is about 11.1 km.
const char* kStations =
    "callsign,service,rf_chan,lat,lon,erp_kw\n"
    "NEAR22,DTV,22,40.1,-75.0,100\n"
    "NEAR23,dts,23,40.05,-75.0,10\n"
    "NEAR24,DCA,24,39.95,-75.0,1\n"
    "LOW30,LPD,30,40.0,-75.01,0.1\n"
    "TRANS31,DRT,31,40.0,-75.01,0.1\n"
    "ANALOG32,LPT,32,40.0,-75.0,1\n"
    "VHF13,DTV,13,40.0,-75.0,10\n"
    "HIGH37,DTV,37,40.0,-75.0,10\n"
    "FAR25,DTV,25,42.0,-75.0,1000\n"
    "BADCH,DTV,x,40.0,-75.0,1\n"
    "BADLAT,DTV,26,,-75.0,1\n"
    "NOSERVICE,,27,40.0,-75.0,1\n";
// 2134 lacks its leading zero to exercise padding on load, 19000 sits exactly on the venue, and
// the last row is dropped because x is not a number.
const char* kZips = "zip,lat,lon\n2134,42.35,-71.13\n19000,40.0,-75.0\nbad,x,1\n";

TEST(TvLookupMath, HaversineNewYorkToLosAngeles) {
  EXPECT_NEAR(_haversine_km(40.7128, -74.006, 34.0522, -118.2437), 3936.0, 1.0);
  EXPECT_DOUBLE_EQ(_haversine_km(12.5, 100.0, 12.5, 100.0), 0.0);
  // Antipodes: the min(1, ...) keeps rounding from leaving asin's domain.
  EXPECT_NEAR(_haversine_km(0, 0, 0, 180), M_PI * EARTH_RADIUS_KM, 1e-6);
}

TEST(TvLookupMath, ZipPadding) {
  // Spaces are trimmed before the length is measured, text longer than five characters is left
  // whole, and letters are padded like digits.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"2134", "02134"}, {" 10001 ", "10001"}, {"7", "00007"}, {"123456", "123456"}, {"ab", "000ab"}};
  for (const auto& c : cases) EXPECT_EQ(pad_zip(c.in), c.out) << c.in;
}

TEST_F(TvLookup, OccupiedChannelsFollowServicesChannelsAndRadius) {
  write(over(STATIONS_FILE), gzip(kStations));
  write(over(ZIPS_FILE), gzip(kZips));
  ASSERT_TRUE(available());
  // Default radius is about 80.5 km, which leaves out channel 25. Channels 13 and 37 fall just
  // outside the UHF range, LPT counts under neither setting, an empty service is refused, and the
  // rows with a bad channel or latitude never load. The lower-case dts row still counts because
  // services are upper-cased on load.
  EXPECT_EQ(active_channels(40.0, -75.0, std::nullopt), (std::vector<int>{22, 23, 24}));
  // Passing nullopt leaves the radius alone, so only the LPD and DRT stations, under 1 km away,
  // are added.
  set_tv_prefs(std::nullopt, true);
  EXPECT_EQ(active_channels(40.0, -75.0, std::nullopt), (std::vector<int>{22, 23, 24, 30, 31}));
  set_tv_prefs(5.0, std::nullopt);  // NEAR22 is 11 km away, NEAR23 and NEAR24 5.6 km
  EXPECT_EQ(active_channels(40.0, -75.0, std::nullopt), (std::vector<int>{30, 31}));
  set_tv_prefs(1000.0, false);  // clamped to 500 km: FAR25 (222 km) now counts
  EXPECT_DOUBLE_EQ(tv_radius_km(), 500.0);
  EXPECT_EQ(active_channels(40.0, -75.0, std::nullopt), (std::vector<int>{22, 23, 24, 25}));
  // The ZIP's centroid stands in for a missing point; no point at all gives nothing.
  EXPECT_EQ(active_channels(std::nullopt, std::nullopt, "19000"), (std::vector<int>{22, 23, 24, 25}));
  EXPECT_EQ(active_channels(std::nullopt, std::nullopt, "99999"), std::vector<int>{});
  // A longitude without a latitude is no point, and there is no ZIP to fall back on.
  EXPECT_EQ(active_channels(std::nullopt, -75.0, std::nullopt), std::vector<int>{});
}

TEST_F(TvLookup, RadiusPreferenceClampsAndIgnoresNonNumbers) {
  struct Case {
    std::optional<double> in;
    double radius;
  } cases[] = {{0.5, 1.0},        {1000.0, 500.0},       {std::nan(""), 500.0},
               {INFINITY, 500.0}, {std::nullopt, 500.0}, {42.0, 42.0}};
  // The cases share one radius and depend on their order: 1000 sets it to 500, then NaN, infinity
  // and nullopt must each leave that 500 in place, and 42 shows that it can still change.
  for (const auto& c : cases) {
    set_tv_prefs(c.in, std::nullopt);
    EXPECT_DOUBLE_EQ(tv_radius_km(), c.radius);
  }
}

TEST_F(TvLookup, ZipTablePadsOnLoad) {
  write(over(STATIONS_FILE), gzip(kStations));
  write(over(ZIPS_FILE), gzip(kZips));
  auto p = zip_to_latlon("2134");
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->first, 42.35);
  EXPECT_TRUE(zip_to_latlon("02134"));
  // The row keyed bad was dropped on load for its latitude, while abcde was not in the table at
  // all; both read as not found.
  EXPECT_FALSE(zip_to_latlon("bad"));
  EXPECT_FALSE(zip_to_latlon("abcde"));
}

TEST_F(TvLookup, OverrideFolderWinsOverResources) {
  write(res(STATIONS_FILE), gzip("callsign,service,rf_chan,lat,lon,erp_kw\nR,DTV,14,40.0,-75.0,1\n"));
  write(res(ZIPS_FILE), gzip(kZips));
  write(res(META_FILE), R"({"rows": 1})");
  EXPECT_EQ(active_channels(40.0, -75.0, std::nullopt), std::vector<int>{14});
  EXPECT_EQ(data_meta()["rows"], 1);
  // The override now holds both a station table and a meta file, but the ZIP table still comes
  // from the resource folder: the choice is made file by file.
  write(over(STATIONS_FILE), gzip(kStations));
  write(over(META_FILE), R"({"rows": 12})");
  EXPECT_EQ(active_channels(40.0, -75.0, std::nullopt), std::vector<int>{14});  // cached until reset
  reset_cache();
  EXPECT_EQ(active_channels(40.0, -75.0, std::nullopt), (std::vector<int>{22, 23, 24}));
  // data_meta reads its file on each call, so unlike the station table it does not depend on the
  // reset.
  EXPECT_EQ(data_meta()["rows"], 12);
}

// Damaged data must read as "no data" (available false), never as a station-free area.
TEST_F(TvLookup, DamagedFilesMeanNoData) {
  // A gzip file ends with a four-byte CRC-32 and a four-byte length. Cutting four bytes therefore
  // removes the length alone, while half the file loses compressed data as well.
  std::string good = gzip(kStations);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"trailer cut", good.substr(0, good.size() - 4)},
      {"plain csv", kStations},
      {"empty", ""},
      {"crc flipped",
       [&] {
         // Six bytes from the end lies inside the CRC-32, so the data still unpacks but its
         // checksum no longer agrees.
         std::string b = good;
         b[b.size() - 6] ^= 0x55;
         return b;
       }()},
      {"header only", gzip("callsign,service,rf_chan,lat,lon,erp_kw\n")},
      {"no channel column", gzip("callsign,service,chan,lat,lon\nA,DTV,22,40.0,-75.0\n")},
  };
  // The ZIP table stays good through the loop, so a false from available can only come from the
  // station file.
  write(over(ZIPS_FILE), gzip(kZips));
  for (const auto& c : cases) {
    write(over(STATIONS_FILE), c.bytes);
    // Without this the empty table cached by the previous case would answer, and the new bytes
    // would go untested.
    reset_cache();
    EXPECT_FALSE(available()) << c.what;
    EXPECT_EQ(active_channels(40.0, -75.0, std::nullopt), std::vector<int>{}) << c.what;
  }
  // Now the roles are swapped: good stations with a damaged ZIP table must also make the data
  // unavailable.
  write(over(STATIONS_FILE), good);
  write(over(ZIPS_FILE), "zip,lat,lon\n19000,40,-75\n");  // not gzip
  reset_cache();
  EXPECT_FALSE(available());
  write(over(META_FILE), "{not json");
  // The parse error is caught inside data_meta and becomes an empty object.
  EXPECT_EQ(data_meta(), Json::object());
}

TEST_F(TvLookup, MissingFilesMeanNoData) {
  EXPECT_FALSE(available());
  EXPECT_EQ(data_meta(), Json::object());
  EXPECT_EQ(active_channels(40.0, -75.0, std::nullopt), std::vector<int>{});
}

// The files shipped beside the program: New York has UHF stations, a Boston ZIP pads.
TEST_F(TvLookup, ShippedData) {
  // The override folder is still empty, so find_file falls through to the resource folder set
  // here. No table has been loaded yet in this test, so no reset is needed.
  core::set_resource_dir(fs::path(TESS_SOURCE_DIR));
  ASSERT_TRUE(available());
  EXPECT_GT(data_meta().value("rows", 0), 2000);
  auto nyc = zip_to_latlon("10001");
  ASSERT_TRUE(nyc);
  EXPECT_NEAR(nyc->first, 40.75, 0.01);
  auto occupied = active_channels(std::nullopt, std::nullopt, "10001");
  EXPECT_GE(occupied.size(), 5u);
  for (int ch : occupied) {
    EXPECT_GE(ch, 14);
    EXPECT_LE(ch, 36);
  }
  EXPECT_TRUE(std::is_sorted(occupied.begin(), occupied.end()));
  // Two empty results would also compare equal, so the next line checks that the ZIP is really
  // found.
  EXPECT_EQ(zip_to_latlon("2134"), zip_to_latlon("02134"));
  EXPECT_TRUE(zip_to_latlon("2134"));
  // WBSF (channel 23) stands 80.46719 km from the 48889 centroid, 3 cm inside 50 miles.
  auto edge = active_channels(std::nullopt, std::nullopt, "48889");
  // The default radius is 50 / 0.621371, about 80.467225 km. Rounding it to 80.467 would already
  // lose this station.
  EXPECT_NE(std::find(edge.begin(), edge.end(), 23), edge.end());
}

TEST(TvQueryParse, ExampleLine) {
  // The line opens with a bar, so field 0 is empty and the callsign is field 1. West turns 108
  // into -108, and the power is read from the number ahead of its unit.
  auto st = _parse("|WTST-DT|-|DTV|20|DA|-|-|-|LIC|CITY|WY|US|APP|500.  kW|-|0|-|1|N|44|0|0.0|W|108|0|0.0|SITE\n");
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].callsign, "WTST-DT");
  EXPECT_EQ(st[0].service, "DTV");
  EXPECT_EQ(st[0].rf_chan, 20);
  EXPECT_DOUBLE_EQ(st[0].lat, 44.0);
  EXPECT_DOUBLE_EQ(st[0].lon, -108.0);
  EXPECT_DOUBLE_EQ(st[0].erp_kw, 500.0);
}

TEST(TvQueryParse, RejectsAndNormalises) {
  // 28 fields, numbered 0 to 27. The last one needed is 26, the seconds of longitude, which is why
  // dropping one field is accepted and dropping two is not.
  const std::string base = "|K1| x |DTV|20|DA|-|-|-|LIC|CITY|WY|US|APP|500.  kW|-|0|-|1|N|44|30|36|W|108|15|0|SITE";
  // Returns the base line with one field replaced, counted from the empty field 0, so each case
  // differs from a valid line in a single place.
  auto with = [&](int field, const std::string& value) {
    std::vector<std::string> f;
    size_t start = 0, bar;
    while ((bar = base.find('|', start)) != std::string::npos)
      f.push_back(base.substr(start, bar - start)), start = bar + 1;
    // The last field has no bar after it, so the loop leaves it to be added here.
    f.push_back(base.substr(start));
    f[field] = value;
    std::string out;
    for (size_t i = 0; i < f.size(); ++i) out += (i ? "|" : "") + f[i];
    return out;
  };
  // Service and status are matched after trimming and without regard to case. Channel 20.0 is
  // refused here, although load_stations would accept it in a table.
  struct Case {
    std::string line;
    size_t count;
  } cases[] = {
      {base, 1},
      {base.substr(0, base.rfind('|')), 1},                       // 27 fields suffice
      {base.substr(0, base.rfind('|', base.rfind('|') - 1)), 0},  // 26 do not
      {with(3, "LPT"), 0},
      {with(3, " lpd "), 1},
      {with(9, "CP"), 0},
      {with(9, "sta"), 1},
      {with(4, "13"), 0},
      {with(4, "37"), 0},
      {with(4, "20.0"), 0},
      {with(4, " 36 "), 1},
      {with(20, "4x"), 0},
      {with(26, ""), 0},
      {with(14, "lots"), 1},                             // ERP falls back to 0.0
      {base + "\r\n" + base + "\n" + with(1, "K2"), 2},  // duplicate dropped
      {"", 0},
      {"|||||||||||||||||||||||||||||||||", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(_parse(c.line).size(), c.count) << c.line;
  // Both lines carry the same callsign and channel but lie in opposite hemispheres, so neither is
  // dropped as a duplicate.
  auto st = _parse(with(19, "s") + "\n" + with(14, "lots"));
  ASSERT_EQ(st.size(), 2u);
  // 44 + 30/60 + 36/3600 = 44.51, negative for south; the longitude is 108 + 15/60 = 108.25,
  // negative for west.
  EXPECT_DOUBLE_EQ(st[0].lat, -44.51);
  EXPECT_DOUBLE_EQ(st[0].lon, -108.25);
  EXPECT_EQ(st[0].service, "DTV");
  EXPECT_DOUBLE_EQ(st[1].erp_kw, 0.0);
  // Coordinates are compared at 6 decimals for the duplicate test, and kept exact.
  auto dup = _parse(with(22, "36.0000001") + "\n" + base);
  // A ten-millionth of a second is about 3e-11 degrees, far below the sixth decimal, so the two
  // lines count as one station.
  EXPECT_EQ(dup.size(), 1u);
  auto edge = _parse(base.substr(0, base.find("|N|")) + "|N|43|28|27|W|108|15|0|SITE");
  ASSERT_EQ(edge.size(), 1u);
  // The exact comparison holds only if _parse adds degrees, minutes and seconds to the same double
  // as this expression. The value is 43.474166 with the 6 repeating, so a copy rounded to
  // 43.474167 would fail the next check.
  EXPECT_EQ(edge[0].lat, 43.0 + 28 / 60.0 + 27 / 3600.0);
  EXPECT_NE(edge[0].lat, round_to(edge[0].lat, 6));
}

}  // namespace
}  // namespace tess::rf
