// The operating system's own Open and Save As dialogs, run as a helper program (zenity,
// osascript or PowerShell) from the calling request thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/user_registry.h"

namespace tess::host {

namespace fs = std::filesystem;

inline constexpr double DIALOG_LIMIT_S = 900.0;
inline constexpr const char* SHOW_FILTER = "Tessarine show (*.tsq)|*.tsq";
inline constexpr const char* TIMELINE_FILTER = "CSV timeline (*.csv)|*.csv";
inline constexpr const char* EVENT_FILTER = "CSV event log (*.csv)|*.csv";

// The chosen path, or nullopt when cancelled or when no dialog could be shown.
// kind "save" is Save As; anything else is Open.
std::optional<std::string> native_file_dialog(const std::string& kind, const std::string& label = "show",
                                              const std::string& filt = SHOW_FILTER, const std::string& ext = "tsq",
                                              const std::optional<std::string>& default_name = std::nullopt,
                                              const std::optional<fs::path>& start_dir = std::nullopt);

// The user's documents folder: on Windows the shell's "Personal" folder, else (and when that
// cannot be read) "Documents" in the home folder.
fs::path _documents_dir();
inline constexpr const char* SHELL_FOLDERS_KEY =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
// The same over a given registry (none: the home folder) and environment.
fs::path _documents_dir_from(platform::UserRegistry* registry, const platform::EnvLookup& env);
// "Tessarine Shows" in the documents folder for a packaged run without a data-folder
// override, else "shows" in the data folder.
fs::path shows_dir();
// Where the dialogs learn the open show file (set by the show module); none by default.
void set_current_show_source(std::function<std::optional<std::string>()> fn);

// The command lines, built from the texts alone so the quoting can be checked anywhere.
std::vector<std::string> zenity_argv(bool save, const std::string& ext, const std::string& start,
                                     const std::string& name);
std::string osascript_dialog_script(bool save, const std::string& label, const std::string& start,
                                    const std::string& name);
std::string powershell_dialog_script(bool save, const std::string& filt, const std::string& ext,
                                     const std::string& start, const std::string& name);
// A save path gets "." + ext unless it already ends with it (any letter case).
std::string _with_ext(const std::string& path, const std::string& ext);

// Replaces the helper program run (tests): gets the argv, returns its trimmed output or nullopt.
void set_dialog_runner_for_tests(std::function<std::optional<std::string>(const std::vector<std::string>&)> fn);

}  // namespace tess::host
