// The spectrum monitor with the simulated analyser on a dense plan (carriers 400 to 525 kHz
// apart on a 1 kHz raster, as a full show gets): CPU of the monitor thread, of the whole
// process (with one get_rf() a second, as the status assembly reads it) and the process's
// VmHWM. One plan size per run, so the high-water mark is that plan's.
// Usage: rf_monitor_bench [channels=512] [seconds=30]
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "spectrum/rf_monitor.h"

namespace {

double ticks_to_s(long long t) {
  return static_cast<double>(t) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// utime + stime of one /proc stat file, and its thread name.
double stat_cpu(const std::string& path, std::string* name = nullptr) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return 0;
  if (name) *name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string x; rest >> x;) f.push_back(x);
  return ticks_to_s(std::stoll(f.at(11)) + std::stoll(f.at(12)));
}

double thread_cpu(const char* want) {
  double sum = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string name;
    const double c = stat_cpu(std::string("/proc/self/task/") + e->d_name + "/stat", &name);
    if (name == want) sum += c;
  }
  closedir(d);
  return sum;
}

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tess::spectrum;
  const int channels = argc > 1 ? std::atoi(argv[1]) : 512;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 30;
  std::vector<double> plan;
  unsigned x = 4711;
  double f = 470.2e6;
  for (int i = 0; i < channels; ++i) {
    plan.push_back(f);
    f += 400e3 + 1e3 * static_cast<double>(((x = x * 1103515245u + 12345u) >> 16) % 126);
  }
  RFMonitor m(true);
  m.set_targets(plan);
  const double cpu0 = stat_cpu("/proc/self/stat");
  const auto t0 = std::chrono::steady_clock::now();
  m.start();
  size_t readings = 0;
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    m.set_targets(plan);
    readings = m.get_rf()["channels"].size();
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double rf = thread_cpu("rf-monitor-sim"), all = stat_cpu("/proc/self/stat") - cpu0;
  std::printf(
      "rf_monitor_bench: %d channels (%zu clusters), %.0f s: rf-monitor thread %.2f %% of one core, "
      "process %.2f %%, VmHWM %.1f MB, VmRSS %.1f MB, %zu readings\n",
      channels, _cluster(plan).size(), wall, rf / wall * 100, all / wall * 100, status_kb("VmHWM:") / 1024.0,
      status_kb("VmRSS:") / 1024.0, readings);
  m.stop();
  return 0;
}
