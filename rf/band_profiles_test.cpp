/*
 * Pins the compiled-in tables and checks the lookups over them. One group compares every series
 * with a compact list of expected facts, tests the rules that hold for every band, and spells out
 * selected rows in full. The rest covers the countries, the way from model text to series key, and
 * band_for, which combines both. Frequencies, steps and guard distances are in hertz.
 */
#include "rf/band_profiles.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

namespace tess::rf {
namespace {

// Splits at commas and strips the blanks in front of each name. The lists below are adjacent
// literals joined by the compiler, so each piece has to end in a comma and a blank to keep its
// last name apart from the next one.
std::vector<std::string> split_names(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream ss(list);
  for (std::string name; std::getline(ss, name, ',');) {
    name.erase(0, name.find_first_not_of(' '));
    out.push_back(name);
  }
  return out;
}

// Matches the printed name exactly and returns nullptr for an unknown series or band. The pointer
// leads into the constant table, so callers may keep it.
const Band* find_band(std::string_view series, std::string_view name) {
  const Series* s = find_series(series);
  if (s == nullptr) return nullptr;
  for (const Band& b : s->bands)
    if (b.band == name) return &b;
  return nullptr;
}

// What a whole series has in common, stated once. Bands that differ in tuning step or guard
// distances are listed by name in the two exception maps, and all others must have the common
// values.
struct SeriesFacts {
  std::string key;
  std::string filter;
  Hz filt_off_hz;
  std::string names;  // band names in table order
  Hz ch_ch, t2o3, t3o3;
  // Bands missing here must have a step of 25000 Hz.
  std::map<std::string, Hz> step_exceptions;
  // An exception replaces the complete profile, so it repeats the values that do not differ, such
  // as the 450000 of SLXD's JB.
  std::map<std::string, SpacingProfile> sp_exceptions;
};

// The list is built on the first call and kept for the whole run, so the returned reference stays
// valid.
const std::vector<SeriesFacts>& all_series_facts() {
  // The fields go by position: 1 MHz between channels, 600 kHz for t2o3, and the other four checks
  // off.
  const SpacingProfile x5x{1000000, 600000, 0, 0, 0, 0};
  static const std::vector<SeriesFacts> facts = {
      {"Shure/AD",
       "tracking",
       70000000,
       "G53, G55, G57, G57+, G56, G54, G63, G62, H54, K53, K54, K56, K55, K57, K58, L54, L60, P55, R52, JB, X51, "
       "X55, X56, Z16",
       350000,
       75000,
       0,
       {{"JB", 125000}},
       {}},
      {"Shure/ULXD",
       "fixed",
       100000000,
       "V50, V51, V52, G50, G51, G53, G55, G57, G65, G56, G52, G54, G66, G62, H54, H50, H51, H53, H52, J50, J50A, "
       "J51, K51, K52, L50, L52, L53, L51, L50A, M19, P51, P52, Q12, AB, JA, Q51, R51, JB, S50, X52, X53, X54, X50, "
       "X51, Z16, Z17, Z18, Z19, Z20",
       350000,
       75000,
       0,
       {{"AB", 125000}, {"JA", 125000}, {"JB", 125000}},
       {{"X52", x5x}, {"X53", x5x}, {"X54", x5x}}},
      {"Shure/QLXD",
       "fixed",
       100000000,
       "V50, V51, V52, G50, G51, G53, G52, G62, H50, H51, H53, H52, J50, J50A, J51, K51, K52, L50, L52, L53, L51, "
       "L50A, M19, P51, P52, Q12, Q51, JB, S50, X52, X53, X54, X51, Z17, Z18, Z19, Z20",
       350000,
       75000,
       0,
       {{"JB", 125000}},
       {{"X52", x5x}, {"X53", x5x}, {"X54", x5x}}},
      {"Shure/SLXD",
       "fixed",
       100000000,
       "G57, G58, G59, G60, G64, G65, G54, G61, G66, G62, H55, H56, H57, H58, J52, J53, J54, K55, K59, K60, L58, "
       "L60, L55, L56, L57, L59, M55, P54, P53, Q51, JB, S50, X51",
       450000,
       200000,
       0,
       {{"JB", 125000}},
       {{"JB", SpacingProfile{450000, 125000, 0, 0, 0, 0}}}},
      {"Shure/PSM1000",
       "switching",
       62000000,
       "G10, G10E, G53, G10J, G11, G62, H22, H8Z, J8A, J8, J8E, J8J, K10E, L8, L8E, L8J, L60, L8A, L9E, L11J, M19, "
       "P8, Q12, Q21, Q22E, A24, R26, R27, X2, X7, X55, X1",
       350000,
       250000,
       50000,
       {{"A24", 125000}},
       {}},
      {"Sennheiser/EW-D EM",
       "fixed",
       50000000,
       "Y1-3, Q1-6, R1-6, R4-9, S1-7, S4-7, S7-10, U1/5, V3-4",
       600000,
       200000,
       0,
       {},
       {}},
      {"Sennheiser/EM 6000", "fixed", 50000000, "A1A4, A5A8, B1B4", 400000, 0, 0, {}, {}},
      {"Sennheiser/EM 6000 US", "fixed", 50000000, "A5A8", 400000, 0, 0, {}, {}},
      {"Sennheiser/EW 300 G3", "fixed", 50000000, "A, G, B, C, D, E", 400000, 200000, 150000, {}, {}},
      {"Sennheiser/EW 500 G3", "fixed", 50000000, "A, G, B, C, D, E", 400000, 200000, 150000, {}, {}},
      {"Sennheiser/EW 100 G3", "fixed", 50000000, "A, G, B, C, D, E", 400000, 200000, 150000, {}, {}},
  };
  return facts;
}

TEST(BandTables, ElevenSeriesInOrder) {
  const auto& facts = all_series_facts();
  // A fatal check, because the loop indexes SERIES by the size of the expected list.
  ASSERT_EQ(SERIES.size(), facts.size());
  for (std::size_t i = 0; i < facts.size(); ++i) EXPECT_EQ(SERIES[i].key, facts[i].key);
}

// Compares band names by position, so a missing, extra or moved band fails. The order is worth
// pinning because band_for settles ties by it.
TEST(BandTables, EverySeriesMatchesItsPlan) {
  for (const SeriesFacts& f : all_series_facts()) {
    SCOPED_TRACE(f.key);
    const Series* s = find_series(f.key);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->filter, f.filter);
    EXPECT_EQ(s->filt_off_hz, f.filt_off_hz);
    const std::vector<std::string> names = split_names(f.names);
    // Stops the test here on a different count; the loop would otherwise read past the end of the
    // bands.
    ASSERT_EQ(s->bands.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      const Band& b = s->bands[i];
      SCOPED_TRACE(names[i]);
      EXPECT_EQ(b.band, names[i]);
      const auto st = f.step_exceptions.find(names[i]);
      EXPECT_EQ(b.step, st == f.step_exceptions.end() ? 25000 : st->second);
      const auto sp = f.sp_exceptions.find(names[i]);
      // Values by position again: the three zeros are t2o5, t2o7 and t2o9, with t3o3 last.
      const SpacingProfile want =
          sp == f.sp_exceptions.end() ? SpacingProfile{f.ch_ch, f.t2o3, 0, 0, 0, f.t3o3} : sp->second;
      EXPECT_EQ(b.sp, want);
    }
  }
}

// Checks the rules the Band accessors and band_for depend on. first_lo and last_hi read the buffer
// without checking the count, and their difference is the band's width only when the ranges
// ascend.
TEST(BandTables, RangeInvariantsOfEveryBand) {
  for (const Series& s : SERIES) {
    // Starts over for each series, as the ascending order holds only within one.
    Hz prev_first_lo = 0;
    for (const Band& b : s.bands) {
      SCOPED_TRACE(std::string(s.key) + " " + std::string(b.band));
      ASSERT_GE(b.range_count, 1u);
      ASSERT_LE(b.range_count, Band::MAX_RANGES);
      // Equal lower edges are allowed: G50 and G51 of ULXD both begin at 470.125 MHz.
      EXPECT_GE(b.first_lo(), prev_first_lo) << "bands ascend by their first lower edge";
      prev_first_lo = b.first_lo();
      bool overlaps_core = false;
      for (std::size_t i = 0; i < b.range_count; ++i) {
        const Range r = b.ranges()[i];
        EXPECT_LT(r.lo, r.hi);
        if (i > 0) {
          // Strictly less, so two neighbouring ranges leave a gap and a frequency belongs to at
          // most one of them.
          EXPECT_LT(b.ranges()[i - 1].hi, r.lo) << "ranges ascend without touching";
        }
        // Published to the kHz, between VHF and 2 GHz.
        EXPECT_EQ(r.lo % 1000, 0);
        EXPECT_EQ(r.hi % 1000, 0);
        EXPECT_GE(r.lo, 170 * MHZ);
        EXPECT_LE(r.hi, 2000 * MHZ);
        // A range no wider than the widest front end of the table (G55's 470-636 MHz gap included).
        EXPECT_LE(r.hi - r.lo, 200 * MHZ);
        // Strict on both sides, so a band that only touches an edge of the core does not count as
        // overlapping.
        if (r.lo < CORE_HI_HZ && r.hi > CORE_LO_HZ) overlaps_core = true;
      }
      // The us mark is stored in the table, so it has to agree with what the ranges say.
      EXPECT_EQ(b.us, overlaps_core);
      EXPECT_TRUE(b.step == 25000 || b.step == 125000);
      EXPECT_EQ(b.sp.t2o5, 0);
      EXPECT_EQ(b.sp.t2o7, 0);
      EXPECT_EQ(b.sp.t2o9, 0);
    }
  }
}

// Gives ranges, step, mark and profile literally for chosen bands, because the series facts above
// do not cover the range values. The choice includes bands with several ranges, both tuning steps
// and the differing profiles.
TEST(BandTables, RowsGivenInFull) {
  struct Row {
    const char* series;
    const char* band;
    std::vector<Range> ranges;
    Hz step;
    bool us;
    SpacingProfile sp;
  };
  // For the us mark, S1-7 begins at 606.2 MHz, below the core's upper edge of 608, and is marked;
  // S4-7 begins at 630 MHz and is not.
  const std::vector<Row> rows = {
      {"Shure/AD", "G55", {{470125000, 607875000}, {614125000, 636000000}}, 25000, true, {350000, 75000, 0, 0, 0, 0}},
      {"Shure/AD", "G57+", {{470125000, 607875000}, {614125000, 615875000}}, 25000, true, {350000, 75000, 0, 0, 0, 0}},
      {"Shure/ULXD", "G50", {{470125000, 534000000}}, 25000, true, {350000, 75000, 0, 0, 0, 0}},
      {"Shure/ULXD", "G51", {{470125000, 534000000}}, 25000, true, {350000, 75000, 0, 0, 0, 0}},
      {"Shure/ULXD",
       "AB",
       {{770250000, 805750000}, {806125000, 809750000}},
       125000,
       false,
       {350000, 75000, 0, 0, 0, 0}},
      {"Shure/ULXD",
       "X53",
       {{902400000, 907100000}, {915400000, 927600000}},
       25000,
       false,
       {1000000, 600000, 0, 0, 0, 0}},
      {"Shure/SLXD",
       "G57",
       {{470125000, 546100000}, {546150000, 551850000}, {552150000, 557850000}, {557900000, 607875000}},
       25000,
       true,
       {450000, 200000, 0, 0, 0, 0}},
      {"Shure/SLXD", "JB", {{806125000, 809750000}}, 125000, false, {450000, 125000, 0, 0, 0, 0}},
      {"Shure/PSM1000", "G10", {{470125000, 541875000}}, 25000, true, {350000, 250000, 0, 0, 0, 50000}},
      {"Shure/PSM1000",
       "A24",
       {{779250000, 787750000}, {797250000, 805750000}},
       125000,
       false,
       {350000, 250000, 0, 0, 0, 50000}},
      // Sennheiser bands whose `us` mark sits at the core's edges.
      {"Sennheiser/EW-D EM", "S1-7", {{606200000, 662000000}}, 25000, true, {600000, 200000, 0, 0, 0, 0}},
      {"Sennheiser/EW-D EM", "S4-7", {{630000000, 662000000}}, 25000, false, {600000, 200000, 0, 0, 0, 0}},
      {"Sennheiser/EW-D EM",
       "U1/5",
       {{823200000, 831800000}, {863200000, 864800000}},
       25000,
       false,
       {600000, 200000, 0, 0, 0, 0}},
      {"Sennheiser/EM 6000 US", "A5A8", {{550000000, 607800000}}, 25000, true, {400000, 0, 0, 0, 0, 0}},
      {"Sennheiser/EW 100 G3", "G", {{566000000, 608000000}}, 25000, true, {400000, 200000, 0, 0, 0, 150000}},
      {"Sennheiser/EW 500 G3", "B", {{626000000, 668000000}}, 25000, false, {400000, 200000, 0, 0, 0, 150000}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.series) + " " + row.band);
    const Band* b = find_band(row.series, row.band);
    // Fatal, since the lines below dereference the pointer.
    ASSERT_NE(b, nullptr);
    // std::span has no equality operator, so the ranges are copied into a vector to compare them.
    EXPECT_EQ(std::vector<Range>(b->ranges().begin(), b->ranges().end()), row.ranges);
    EXPECT_EQ(b->step, row.step);
    EXPECT_EQ(b->us, row.us);
    EXPECT_EQ(b->sp, row.sp);
  }
}

