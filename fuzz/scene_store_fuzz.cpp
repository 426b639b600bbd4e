// The scene store reads files anybody may have edited or damaged: the index, a scene's
// record and the active-scene record. Input: those three files, separated by NUL bytes.
// Whatever they hold, reading and recalling stay inside the data folder and never crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/data_folder.h"
#include "show/host_prefs.h"
#include "show/scenes.h"

namespace fs = std::filesystem;
using tess::Json;

namespace {

const fs::path& box() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/tess_scene_fuzz_XXXXXX";
    fs::path d = mkdtemp(tmpl);
    tess::core::set_data_dir(d / "data");
    return d;
  }();
  return dir;
}

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path root = box();
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string part[3];
  for (int i = 0, at = 0; i < 3; ++i) {
    size_t end = in.find('\0', at);
    part[i] = in.substr(std::min(static_cast<size_t>(at), in.size()),
                        end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? static_cast<int>(in.size()) : static_cast<int>(end + 1);
  }
  fs::remove_all(root / "data");
  const fs::path scenes = root / "data" / "snapshots";
  put(scenes / "index.json", part[0]);
  put(scenes / "S" / "meta.json", part[1]);
  put(scenes / "current.json", part[2]);

  tess::show::reset_scenes_for_tests();
  tess::show::load_current_scene();
  const Json index = tess::show::list_snapshots();
  for (const auto& [name, entry] : index.items()) {
    if (name.empty() || tess::show::_scene_name(name) != name || !entry.is_object()) __builtin_trap();
    tess::show::load_snapshot(name);
  }
  tess::show::_scene_name_by_number(1);
  tess::show::export_scenes();
  const Json view = tess::show::view_copy();
  if (!view.is_object()) __builtin_trap();
  // Nothing may land beside the data folder.
  for (const auto& e : fs::directory_iterator(root))
    if (e.path().filename() != "data") __builtin_trap();
  return 0;
}
