// Native desktop notifications: shown in the background, never failing or blocking the caller.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tess::app {

inline constexpr const char* APP_ID = "Quillfen.Tessarine.app";
inline constexpr double NOTIFY_LIMIT_S = 8.0;

// Shows a notification on a short-lived "osnotify" thread and returns at once.
void notify(const std::string& title, const std::string& body = "");
// Icon of the Windows toasts.
void set_icon(const std::filesystem::path& path);

// Replaces what notify() runs (tests); nullptr restores the platform notifier.
void set_notifier_for_tests(std::function<void(const std::string&, const std::string&)> fn);

// The command each platform runs, built from the texts alone (kept apart so the quoting can
// be checked on any system).
std::vector<std::string> notify_send_argv(const std::string& title, const std::string& body);
std::vector<std::string> osascript_notify_argv(const std::string& title, const std::string& body);
std::string xml_escape(const std::string& text);
std::string toast_xml(const std::string& title, const std::string& body, const std::string& icon_url);
// The PowerShell script that shows toast_xml under APP_ID.
std::string toast_script(const std::string& xml);
// PowerShell's -EncodedCommand form: base64 of the UTF-16LE text.
std::string powershell_encoded(const std::string& utf8_script);
// Text inside a PowerShell single-quoted string: every kind of single quote doubled.
std::string ps_single_quoted(const std::string& text);
// Text inside an AppleScript double-quoted string: backslash and double quote escaped.
std::string applescript_quoted(const std::string& text);
// The first n characters (UTF-8 code points) of text.
std::string cut_chars(const std::string& text, size_t n);
// Whether path lies in the temporary folder tmp (case-insensitive on the resolved paths).
bool _in_temp_dir(const std::filesystem::path& path, const std::filesystem::path& tmp);

}  // namespace tess::app