// Both edges belong to a range, the same rule band_for applies when it looks for hz.
bool contains(const Band& b, Hz hz) {
  for (const Range& r : b.ranges())
    if (r.lo <= hz && hz <= r.hi) return true;
  return false;
}

// G53 includes both 470.125 and 509.875 MHz, while one 25 kHz step further, 509.900, is outside.
// In G57, 546.125 MHz falls between the range ending at 546.100 and the one starting at 546.150.
// The pointers are dereferenced unchecked, so these band names must exist in the tables.
TEST(BandTables, ClosedRangesAndGaps) {
  EXPECT_TRUE(contains(*find_band("Shure/ULXD", "G53"), 509875000));
  EXPECT_TRUE(contains(*find_band("Shure/ULXD", "G53"), 470125000));
  EXPECT_FALSE(contains(*find_band("Shure/ULXD", "G53"), 509900000));
  EXPECT_FALSE(contains(*find_band("Shure/SLXD", "G57"), 546125000));
  EXPECT_TRUE(contains(*find_band("Shure/SLXD", "G57"), 546150000));
}

// Compares names and ranges only; steps and guard distances of the three series are covered by the
// series facts.
TEST(BandTables, TheThreeG3SeriesShareOnePlan) {
  const Series* a = find_series("Sennheiser/EW 300 G3");
  for (const char* key : {"Sennheiser/EW 500 G3", "Sennheiser/EW 100 G3"}) {
    const Series* b = find_series(key);
    ASSERT_EQ(a->bands.size(), b->bands.size());
    for (std::size_t i = 0; i < a->bands.size(); ++i) {
      EXPECT_EQ(a->bands[i].band, b->bands[i].band);
      // The form with two end iterators also fails when the numbers of ranges differ.
      EXPECT_TRUE(std::equal(a->bands[i].ranges().begin(), a->bands[i].ranges().end(), b->bands[i].ranges().begin(),
                             b->bands[i].ranges().end()));
    }
  }
}

