/*
 * Checks how text lines from Yamaha desks and raw MIDI bytes become scene numbers, with strings in
 * place of a connection. Tables cover the line parsers and the MIDI decoder. The YamahaFeed tests
 * keep one feed over several calls, because each result depends on what came before: the product
 * name decides which addresses are queried, and a notification turns the next answer into a recall
 * event.
 */
#include "console/scene_feeds.h"

#include <gtest/gtest.h>

namespace tess::console {
namespace {

using namespace std::string_literals;

// Position in the list counts: the second address adds 100, so "scene_b 3" is scene 103, while the
// single CL address leaves 12 as 12.
const std::vector<std::string> TF = {"scene_a", "scene_b"}, CL = {"MIXER:Lib/Scene"};

TEST(YamahaLines, SceneAndTitleLines) {
  // Each line goes through a scene parser and the title parser, so an empty column checks that the
  // line is refused there.
  const struct {
    std::string line;
    bool rivage;
    std::vector<std::string> addrs;
    std::optional<long long> scene;
    std::optional<DeskTitle> title;
  } cases[] = {
      {"OK sscurrent_ex scene_b 3", false, TF, 103, {}},
      {"OK sscurrent_ex scene_a 5 modified", false, TF, 5, {}},
      {"OK sscurrent_ex MIXER:Lib/Scene 12", false, CL, 12, {}},
      {"OK sscurrent_ex scene_b 0 unmodified", false, CL, {}, {}},
      {"ERROR sscurrent_ex scene_b InvalidArgument", false, TF, {}, {}},
      {"OK sscurrent_ex scene_a 5.5", false, TF, {}, {}},
      {R"(OK ssinfo_ex scene_a 1 "01" "Podcasting" "Podcast Host & Panelists" user)",
       false,
       TF,
       {},
       DeskTitle{1, "Podcasting"}},
      {R"(OK ssinfo_ex scene_b 2 "02" "G CHEER" " WEAR EARPLUGS" user)", false, TF, {}, DeskTitle{102, "G CHEER"}},
      {R"(OK ssinfo_ex scene_a 3 "03" "" "" user)", false, TF, {}, DeskTitle{3, std::nullopt}},
      {R"(OK sscurrentt_ex MIXER:Lib/Scene "15.00" unmodified)", true, CL, 15, {}},
      {R"(OK sscurrentt_ex MIXER:Lib/Scene "4.50" modified)", true, CL, 4, {}},
      {R"(OK sscurrentt_ex MIXER:Lib/Scene "1e999")", true, CL, {}, {}},
      {R"(OK ssinfot_ex MIXER:Lib/Scene "15.00" 4 "Band" "" user)", true, CL, {}, DeskTitle{15, "Band"}},
      {R"(OK ssinfot_ex MIXER:Lib/Scene "nan" 4 "x" "" user)", true, CL, {}, {}},
      {"NOTIFY sscurrent_ex MIXER:Lib/Scene 4", true, CL, {}, {}},
  };
  for (const auto& c : cases) {
    // The Rivage parser takes a quoted decimal and drops the fraction, so "4.50" is 4; the other
    // one refuses 5.5.
    const auto s = c.rivage ? _rivage_scene_from_line(c.line, false) : _yamaha_scene_from_line(c.line, c.addrs, false);
    EXPECT_EQ(s ? std::optional(s->number) : std::nullopt, c.scene) << c.line;
    EXPECT_EQ(_yamaha_title_from_line(c.line, c.addrs), c.title) << c.line;
  }
  // An empty quoted field keeps its place, or the fields after it would shift by one.
  EXPECT_EQ(_split_quoted(R"(OK a "b c" "" d)"), (std::vector<std::string>{"OK", "a", "b c", "", "d"}));
}

TEST(YamahaLines, ModelsAndTheirSceneAddresses) {
  EXPECT_EQ(_yamaha_scene_addrs("TF5"), TF);
  EXPECT_EQ(_yamaha_scene_addrs("dm3 standard"), TF);
  EXPECT_EQ(_yamaha_scene_addrs("QL1"), CL);
  EXPECT_EQ(_yamaha_scene_addrs("DSP-RX-EX"), CL);
  EXPECT_TRUE(_yamaha_scene_addrs("RIVAGE PM10 CS-R10").empty());
  EXPECT_TRUE(_is_rivage("DSP-R10"));
  EXPECT_FALSE(_is_rivage("CL5"));
}

TEST(YamahaFeed, ConversationWithATf) {
  YamahaFeed f;
  f.lockstep = true;
  auto out = f.feed("OK devinfo productname \"TF5\"\nOK sscurrent_ex scene_a 7\n");
  // The product name sets off one query per scene address; the answer in the same chunk adds a
  // title request for scene 7.
  EXPECT_EQ(out.send, "sscurrent_ex scene_a\nsscurrent_ex scene_b\nssinfo_ex scene_a 7\n");
  EXPECT_EQ(out.scenes, (std::vector<DeskScene>{{7, std::nullopt, false}}));
  // A bare notification asks again; the answer is a recall event. Lines may come in pieces.
  out = f.feed("NOTIFY sscurrent_ex scene_a\nOK sscurr");
  EXPECT_EQ(out.send, "sscurrent_ex scene_a\nsscurrent_ex scene_b\n");
  EXPECT_TRUE(out.scenes.empty());
  // The two pieces join to "OK sscurrent_ex scene_b 4", which is 100 + 4 = 104.
  out = f.feed("ent_ex scene_b 4\n");
  EXPECT_EQ(out.scenes, (std::vector<DeskScene>{{104, std::nullopt, true}}));
  // An empty product name throws, while a name the feed does not follow comes back in unsupported.
  EXPECT_THROW(YamahaFeed().feed("OK devinfo productname \"\"\n"), std::runtime_error);
  EXPECT_EQ(YamahaFeed().feed("OK devinfo productname \"PM10\"\n").unsupported, "PM10");
}

TEST(YamahaFeed, RivageFollowsOnlyTheTextReply) {
  YamahaFeed f;
  auto out = f.feed("OK devinfo productname \"DSP-RX\"\n");
  EXPECT_EQ(out.send, "sscurrentt_ex MIXER:Lib/Scene\n");
  // The list position of a recall notification is never a scene number.
  out = f.feed("NOTIFY sscurrent_ex MIXER:Lib/Scene 4\n");
  EXPECT_TRUE(out.scenes.empty());
  EXPECT_EQ(out.send, "sscurrentt_ex MIXER:Lib/Scene\n");
  out = f.feed("OK sscurrentt_ex MIXER:Lib/Scene \"15.50\"\n");
  EXPECT_EQ(out.scenes, (std::vector<DeskScene>{{15, std::nullopt, true}}));
}

TEST(YamahaFeed, AMegabyteWithoutLineEndIsDropped) {
  YamahaFeed f;
  f.feed("OK devinfo productname \"CL5\"\n");
  const std::string junk(4096, 'x');
  for (int i = 0; i < 256; ++i) f.feed(junk);
  // One chunk of slack, since the buffer may pass the limit by the chunk just added.
  EXPECT_LE(f.buffer.size(), RCP_BUFFER_MAX + junk.size());
  // After a discarded run, the next line end closes a fragment; the line after it counts.
  f.feed("\nOK sscurrent_ex MIXER:Lib/Scene 9\n");
  EXPECT_EQ(f.feed("OK sscurrent_ex MIXER:Lib/Scene 10\n").scenes.at(0).number, 10);
}

TEST(AhMidi, BankSelectProgramChangeAndRunningStatus) {
  const struct {
    // Written with the s suffix, which keeps the zero bytes at which a plain C string would end.
    std::string bytes;
    // A scene is bank * 128 + program + 1: bank 2, program 5 give 256 + 5 + 1 = 262. Under running
    // status a following 6 is another program change, 263.
    std::vector<long long> want;
  } cases[] = {
      {"\xB0\x00\x02\xC0\x05"s, {262}},
      {"\xB0\x00\x02\xC0\x05\x06"s, {262, 263}},
      {"\xB0\x00\xF8\x02\xC0\xF8\x05"s, {262}},
      {"\xC3\x00"s, {1}},                          // no bank select yet: bank 0, any channel
      {"\x05\x06"s, {}},                           // data without a status
      {"\xC0\x05\xF0\x01\x02\x03\xF7\x06"s, {6}},  // SysEx ends running status
      {"\xD0\x10\xC0\x01"s, {2}},                  // channel pressure takes one byte
      {"\xB0\x07\x40\xC0\x00"s, {1}},              // other controllers change nothing
  };
  for (const auto& c : cases) EXPECT_EQ(AhFeed().feed(c.bytes), c.want);
  // State holds across chunks, and SysEx of any length is stepped over.
  AhFeed f;
  // The bank value comes a chunk after its controller number and outlasts the SysEx: 1 * 128 + 0 +
  // 1 = 129.
  EXPECT_TRUE(f.feed("\xB0\x00"s).empty());
  EXPECT_TRUE(f.feed("\x01"s).empty());
  EXPECT_TRUE(f.feed("\xF0"s + std::string(200000, '\x11') + "\xF7"s).empty());
  EXPECT_EQ(f.feed("\xC0\x00"s), (std::vector<long long>{129}));
}

}  // namespace
}  // namespace tess::console
