/*
 * Turns a request for an Open or Save As dialog into a helper command line, runs it and reads the
 * chosen path from its output. native_file_dialog leads: it prepares the start folder, asks
 * CURRENT_SHOW which show is open, picks folder and name, builds the argv for the platform and
 * hands it to run_dialog. Both callbacks are shared between threads under DIALOG_MUTEX; each is
 * copied under the lock and called after its release.
 */
#include "host/file_dialog.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/text.h"
#include "core/thread_annotations.h"
#include "platform/child_process.h"
#include "platform/os_notify.h"
#include "platform/user_registry.h"

namespace tess::host {
namespace {

Mutex DIALOG_MUTEX;
std::function<std::optional<std::string>()> CURRENT_SHOW GUARDED_BY(DIALOG_MUTEX);
std::function<std::optional<std::string>(const std::vector<std::string>&)> RUNNER GUARDED_BY(DIALOG_MUTEX);

using core::lower;
using core::upper;

using core::trim;

std::optional<std::string> run_dialog(const std::vector<std::string>& argv) {
  std::function<std::optional<std::string>(const std::vector<std::string>&)> runner;
  {
    MutexLock hold(DIALOG_MUTEX);
    runner = RUNNER;
  }
  if (runner) return runner(argv);
  // No lock is held here, because the dialog may stay open for up to DIALOG_LIMIT_S (15 minutes)
  // and the setters and other requests need the mutex meanwhile.
  auto res = platform::run_child(argv, DIALOG_LIMIT_S, true);
  if (!res || res->timed_out) return std::nullopt;
  // Trimming drops the line break the helper prints after the path. The exit status plays no part:
  // a cancelled dialog shows up as empty output, which native_file_dialog maps to nullopt.
  return trim(res->out);
}

}  // namespace

fs::path _documents_dir_from(platform::UserRegistry* registry, const platform::EnvLookup& env) {
  if (registry) {
    if (auto v = registry->read_text(SHELL_FOLDERS_KEY, "Personal")) {
      // The shell usually stores this value with a variable in it, such as
      // %USERPROFILE%\Documents, so it must be expanded before it can serve as a path. An empty
      // result falls through to the home folder.
      const std::string dir = platform::expand_env_vars(*v, env);
      if (!dir.empty()) return platform::path_from_utf8(dir);
    }
  }
#if defined(_WIN32)
  const auto home = env("USERPROFILE");
#else
  const auto home = env("HOME");
#endif
  // With the home variable unset or empty the result is the relative path ./Documents.
  return (home && !home->empty() ? platform::path_from_utf8(*home) : fs::path(".")) / "Documents";
}

fs::path _documents_dir() {
  return _documents_dir_from(platform::user_registry().get(), platform::env_text);
}

fs::path shows_dir() {
  const char* over = std::getenv("TESSARINE_DATA_DIR");
  // An override that is set but empty counts as not set.
  if (core::is_packaged() && !(over && *over)) return _documents_dir() / "Tessarine Shows";
  return core::data_dir() / "shows";
}

void set_current_show_source(std::function<std::optional<std::string>()> fn) {
  MutexLock hold(DIALOG_MUTEX);
  CURRENT_SHOW = std::move(fn);
}

void set_dialog_runner_for_tests(std::function<std::optional<std::string>(const std::vector<std::string>&)> fn) {
  MutexLock hold(DIALOG_MUTEX);
  RUNNER = std::move(fn);
}

std::vector<std::string> zenity_argv(bool save, const std::string& ext, const std::string& start,
                                     const std::string& name) {
  std::vector<std::string> argv = {"zenity", "--file-selection", "--file-filter=" + upper(ext) + " | *." + ext};
  if (save) {
    argv.insert(argv.end(), {"--save", "--confirm-overwrite", "--filename=" + start + "/" + name});
  } else {
    // The trailing slash makes zenity open the folder itself instead of selecting an entry of that
    // name in its parent.
    argv.push_back("--filename=" + start + "/");
  }
  return argv;
}

std::string osascript_dialog_script(bool save, const std::string& label, const std::string& start,
                                    const std::string& name) {
  using platform::applescript_quoted;
  if (save)
    return "POSIX path of (choose file name with prompt \"" + applescript_quoted("Save " + label + " as") +
           "\" default name \"" + applescript_quoted(name) + "\" default location (POSIX file \"" +
           applescript_quoted(start) + "\"))";
  return "POSIX path of (choose file with prompt \"" + applescript_quoted("Open " + label) +
         "\" default location (POSIX file \"" + applescript_quoted(start) + "\"))";
}

std::string powershell_dialog_script(bool save, const std::string& filt, const std::string& ext,
                                     const std::string& start, const std::string& name) {
  // PowerShell expands neither $ nor backticks inside single quotes, so only quote characters need
  // treatment in the texts.
  auto q = [](const std::string& s) { return "'" + platform::ps_single_quoted(s) + "'"; };
  // The output encoding is set first so that a path with non-ASCII letters arrives as UTF-8. The
  // zero-size topmost form owns the dialog and keeps it in front of other windows. Cancelling
  // writes nothing.
  return std::string(
             "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8\n"
             "Add-Type -AssemblyName System.Windows.Forms\n"
             "Add-Type -AssemblyName System.Drawing\n"
             "$d = New-Object System.Windows.Forms.") +
         (save ? "SaveFileDialog" : "OpenFileDialog") +
         "\n"
         "$d.Filter = " +
         q(filt) + "\n$d.DefaultExt = " + q(ext) + "\n$d.AddExtension = $true\n$d.InitialDirectory = " + q(start) +
         "\n$d.FileName = " + q(save ? name : "") +
         "\n"
         "$o = New-Object System.Windows.Forms.Form\n"
         "$o.TopMost = $true\n"
         "$o.ShowInTaskbar = $false\n"
         "$o.Size = New-Object System.Drawing.Size(0, 0)\n"
         "$o.StartPosition = 'CenterScreen'\n"
         "if ($d.ShowDialog($o) -eq [System.Windows.Forms.DialogResult]::OK) { [Console]::Out.Write($d.FileName) }\n";
}

std::string _with_ext(const std::string& path, const std::string& ext) {
  const std::string dot = "." + lower(ext);
  const std::string low = lower(path);
  // The length test guards the subtraction: for the path "a" and ".tsq", 1 - 4 would wrap around.
  if (low.size() >= dot.size() && low.compare(low.size() - dot.size(), dot.size(), dot) == 0) return path;
  return path + "." + ext;
}

std::optional<std::string> native_file_dialog(const std::string& kind, const std::string& label,
                                              const std::string& filt, const std::string& ext,
                                              const std::optional<std::string>& default_name,
                                              const std::optional<fs::path>& start_dir) {
  const bool save = kind == "save";
  try {
    std::error_code ec;
    fs::create_directories(start_dir ? *start_dir : shows_dir(), ec);
    // Thrown only to reach the handler below, so every failure is logged in one place and the
    // dialog still opens.
    if (ec) throw fs::filesystem_error("dialog folder", ec);
  } catch (...) {
    dbg("dialog folder");
  }
  std::optional<std::string> current;
  {
    std::function<std::optional<std::string>()> src;
    {
      MutexLock hold(DIALOG_MUTEX);
      src = CURRENT_SHOW;
    }
    try {
      if (src) current = src();
    } catch (...) {
      dbg("dialog current show");
    }
  }
  // An empty path means no open show; otherwise the start folder would be an empty path too.
  if (current && current->empty()) current.reset();
  // Folder and name are chosen separately, so a caller may pass one and leave the other to the
  // open show.
  const fs::path start = start_dir ? *start_dir : (current ? fs::path(*current).parent_path() : shows_dir());
  const std::string name =
      default_name ? *default_name : (current ? fs::path(*current).filename().string() : "Untitled." + ext);

  std::vector<std::string> argv;
#if defined(__APPLE__)
  argv = {"osascript", "-e", osascript_dialog_script(save, label, start.string(), name)};
#elif defined(_WIN32)
  // Windows Forms dialogs need a single-threaded apartment, hence -STA. The encoded form carries
  // the multi-line script past command-line quoting.
  argv = {
      "powershell",      "-STA",
      "-NoProfile",      "-NonInteractive",
      "-EncodedCommand", platform::powershell_encoded(powershell_dialog_script(save, filt, ext, start.string(), name))};
#else
  argv = zenity_argv(save, ext, start.string(), name);
#endif
  std::optional<std::string> out;
  try {
    out = run_dialog(argv);
  } catch (...) {
    dbg("file dialog");
    return std::nullopt;
  }
  if (!out || out->empty()) return std::nullopt;
  // An opened path is returned as chosen, since a changed name would no longer match the file on
  // disk.
  return save ? _with_ext(*out, ext) : *out;
}

}  // namespace tess::host
