/*
 * Exercises the scan reader, the frequency list in both directions and the plan CSV. Scan texts
 * mostly go through read_all, which cuts them into small pieces for a fresh ScanReader and returns
 * the finished trace, so the joining of lines is tested along with the layouts. One test streams
 * generated rows past the bin limit instead. The list tests write a plan out and read it back,
 * then read a text that mixes separators and units.
 */
#include "rf/plan_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/support/sanitizers.h"

namespace tess::rf {
namespace {

// The default of 7 bytes makes most lines span several feed() calls. A last line without a line
// end is still read, because finish() takes what is pending.
ScanTrace read_all(std::string_view text, std::size_t piece = 7) {
  ScanReader r;
  for (std::size_t at = 0; at < text.size(); at += piece) r.feed(text.substr(at, piece));
  return r.finish();
}

TEST(ScanFile, TheVariantsOfHandheldExports) {
  struct Case {
    const char* what;
    std::string text;
    // In the junk case "1,-2,extra" counts as a reading at 1 MHz, since a trailing text field does
    // not spoil the line; with 470.025 that makes 2.
    std::size_t rows;  // readings taken, repeats included
    Hz at;
    // As level_at() returns it, so dBµV cases have 107 taken off. "dBuV by values" has 2 of 3
    // levels above 0, and 2 * 2 > 3 makes the file dBµV: 30 becomes -77.
    double level;
  };
  const std::vector<Case> cases = {
      {"MHz, dBm, comma, header", "Frequency (MHz),Level (dBm)\n470.000,-95.5\n470.025,-80\n", 2, 470025000, -80},
      {"Hz, dBm, no header", "470000000,-95.5\r\n470025000,-81.25\r\n", 2, 470025000, -81.25},
      {"kHz by header", "freq kHz;dBm\n470000;-90\n470025;-70\n", 2, 470025000, -70},
      {"semicolon with decimal commas", "470,000;-95,5\n470,025;-79,5\n", 2, 470025000, -79.5},
      {"tab separated", "470.000\t-95.5\n470.025\t-78\n", 2, 470025000, -78},
      {"dBuV by header", "MHz,dBuV\n470.000,20\n470.025,27\n", 2, 470025000, 27 - 107.0},
      {"dBuV by values", "470.000,20\n470.025,30\n470.050,-3\n", 3, 470025000, 30 - 107.0},
      {"junk, NaN, text levels, blank lines",
       "# exported\nhello\n470.000,nan\n470.025,-77\n\n470.050,abc\n1,-2,extra\n", 2, 470025000, -77},
      {"out of order and repeated: the loudest reading stays",
       "470.050,-90\n470.025,-88\n470.000,-99\n470.025,-60\n470.025,-70\n", 5, 470025000, -60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One byte, five bytes and the whole text at once must give the same trace, wherever the cuts
    // fall inside a number or a line end.
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, c.text.size()}) {
      const ScanTrace t = read_all(c.text, piece);
      EXPECT_EQ(t.rows, c.rows);
      ASSERT_TRUE(t.level_at(c.at).has_value());
      EXPECT_DOUBLE_EQ(*t.level_at(c.at), c.level);
      // Strictly ascending also proves that repeated frequencies were merged into one point;
      // level_at() needs the order for its binary search.
      for (std::size_t i = 1; i < t.pts.size(); ++i) EXPECT_LT(t.pts[i - 1].first, t.pts[i].first);
    }
  }
  EXPECT_FALSE(read_all("").level_at(470000000).has_value());
  // The trace answers up to one bin width past its ends, here 1 kHz, so 600 MHz gets no level.
  EXPECT_FALSE(read_all("470.000,-90\n").level_at(600000000).has_value());
}

// The layouts of analyser and SDR exports, the unit each is read in and what is said of it.
TEST(ScanFile, LayoutsAndUnits) {
  struct Case {
    const char* what;
    std::string text;
    const char* layout;
    const char* unit;
    const char* unit_from;
    Hz at;
    double level;
  };
  // In the sweep rows the third level belongs to 470000000 + 2 * 25000 = 470050000 Hz, and the
  // louder of -91 and -55 stays. The last case expects "span" although its first line says MHz:
  // that line is taken as the frequency columns and returns before unit names are looked for.
  const std::vector<Case> cases = {
      {"headerless kHz, by the span", "470000,-90\n470025,-70\n470050,-91\n", "pairs", "kHz", "span", 470025000, -70},
      {"headerless MHz, by the span", "470.000,-90\n470.025,-71\n", "pairs", "MHz", "span", 470025000, -71},
      {"headerless Hz, by the span", "470000000,-90\n470025000,-72\n", "pairs", "Hz", "span", 470025000, -72},
      {"Hz then many sweeps: max-hold", "470000000,-90,-95,-99\n470025000,-80,-60,-85\n", "sweeps per row", "Hz",
       "span", 470025000, -60},
      {"rtl_power rows",
       "2026-12-21, 10:00:00, 470000000, 470100000, 25000, 16, -90.1, -60.5, -91.0, -92.0, -93.0\n"
       "2026-12-21, 10:00:01, 470000000, 470100000, 25000, 16, -91.1, -65.5, -55.0, -92.0, -93.0\n",
       "sweep rows", "Hz", "layout", 470050000, -55},
      {"frequency columns, one sweep a row", "Time;470,000;470,025;470,050\n10:00;-90;-70;-95\n10:01;-91;-65;-99\n",
       "frequency columns", "MHz", "span", 470025000, -65},
      {"frequency columns with a unit header", "MHz,470.000,470.025,470.050\n1,-90,-70,-95\n2,-91,-64,-99\n",
       "frequency columns", "MHz", "span", 470025000, -64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t piece : {std::size_t{3}, c.text.size()}) {
      const ScanTrace t = read_all(c.text, piece);
      EXPECT_EQ(t.layout, c.layout);
      EXPECT_EQ(t.unit, c.unit);
      EXPECT_EQ(t.unit_from, c.unit_from);
      ASSERT_TRUE(t.level_at(c.at).has_value());
      EXPECT_DOUBLE_EQ(*t.level_at(c.at), c.level);
      EXPECT_TRUE(t.seen.empty());
    }
  }
  // A layout not understood says what it saw.
  const ScanTrace none = read_all("Report of the day\nnothing here;at all\n");
  // With no reading taken, seen carries the line count and the start of the lines that were not
  // understood.
  EXPECT_EQ(none.rows, 0u);
  EXPECT_NE(none.seen.find("2 lines"), std::string::npos) << none.seen;
  EXPECT_NE(none.seen.find("Report of the day"), std::string::npos) << none.seen;
}

// Bins start 1 kHz wide, so 2,000,000 readings need six doublings to 64 kHz, about 31,250 bins, to
// fit under the limit of 32,768.
TEST(ScanFile, TwoMillionRowsStayBounded) {
  // 2 million readings, 1 kHz apart from 470 MHz, streamed in 64 kB pieces.
  ScanReader r;
#ifdef TESS_UNDER_SANITIZER
  // A sanitizer looks for bad memory in the binning, which a tenth of the rows reach as well (the
  // bins still widen three times); all of them took 40 s under ASan.
  const int rows = 200000, loud = 123457;
#else
  // More than SCAN_RAW_MAX (1,048,576), so the unit must be settled in mid-stream from the span so
  // far, and the held readings replayed, before finish() is reached.
  const int rows = 2000000, loud = 1234567;
#endif
  // The frequency's ten digits written in place: the file is built about as fast as it is read.
  std::string chunk;
  // The last frequency, 2469999000, needs ten digits; smaller ones get a leading zero, as in
  // 0470000000.
  char digits[10];
  for (int i = 0; i < rows; ++i) {
    // The last sum is above what a 32-bit int holds, hence the long long arithmetic.
    long long hz = 470000000LL + i * 1000LL;
    for (int d = 9; d >= 0; --d, hz /= 10) digits[d] = static_cast<char>('0' + hz % 10);
    chunk.append(digits, sizeof digits);
    chunk.append(i == loud ? ",-10\n" : ",-100\n");
    if (chunk.size() > 65536) r.feed(chunk), chunk.clear();
  }
  r.feed(chunk);
  // An overlong line in the middle of the stream is skipped, not kept.
  r.feed(std::string(SCAN_LINE_MAX * 3, '9'));
  // Ends the overlong line, which is when feed() counts it as skipped; finish() drops an unended
  // overlong line without counting it.
  r.feed("\n");
  const ScanTrace t = r.finish();
  EXPECT_EQ(t.rows, static_cast<std::size_t>(rows));
  EXPECT_EQ(t.skipped, 1u);
  EXPECT_LE(t.pts.size(), SCAN_BINS_MAX);
  EXPECT_GT(t.bin_hz, 1000);
  // The loud reading survives the binning.
  EXPECT_DOUBLE_EQ(*t.level_at(470000000LL + loud * 1000LL), -10);
}

TEST(FrequencyList, RoundTripWithAwkwardNames) {
  WholePlan p;
  const std::vector<std::string> names = {"Lead vox", "Gtr, \"Stage L\"", "=SUM(A1)", "", "Ünïcode"};
  for (std::size_t i = 0; i < 10000; ++i) {
    PlannedChannel c;
    c.key = "10.0.0.1:" + std::to_string(i);
    // Indexes ending in 0 get no number, so "Lead vox" comes back many times: repeated names must
    // stay separate entries in their order.
    c.name = names[i % names.size()] + (c.key.back() == '0' ? "" : std::to_string(i));
    // Every third frequency is off the kHz grid: 470012345 Hz is written as 470.012 and read back
    // as 470012000.
    c.planned_hz = 470000000 + static_cast<Hz>(i) * 25000 + (i % 3 == 0 ? 12345 : 0);
    p.channels.push_back(c);
  }
  p.backups.push_back({"Shure/ULXD G50", {490100000, 491000000}});
  const std::vector<ListEntry> back = read_frequency_list(frequency_list(p));
  // The two spares follow the channels in the list, which accounts for the + 2.
  ASSERT_EQ(back.size(), p.channels.size() + 2);
  for (std::size_t i = 0; i < p.channels.size(); ++i) {
    const PlannedChannel& c = p.channels[i];
    EXPECT_EQ(back[i].name, c.name.empty() ? c.key : c.name);
    // Three decimals: to the nearest kHz.
    EXPECT_EQ(back[i].hz, (c.planned_hz + 500) / 1000 * 1000);
  }
  EXPECT_EQ(back.back().name, "Backup Shure/ULXD G50 2");
  EXPECT_EQ(back.back().hz, 491000000);
}

TEST(FrequencyList, ListsOfOtherTools) {
  const auto got = read_frequency_list(
      "Channel;Frequency\n\"IEM; 1\";518,250\nHH 2\t519.5\n520.125\nJunk line\nname,notanumber\nHz one,521000000\n");
  // The header, "Junk line" and "name,notanumber" hold no frequency and give no entry. The
  // separator is found per line: 518,250 after a semicolon is 518.25 MHz, and 521000000 is at
  // least 100000 and so taken as hertz.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].name, "IEM; 1");
  EXPECT_EQ(got[0].hz, 518250000);
  EXPECT_EQ(got[1].hz, 519500000);
  EXPECT_EQ(got[2].name, "");
  EXPECT_EQ(got[2].hz, 520125000);
  EXPECT_EQ(got[3].hz, 521000000);
}

TEST(PlanCsv, RowsForChannelsAndSpares) {
  WholePlan p;
  PlannedChannel c;
  c.key = "10.0.0.1:1";
  c.name = "Vox, lead";
  c.model = "ULXD4";
  c.band = "Shure/ULXD G50";
  c.current_hz = 500100000;
  c.planned_hz = 500400000;
  c.action = PlanAction::retune;
  c.rule = RULE_SPACING;
  c.why = "current frequency is too close to another carrier";
  p.channels.push_back(c);
  p.backups.push_back({"Shure/ULXD G50", {490100000}});
  // Comparing the whole text pins the column order, the CRLF line ends, the quotes around a name
  // with a comma and the empty cells of a spare's row.
  EXPECT_EQ(plan_csv(p),
            "card,name,model,band,current_mhz,planned_mhz,action,rule,why\r\n"
            "10.0.0.1:1,\"Vox, lead\",ULXD4,Shure/ULXD G50,500.100,500.400,retune,spacing,"
            "current frequency is too close to another carrier\r\n"
            ",,,Shure/ULXD G50,,490.100,backup,,\r\n");
}

}  // namespace
}  // namespace tess::rf
