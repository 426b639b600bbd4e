// Save and open of a 256-channel show with 256 face photos (about 25 MB as a file): time of
// each, and the peak resident memory of a process that does only that one operation.
//
//   build/bench/tools/bench/show_file_bench [scenes] [rounds]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "app/modules.h"
#include "core/data_folder.h"
#include "monitor/thresholds.h"
#include "rf/backups.h"
#include "rf/location.h"
#include "show/annotations.h"
#include "show/chat.h"
#include "show/current_file.h"
#include "show/host_prefs.h"
#include "show/photos.h"
#include "show/scenes.h"
#include "show/show_file.h"
#include "show/test_jpeg.h"

namespace fs = std::filesystem;
using namespace tess;

namespace {

// With eight channels to an address block, 256 channels fill the blocks 10.0.0 to 10.0.31 in
// fill().
constexpr int CHANNELS = 256;
// 256 photos of this size come to 19.2 MB of raw image data, which makes up the bulk of the show
// file.
constexpr size_t PHOTO_BYTES = 75000;

// Milliseconds on the monotonic clock. The origin is arbitrary, so only the difference of two
// calls means anything; a change of the system time during a round doesn't disturb it.
double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Puts the modules' in-memory state back to that of a newly started program on `dir`. The order
// counts: the folder exists and is the current one before anything loads, and the resets run
// before the loads so that they can't wipe what was just read.
void fresh_process_state(const fs::path& dir) {
  fs::create_directories(dir);
  core::set_data_dir(dir);
  show::reset_change_state_for_tests();
  show::reset_host_prefs_for_tests();
  show::reset_chat_for_tests();
  show::reset_scenes_for_tests();
  show::reset_show_file_for_tests();
  monitor::load_thresholds();
  rf::load_location();
  rf::load_backups();
  show::load_view();
  show::load_chat();
}

// Writes the show's content into the current data folder, so the photos folder has to exist by
// then; an ofstream creates no directories. The fixed seed gives the same photo bytes on each run,
// which keeps file sizes comparable between runs.
void fill(int scenes) {
  std::mt19937 rng(7);
  Json labels = Json::object(), colors = Json::object(), consolech = Json::object();
  for (int i = 0; i < CHANNELS; ++i) {
    const std::string key = "10.0." + std::to_string(i / 8) + "." + std::to_string(10 + i % 8) + ":1";
    labels[key] = "Performer " + std::to_string(i);
    // Starting from 100000 keeps six digits for each channel, from #100000 to #100255, and so a
    // well-formed colour.
    colors[key] = "#" + std::to_string(100000 + i);
    consolech[key] = i + 1;
    // A frame header and scan, then incompressible bytes: the size of a real face photo.
    std::string bytes = show::testing::jpeg(512, 512, {"tsq-frame:0.2,0.1,0.6,0.6"});
    bytes.resize(PHOTO_BYTES);
    // The first 200 bytes keep the JPEG's start. The mask holds the filler to 0x00 to 0x7F, so it
    // never contains 0xFF, the byte that introduces a JPEG marker.
    for (size_t k = 200; k < bytes.size(); ++k) bytes[k] = static_cast<char>(rng() & 0x7F);
    std::ofstream(show::photo_path(show::safe_key(key)), std::ios::binary) << bytes;
  }
  show::save_labels(labels);
  show::save_colors(colors);
  show::save_consolech(consolech);
  for (int s = 0; s < scenes; ++s) show::save_snapshot("Scene " + std::to_string(s + 1));
}

// The process's own peak resident size (VmHWM belongs to the program image since exec;
// the rusage maximum would carry the forking parent's size over).
long own_peak_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Peak RSS of a fresh process of this program doing one step ("rest", "save" or "open").
long peak_kb_of(const char* self, const char* step, const fs::path& root) {
  // one_step() writes its figure under this same name, for example peak_save; the two must change
  // together.
  const fs::path report = root / (std::string("peak_") + step);
  const pid_t pid = fork();
  if (pid == 0) {
    // A fresh program image starts its own VmHWM, so the photos and rounds of this process don't
    // count. If exec fails, the child leaves through _exit with 127, which skips the parent's exit
    // handlers and stdio buffers, and the parent returns -1.
    execl(self, self, "--step", step, root.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  long kb = -1;
  std::ifstream(report) >> kb;
  return kb;
}

// The child's side of peak_kb_of(). "save" reads the src folder that the parent filled and "open"
// reads the file that was saved last, so both need the timed rounds to have run. Any other step
// only loads an empty state, which is the baseline.
int one_step(const std::string& step, const fs::path& root) {
  const fs::path src = root / "src", dst = root / "dst", file = root / "Bench.tsq";
  bool ok = true;
  if (step == "save") {
    fresh_process_state(src);
    ok = show::save_show_to(file.string());
  } else if (step == "open") {
    fs::remove_all(dst);
    fresh_process_state(dst);
    ok = show::open_show(file.string()).ok;
  } else {
    fresh_process_state(root / "rest");
  }
  // Written after the step, so the peak covers it. The exit code tells the parent whether the
  // figure counts.
  std::ofstream(root / ("peak_" + step)) << own_peak_kb();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  {
    // This comes before the --step test because the child processes need the show parts installed
    // just as the timed rounds do.
    tess::http::RouteTable routes;
    tess::app::install_show_parts(tess::app::compose(routes));
  }
  if (argc == 4 && std::string(argv[1]) == "--step") return one_step(argv[2], argv[3]);
  const int scenes = argc > 1 ? std::atoi(argv[1]) : 0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  char tmpl[] = "/tmp/tess-showbench-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  const fs::path src = root / "src", dst = root / "dst", file = root / "Bench.tsq";

  fresh_process_state(src);
  // photos_dir() follows the data folder, so this has to come after the folder is set and before
  // fill() writes photos.
  fs::create_directories(show::photos_dir());
  fill(scenes);

  std::vector<double> save_ms, open_ms;
  for (int r = 0; r < rounds; ++r) {
    // The open at the end of the previous round left dst as the data folder. This returns to src,
    // outside the timed stretch.
    fresh_process_state(src);
    double t0 = now_ms();
    if (!show::save_show_to(file.string())) return 1;
    save_ms.push_back(now_ms() - t0);
    fs::remove_all(dst);
    fresh_process_state(dst);
    t0 = now_ms();
    show::OpenResult opened = show::open_show(file.string());
    open_ms.push_back(now_ms() - t0);
    if (!opened.ok) {
      std::fprintf(stderr, "open failed: %s\n", opened.error.c_str());
      return 1;
    }
  }
  const double mb = static_cast<double>(fs::file_size(file)) / 1e6;
  const long base = peak_kb_of(argv[0], "rest", root);
  const long save_peak = peak_kb_of(argv[0], "save", root);
  const long open_peak = peak_kb_of(argv[0], "open", root);
  // Sorted, the front is the minimum, the back the maximum and size / 2 the median: the third of
  // five rounds, or the upper of the two middle values for an even count.
  std::sort(save_ms.begin(), save_ms.end());
  std::sort(open_ms.begin(), open_ms.end());
  std::printf("show file: %d channels, %d photos of %zu bytes, %d scenes: %.1f MB\n", CHANNELS, CHANNELS, PHOTO_BYTES,
              scenes, mb);
  std::printf("save: median %.0f ms (min %.0f, max %.0f) over %d rounds\n", save_ms[save_ms.size() / 2],
              save_ms.front(), save_ms.back(), rounds);
  std::printf("open: median %.0f ms (min %.0f, max %.0f) over %d rounds\n", open_ms[open_ms.size() / 2],
              open_ms.front(), open_ms.back(), rounds);
  std::printf("peak RSS: save %.1f MB, open %.1f MB (the same process at rest %.1f MB); file %.1f MB\n",
              save_peak / 1e3, open_peak / 1e3, base / 1e3, mb);
  std::printf("peak RSS over file size: save %.2fx, open %.2fx\n", save_peak / 1e3 / mb, open_peak / 1e3 / mb);
  fs::remove_all(root);
  return 0;
}
