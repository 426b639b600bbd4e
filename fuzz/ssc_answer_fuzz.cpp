// SSC v1 answers and SSC v2 resources as a receiver (or anything on its address) may send them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "backends/sennheiser_ssc/ssc_protocol.h"

// Parses the input as one answer and, when that works, applies the same tree to a v1 channel map
// twice, at 1.0 and 1.5, so the second pass runs over records that are already filled. The map
// must then hold V1_CHANNELS entries with levels from 0 to 100 and names within TEXT_MAX. The same
// tree finally goes through the v2 functions on a single card.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tess::backends::sennheiser_ssc;
  if (size > 2 * V1_ANSWER_MAX) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto tree = parse_answer(bytes);
  if (!tree) return 0;
  SscChannels chans;
  apply_ssc_state(chans, *tree, V1_CHANNELS, 1.0);
  apply_ssc_state(chans, *tree, V1_CHANNELS, 1.5);
  if (chans.size() != V1_CHANNELS) __builtin_trap();
  for (const auto& [n, c] : chans) {
    const auto& rec = c.rec;
    for (const char* k : {"rf_level", "audio_level"}) {
      const int v = rec[k].get<int>();
      if (v < 0 || v > 100) __builtin_trap();
    }
    if (rec["name"].get<std::string>().size() > TEXT_MAX) __builtin_trap();
    // The battery may hold something other than a number, so the type test comes first.
    if (rec["battery"].is_number() && (rec["battery"].get<int>() < 0 || rec["battery"].get<int>() > 5))
      __builtin_trap();
  }
  tess::Json card = new_v2_card();
  apply_v2_channel(card, *tree);
  apply_v2_meters(card, &*tree, &*tree, &*tree);
  apply_v2_battery(card, *tree);
  apply_v2_rf(card, *tree);
  read_v2_identity(*tree);
  if (card["q_level"].is_number() && (card["q_level"].get<int>() < 0 || card["q_level"].get<int>() > 100))
    __builtin_trap();
  return 0;
}