// The order matters beyond display: country_for falls back to the first row, so US has to stay
// there.
TEST(Countries, SixRowsInOrder) {
  struct Row {
    const char* code;
    const char* name;
    const char* model;
    const char* tv;
    std::vector<Range> legal, exempt;
  };
  const std::vector<Row> rows = {
      {"US", "United States", "open", "us", {{470000000, 608000000}}, {}},
      {"CA", "Canada", "open", "", {{470000000, 608000000}}, {}},
      {"AU", "Australia", "open", "", {{520000000, 694000000}, {1790000000, 1800000000}}, {}},
      {"GB",
       "United Kingdom",
       "licensed",
       "",
       {{470000000, 694000000}},
       {{863000000, 865000000}, {173800000, 175000000}}},
      {"EU", "Europe (general)", "licensed", "", {{470000000, 694000000}}, {{863000000, 865000000}}},
      {"JP", "Japan", "licensed", "", {{470000000, 714000000}}, {{806125000, 809750000}}},
  };
  // Fatal, because the loop indexes the table by the number of expected rows.
  ASSERT_EQ(COUNTRIES.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Country& c = COUNTRIES[i];
    SCOPED_TRACE(rows[i].code);
    EXPECT_EQ(c.code, rows[i].code);
    EXPECT_EQ(c.name, rows[i].name);
    EXPECT_EQ(c.model, rows[i].model);
    EXPECT_EQ(c.tv, rows[i].tv);
    EXPECT_EQ(std::vector<Range>(c.legal.begin(), c.legal.end()), rows[i].legal);
    EXPECT_EQ(std::vector<Range>(c.exempt.begin(), c.exempt.end()), rows[i].exempt);
    // Licence-exempt pockets lie outside the legal ranges, so licensed countries get no suggestions.
    if (!c.open()) {
      EXPECT_TRUE(intersect_ranges(c.exempt, c.legal).empty());
    }
  }
}

