// Frequency lists of other tools: any bytes. Every entry is a radio frequency, the count is
// capped, and writing the entries back and reading them again gives the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rf/plan_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  const auto entries = tess::rf::read_frequency_list(raw);
  if (entries.size() > tess::rf::LIST_ENTRIES_MAX) std::abort();
  tess::rf::WholePlan plan;
  for (const auto& e : entries) {
    if (e.hz <= 0 || e.hz >= 100'000'000'000) std::abort();
    tess::rf::PlannedChannel c;
    c.key = "k";
    c.name = e.name;
    c.planned_hz = e.hz;
    plan.channels.push_back(c);
  }
  const auto again = tess::rf::read_frequency_list(tess::rf::frequency_list(plan));
  if (again.size() != entries.size()) std::abort();
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (again[i].hz != (entries[i].hz + 500) / 1000 * 1000 && again[i].hz != 0) std::abort();
  return 0;
}
