// Pasted backup lists: any bytes, after the same UTF-8 cleaning the route applies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "rf/backups.h"
#include "rf/text_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto list = tess::rf::parse_backups(tess::rf::utf8_drop_invalid(raw));
  std::set<double> seen;
  for (double m : list)
    if (m < tess::rf::BACKUP_LO_MHZ || m > tess::rf::BACKUP_HI_MHZ || !seen.insert(m).second) std::abort();
  return 0;
}