// "us" yields the US row through the fallback, not by a match, because codes are case-sensitive;
// "gb" shows the same for is_country_code. An unknown code is thus never an error for country_for,
// and a caller that must tell the difference has to ask is_country_code.
TEST(Countries, LookupFallsBackToUs) {
  EXPECT_EQ(country_for("ZZ").code, "US");
  EXPECT_EQ(country_for("").code, "US");
  EXPECT_EQ(country_for("us").code, "US");
  EXPECT_EQ(country_for("JP").code, "JP");
  EXPECT_TRUE(is_country_code("EU"));
  EXPECT_FALSE(is_country_code("ZZ"));
  EXPECT_FALSE(is_country_code("gb"));
  EXPECT_FALSE(is_country_code(""));
}

// The reply names the country actually used, so "ZZ" comes back as "US". An empty tv field in the
// table turns into null.
TEST(Countries, CountryInfo) {
  struct Case {
    const char* code;
    const char* json;
  };
  const Case cases[] = {
      {"ZZ", R"({"country":"US","name":"United States","model":"open","coordinate":true,"tv":"us"})"},
      {"US", R"({"country":"US","name":"United States","model":"open","coordinate":true,"tv":"us"})"},
      {"CA", R"({"country":"CA","name":"Canada","model":"open","coordinate":true,"tv":null})"},
      {"GB", R"({"country":"GB","name":"United Kingdom","model":"licensed","coordinate":false,"tv":null})"},
      {"JP", R"({"country":"JP","name":"Japan","model":"licensed","coordinate":false,"tv":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Compares the dumped text instead of parsed objects, which also pins the order of the keys.
    EXPECT_EQ(country_info_json(c.code).dump(), c.json);
  }
  EXPECT_FALSE(country_info("EU").coordinate);
  EXPECT_EQ(country_info("EU").model, "licensed");
}

// Australia's second legal range lies above 1 GHz and must not stretch the window, which therefore
// ends at 694 MHz. The unknown code gets the window of the US.
TEST(Countries, ScanBand) {
  const std::pair<const char*, Range> cases[] = {
      {"US", {470000000, 608000000}}, {"CA", {470000000, 608000000}}, {"AU", {520000000, 694000000}},
      {"GB", {470000000, 694000000}}, {"EU", {470000000, 694000000}}, {"JP", {470000000, 714000000}},
      {"ZZ", {470000000, 608000000}},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(scan_band(code), want) << code;
}

// Covers the normalising steps as well as the prefix choice: lower case, a hyphen inside the name
// ("ULX-D4Q"), and a leading maker's name that is removed before matching. A text shorter than
// every matching prefix, like "A", finds nothing, and neither does an empty one.
TEST(SeriesKey, Examples) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"ULXD4", "Shure/ULXD"},
      {"AD4D", "Shure/AD"},
      {"ADX2", "Shure/AD"},
      {"QLXD4", "Shure/QLXD"},
      {"SLXD4D", "Shure/SLXD"},
      {"P10T", "Shure/PSM1000"},
      {"Sennheiser EW-DX", "Sennheiser/EW-D EM"},
      {"Totally Unknown 9000", std::nullopt},
      {"", std::nullopt},
      {"Shure ULX-D4Q", "Shure/ULXD"},
      {"ulxd4", "Shure/ULXD"},
      {"EW-D EM", "Sennheiser/EW-D EM"},
      {"Digital 6000", "Sennheiser/EM 6000"},
      {"EM 6000 US", "Sennheiser/EM 6000"},  // no prefix leads to the US-only series
      {"Sennheiser EW 300 G3", "Sennheiser/EW 300 G3"},
      {"EM 500 G3", "Sennheiser/EW 500 G3"},
      {"SR 300 IEM", std::nullopt},
      {"XULXD4", std::nullopt},  // prefix only, never inside the text
      {"AD", "Shure/AD"},
      {"A", std::nullopt},
  };
  for (const auto& [model, want] : cases) {
    EXPECT_EQ(series_key(model), want) << model;
    // family_of must give the same answer as series_key for every model.
    EXPECT_EQ(family_of(model), want) << model;
  }
}

