/*
 * Pins down the channel plan, the reading and writing of frequency text, and the range arithmetic,
 * mostly through tables of inputs and expected values. The cases gather around boundaries, where
 * rounding or an open end decides the result. The range tests use small bare numbers, because that
 * arithmetic does not depend on the unit.
 */
#include "rf/freq_plan.h"

#include <gtest/gtest.h>

namespace tess::rf {
namespace {

TEST(ChannelPlan, Edges) {
  EXPECT_EQ(uhf_channel_edges_hz(14), (Range{470000000, 476000000}));
  EXPECT_EQ(uhf_channel_edges_hz(22), (Range{518000000, 524000000}));
  EXPECT_EQ(uhf_channel_edges_hz(36), (Range{602000000, 608000000}));
}

TEST(ChannelPlan, ChannelOwnsItsLowerEdge) {
  const std::pair<Hz, std::optional<int>> cases[] = {
      {469999999, std::nullopt}, {470000000, 14}, {475999999, 14}, {476000000, 15},           {518000000, 22},
      {523999999, 22},           {524000000, 23}, {607999999, 36}, {608000000, std::nullopt}, {0, std::nullopt},
  };
  for (const auto& [hz, ch] : cases) EXPECT_EQ(channel_for_hz(hz), ch) << hz;
  // Both the first and the last hertz of each channel must lead back to its number, which ties the
  // two functions to the same 6 MHz grid.
  for (int ch = 14; ch <= 36; ++ch) {
    EXPECT_EQ(channel_for_hz(uhf_channel_edges_hz(ch).lo), ch);
    EXPECT_EQ(channel_for_hz(uhf_channel_edges_hz(ch).hi - 1), ch);
  }
}

TEST(FreqText, ReadsTheFirstWordAsMhz) {
  const std::pair<const char*, Hz> cases[] = {
      {"512.050 MHz", 512050000},
      {"507.150 MHz", 507150000},
      {"512.100", 512100000},
      {"  600.0125 MHz", 600012500},
      {"578", 578000000},
      {"+578.5 MHz", 578500000},
      {"5.12e2 MHz", 512000000},
      {"0.0000004 MHz", 0},  // 0.4 Hz rounds to nothing
      {"0.0000006 MHz", 1},
      {"N/A", 0},
      {"", 0},
      {"---.--- MHz", 0},
      {"MHz 512.1", 0},
      {"512.1MHz", 0},
      {"512,100 MHz", 0},
      {"nan MHz", 0},
      {"inf", 0},
      {"1e400 MHz", 0},
      {"1e12 MHz", 0},  // beyond any radio frequency
      {"+-5", 0},
  };
  // The quotes in the failure message keep the empty text visible.
  for (const auto& [text, hz] : cases) EXPECT_EQ(_freq_hz(text), hz) << '"' << text << '"';
}

TEST(FreqText, Formats) {
  const std::pair<Hz, const char*> cases[] = {
      {507150000, "507.150 MHz"}, {512100000, "512.100 MHz"}, {1240125000, "1240.125 MHz"}, {600012500, "600.013 MHz"},
      {600012499, "600.012 MHz"}, {0, "---.--- MHz"},         {-5, "---.--- MHz"},          {999, "0.001 MHz"},
  };
  for (const auto& [hz, text] : cases) EXPECT_EQ(freq_text(hz), text) << hz;
  // Only whole kHz survive the trip through three decimals; 600012500 would come back as
  // 600013000.
  for (Hz hz : {470000000LL, 507150000LL, 608000000LL, 1799975000LL}) EXPECT_EQ(_freq_hz(freq_text(hz)), hz);
}

TEST(FreqText, MhzRoundedToThreeDecimals) {
  EXPECT_DOUBLE_EQ(mhz3(500375000), 500.375);
  EXPECT_DOUBLE_EQ(mhz3(517975000), 517.975);
  EXPECT_DOUBLE_EQ(mhz3(500000400), 500.0);
  EXPECT_DOUBLE_EQ(mhz3(500000600), 500.001);
}

TEST(Ranges, Intersect) {
  const Range a[] = {{470, 510}, {520, 540}};
  const Range w[] = {{500, 525}, {530, 600}};
  // The first range meets only the first window; the second meets both, and the results follow
  // that order.
  EXPECT_EQ(intersect_ranges(a, w), (std::vector<Range>{{500, 510}, {520, 525}, {530, 540}}));
  const Range touch[] = {{510, 520}};
  EXPECT_TRUE(intersect_ranges(a, touch).empty()) << "a shared end point is no overlap";
}

TEST(Ranges, SubtractHoles) {
  const Range tv[] = {{518, 524}, {524, 530}};
  // The first hole leaves {470, 518} and {524, 608}. The second starts exactly at 524, so only
  // {530, 608} remains of the upper piece.
  EXPECT_EQ(subtract_holes({{470, 608}}, tv), (std::vector<Range>{{470, 518}, {530, 608}}));
  const Range edge[] = {{470, 476}, {602, 608}, {700, 710}};
  // Holes flush with an end trim it without leaving an empty piece, and the one at 700 touches
  // nothing.
  EXPECT_EQ(subtract_holes({{470, 608}}, edge), (std::vector<Range>{{476, 602}}));
  const Range beyond[] = {{608, 614}};
  // A hole that begins where the range ends leaves it whole.
  EXPECT_EQ(subtract_holes({{470, 608}}, beyond), (std::vector<Range>{{470, 608}}));
  const Range cover[] = {{400, 700}};
  EXPECT_TRUE(subtract_holes({{470, 608}, {610, 620}}, cover).empty());
}

}  // namespace
}  // namespace tess::rf
