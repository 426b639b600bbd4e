// Finding and loading the analyser makers' own libraries at run time (dlopen). The
// libraries come from the vendors' installers; only the calls our drivers make are bound.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/json_text.h"

namespace tess::spectrum {

// Candidate library paths in search order, each once.
std::vector<std::string> _find_vendor_libs(const std::vector<std::string>& file_names,
                                           const std::vector<std::string>& folder_patterns, const char* folder_var,
                                           const char* file_var);

// One loaded library: its handle and the bound functions by name.
struct VendorLib {
  void* handle = nullptr;
  std::string path;
  std::vector<std::pair<std::string, void*>> functions;
  void* fn(const std::string& name) const;
};

// Per-vendor search state: searched once per process, failure included.
struct VendorSearch {
  bool searched = false;
  VendorLib lib;      // handle null when nothing loaded
  std::string error;  // last load failure: path, kind and message joined by ": "
};

// Sets OMP_WAIT_POLICY=PASSIVE and KMP_BLOCKTIME=0 unless already set.
void _quiet_vendor_runtimes();
// Tries the candidates in order; the first that loads with every function wins.
void _load_first(VendorSearch& state, const std::vector<std::string>& candidates,
                 const std::vector<std::string>& functions);

// {"harogic": {"path", "error"}, "signal_hound_bb": {...}, "signal_hound_sm": {...}} for diagnostics.
Json vendor_lib_diagnostics();
// Forgets every search (tests).
void reset_vendor_libs_for_tests();

}  // namespace tess::spectrum
