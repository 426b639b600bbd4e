/*
 * Simulates a rig of receivers in memory and prepares the data folder that benchmark programs
 * read. Readings are computed from the wall clock and held in a snapshot under a lock, so callers
 * between refreshes get copies of the same values. Annotations are keyed by the same address text
 * and channel number that the status uses, which is what ties the two together. The data folder
 * has to be set before annotations are written, and both need the same device and channel counts.
 */
#include "tools/bench/synthetic_rig.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "backends/live_set.h"
#include "core/data_folder.h"
#include "show/annotations.h"
#include "show/photos.h"

namespace tess::bench {

std::string SyntheticRig::address(int d) {
  return "10.20." + std::to_string(d / 200) + "." + std::to_string(d % 200 + 10);
}

backends::StatusMap SyntheticRig::get_status() {
  using namespace std::chrono;
  const double t = duration<double>(system_clock::now().time_since_epoch()).count();
  MutexLock hold(lock_);
  // The initial -1 makes the first call generate. Generation runs with the lock held, so
  // simultaneous callers wait and then share one result.
  if (t - made_at_ >= 1.0) {
    last_ = generate(t);
    made_at_ = t;
  }
  return last_;
}

std::optional<Json> SyntheticRig::status() {
  return Json{{"name", "Synthetic"}, {"configured", true}, {"connected", devices_}, {"devices", devices_}};
}

backends::StatusMap SyntheticRig::generate(double t) const {
  Json out = Json::object();
  for (int d = 0; d < devices_; ++d) {
    const std::string ip = address(d);
    Json chans = Json::object();
    for (int c = 1; c <= channels_; ++c) {
      // A phase per device and channel keeps the channels from moving in step.
      const double ph = d * 0.7 + c;
      // Swings between 70 and 90; the integer division below turns that into -78 to -73 for
      // rf_dbm.
      const int rf = static_cast<int>(80 + 10 * std::sin(t / 3 + ph));
      char freq[32];
      // Carriers step by 0.425 from one channel to the next: with 4 channels, device 1 channel 1
      // is number 5, at 472.250 MHz.
      std::snprintf(freq, sizeof freq, "%.3f MHz", 470.125 + (d * channels_ + c) * 0.425);
      chans[std::to_string(c)] = Json{{"name", "Ch " + std::to_string(d * channels_ + c)},
                                      {"frequency", freq},
                                      {"online", true},
                                      {"rf_level", rf},
                                      {"audio_level", static_cast<int>(50 + 30 * std::fabs(std::sin(t + ph)))},
                                      {"battery", (d + c) % 6},
                                      {"battery_runtime", ((d + c) % 6) * 90},
                                      {"rf_dbm", -95 + rf / 4},
                                      {"q_level", "N/A"}};
    }
    out[ip] = Json{{"ip", ip},
                   {"model", "ULXD4Q"},
                   {"device_id", "RIG " + std::to_string(d)},
                   {"online", true},
                   {"channels", std::move(chans)}};
  }
  return out;
}

void install_rig(int devices, int channels) {
  auto rig = std::make_shared<SyntheticRig>(devices, channels);
  // The lambda holds the shared pointer, so the rig outlives this function and every client built
  // from it wraps the same snapshot.
  backends::reset_for_tests(
      [rig] { return std::make_shared<backends::MultiClient>(backends::MultiClient::List{rig}); });
}

std::string bench_data_dir(const std::string& tag) {
  namespace fs = std::filesystem;
  // The process id keeps simultaneous runs apart; clearing the folder removes leftovers from an
  // earlier process with the same id.
  const fs::path dir = fs::temp_directory_path() / ("tess_" + tag + "_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  core::set_data_dir(dir);
  std::ifstream in(fs::path(TESS_SOURCE_DIR) / "demo_faces" / "10_10_21_10_1.jpg", std::ios::binary);
  std::stringstream face;
  face << in.rdbuf();
  return face.str();
}

void annotate_rig(int devices, int channels, const std::string& jpeg) {
  Json labels = Json::object(), colors = Json::object(), groups = Json::object(), consolech = Json::object(),
       links = Json::object();
  std::filesystem::create_directories(show::photos_dir());
  for (int d = 0; d < devices; ++d) {
    for (int c = 1; c <= channels; ++c) {
      const std::string k = SyntheticRig::address(d) + ":" + std::to_string(c);
      const int n = d * channels + c;
      labels[k] = "Performer " + std::to_string(n);
      colors[k] = n % 2 ? "#ff8800" : "teal";
      groups[k] = "Band " + std::to_string(n % 5);
      // Stays within 1 to 999: channel 1 gets 2, and channel 999 wraps to 1.
      consolech[k] = n % 999 + 1;
      // Odd devices link to the same channel on the even device before them, so device 0 is never
      // a source.
      if (d % 2 == 1) links[k] = SyntheticRig::address(d - 1) + ":" + std::to_string(c);
      // Beside and renamed, as uploads do: scenes share photo files, so none is rewritten in place.
      const auto path = show::photo_path(show::safe_key(k));
      auto tmp = path;
      tmp += ".tmp";
      // The temporary stream closes at the end of this statement, so the bytes are flushed before
      // the rename.
      std::ofstream(tmp, std::ios::binary) << jpeg;
      std::filesystem::rename(tmp, path);
    }
  }
  show::save_labels(labels);
  show::save_colors(colors);
  show::save_groups(groups);
  show::save_consolech(consolech);
  show::save_iemlinks(links);
}

}  // namespace tess::bench