// A prefix naming a series that does not exist would still give its models a key, but band_for
// would then find no series and return nullptr for every frequency.
TEST(ModelMap, EighteenPrefixesEachNamingASeries) {
  EXPECT_EQ(MODEL_MAP.size(), 18u);
  EXPECT_EQ(MODEL_MAP.front().prefix, "ADX");
  EXPECT_EQ(MODEL_MAP.back().prefix, "EM 500");
  for (const ModelPrefix& m : MODEL_MAP) {
    EXPECT_NE(find_series(m.series), nullptr) << m.prefix;
    EXPECT_NE(m.series, "Sennheiser/EM 6000 US");
  }
}

// Each row is a model, a frequency and a country with the band expected from band_for. The rows
// cover the width rule, ties, closed edges, gaps, and legality judged for the band as a whole
// instead of for the frequency itself.
TEST(BandFor, NarrowestLegalBandWins) {
  struct Case {
    const char* model;
    Hz hz;
    const char* code;
    const char* band;  // nullptr: none
  };
  // For 500 MHz, G53 wins over G50 because it ends at 509.875 MHz instead of 534, from the same
  // lower edge. At 660 MHz the country changes the answer: L50A is chosen in Japan, where 470-714
  // MHz is legal, but has no part in the US range, so K51 is left there.
  const Case cases[] = {
      {"ULXD4", 500000000, "US", "G53"},
      {"ULXD4", 520000000, "US", "G62"},
      {"ULXD4", 533950000, "US", "G50"},  // G50 and G51 tie; the earlier band wins
      // 614.5 MHz is not legal in the US, yet the narrowest band holding it still counts because
      // another of its ranges is: K54 (606-662.875 MHz) beats G57+ and G55.
      {"AD4D", 614500000, "US", "K54"},
      {"AD4D", 614500000, "JP", "K54"},
      {"AD4D", 630000000, "US", "K55"},  // K58 (622-698 MHz) is narrower but has no US-legal part
      {"ULXD4", 509875000, "US", "G53"},
      {"ULXD4", 0, "US", nullptr},
      {"MysteryMic", 550000000, "US", nullptr},
      {"ULXD4", 190000000, "US", nullptr},  // V50 has no legal overlap in the US
      {"ULXD4", 660000000, "US", "K51"},    // K51 reaches 606-608 MHz, so it counts in the US
      {"ULXD4", 660000000, "JP", "L50A"},
      {"SLXD4", 546125000, "US", "H56"},  // in the gap of G57, G54 and their kin
  };
  for (const Case& c : cases) {
    // Names the model, frequency and country in a failure message, since all rows share the same
    // checks.
    SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.hz) + " " + c.code);
    const Band* b = band_for(c.model, c.hz, c.code);
    if (c.band == nullptr) {
      EXPECT_EQ(b, nullptr);
    } else {
      // Fatal, so that a missing band is reported as a failure before b is dereferenced; the
      // remaining rows are then not run.
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->band, c.band);
    }
  }
}

}  // namespace
}  // namespace tess::rf
