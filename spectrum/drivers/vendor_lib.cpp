/*
 * Searches the disk for vendor libraries and binds the functions the drivers ask for.
 * _find_vendor_libs turns file and folder patterns into an ordered path list, and _load_first
 * walks that list until one library offers every wanted function, leaving the result or the last
 * error in a VendorSearch. The diagnostics and the test reset take VENDOR_MUTEX themselves, so
 * they must not be called with it held; _load_first takes no lock and relies on its caller for
 * that.
 */
#include "spectrum/drivers/vendor_lib.h"

#include <dlfcn.h>
#include <fnmatch.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "spectrum/drivers/vendor_state.h"

namespace tess::spectrum {
namespace fs = std::filesystem;
namespace {

// A variable set to empty text counts as unset, and a null name is allowed.
const char* env(const char* name) {
  const char* v = name ? std::getenv(name) : nullptr;
  return v && *v ? v : nullptr;
}

bool matches_any(const std::string& name, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns)
    if (fnmatch(p.c_str(), name.c_str(), 0) == 0) return true;
  return false;
}

void add(std::vector<std::string>& out, const std::string& p) {
  if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
}

// Directory order is unspecified, so the matches are sorted to make the search order repeatable. A
// folder that is absent or unreadable just ends the loop through the error code instead of
// throwing.
void files_in(const fs::path& dir, const std::vector<std::string>& names, std::vector<std::string>& out) {
  std::error_code ec;
  std::vector<std::string> found;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2) && matches_any(it->path().filename().string(), names))
      found.push_back(it->path().string());
  }
  std::sort(found.begin(), found.end());
  for (auto& f : found) add(out, f);
}

// Files of a folder come before those of its subfolders. Depth runs from 0 to 4, so the search
// reaches four levels below the start; linked folders are skipped, which keeps it from running in
// circles.
void search_tree(const fs::path& dir, const std::vector<std::string>& names, int depth, std::vector<std::string>& out) {
  files_in(dir, names, out);
  if (depth >= 4) return;
  std::error_code ec;
  std::vector<fs::path> subs;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2) && !it->is_symlink(e2)) subs.push_back(it->path());
  }
  std::sort(subs.begin(), subs.end());
  for (auto& s : subs) search_tree(s, names, depth + 1, out);
}

}  // namespace

std::vector<std::string> _find_vendor_libs(const std::vector<std::string>& names,
                                           const std::vector<std::string>& patterns, const char* folder_var,
                                           const char* file_var) {
  std::vector<std::string> out;
  // A file named by the environment goes first and isn't checked for existence, so a wrong path
  // shows up as a load error.
  if (const char* f = env(file_var)) add(out, f);
  for (const char* d : {"/usr/local/lib", "/opt/homebrew/lib", "/usr/lib"}) files_in(d, names, out);
  std::vector<std::string> roots;
  const char* own = env(folder_var);
  if (own) roots.push_back(own);
  roots.push_back("/Applications");
  roots.push_back("/opt");
  // Only the home folder's own entries: its Documents, Desktop and Downloads stay private.
  if (const char* home = env("HOME")) roots.push_back(home);
  for (const auto& root : roots) {
    // Only the folder given by the variable is searched whole; in the other roots just the
    // subfolders whose names match a pattern are entered.
    if (own && root == own) search_tree(root, names, 0, out);
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (it->is_directory(e2) && matches_any(it->path().filename().string(), patterns)) entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    for (auto& e : entries) search_tree(e, names, 0, out);
  }
  return out;
}

void* VendorLib::fn(const std::string& name) const {
  for (const auto& [n, p] : functions)
    if (n == name) return p;
  return nullptr;
}

void _quiet_vendor_runtimes() {
  // The final 0 keeps a value the user has already set. This runs before dlopen because a library
  // may read its environment as it loads.
  setenv("OMP_WAIT_POLICY", "PASSIVE", 0);
  setenv("KMP_BLOCKTIME", "0", 0);
}

void _load_first(VendorSearch& state, const std::vector<std::string>& candidates,
                 const std::vector<std::string>& functions) {
  // Set before any attempt, so a search that finds nothing is also marked as done.
  state.searched = true;
  for (const auto& path : candidates) {
    _quiet_vendor_runtimes();
    // Clears an older message so that the one read after a failed dlopen belongs to this path.
    dlerror();
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = dlerror();
      state.error = path + ": load failed: " + (e ? e : "unknown");
      continue;
    }
    VendorLib lib;
    lib.handle = h;
    lib.path = path;
    bool ok = true;
    // A library lacking even one function is closed and the next candidate tried, so a stored lib
    // has all the requested names bound.
    for (const auto& f : functions) {
      void* p = dlsym(h, f.c_str());
      if (!p) {
        state.error = path + ": missing function: " + f;
        ok = false;
        break;
      }
      lib.functions.push_back({f, p});
    }
    if (!ok) {
      dlclose(h);
      continue;
    }
    state.lib = std::move(lib);
    return;
  }
}

Json vendor_lib_diagnostics() {
  Json j = Json::object();
  auto one = [](VendorSearch& s) {
    return Json{{"path", s.lib.handle ? s.lib.path : std::string()}, {"error", s.error}};
  };
  MutexLock hold(VENDOR_MUTEX);
  j["harogic"] = one(HAROGIC_LIB);
  j["signal_hound_bb"] = one(BB_LIB);
  j["signal_hound_sm"] = one(SM_LIB);
  return j;
}

void reset_vendor_libs_for_tests() {
  MutexLock hold(VENDOR_MUTEX);
  for (VendorSearch* s : {&HAROGIC_LIB, &BB_LIB, &SM_LIB}) {
    // Closing unloads code that bound function pointers refer to, so no driver may still be using
    // them.
    if (s->lib.handle) dlclose(s->lib.handle);
    *s = VendorSearch{};
  }
}

}  // namespace tess::spectrum
