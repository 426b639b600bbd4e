// Native desktop notifications: shown in the background, never failing or blocking the caller.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/user_registry.h"

namespace tess::platform {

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

inline constexpr const char* TOAST_ICON_FILE = "Tessarine_toast.png";
// Writes png as TOAST_ICON_FILE in folder unless that file exists, and makes it the toast icon.
// Returns its path; throws when it cannot be written.
std::filesystem::path install_toast_icon(const std::string& png, const std::filesystem::path& folder);

// The macOS user-notification centre, as far as one notification uses it.
class NotificationCentre {
 public:
  virtual ~NotificationCentre() = default;
  // Hands the centre a notification; false when it did not take it.
  virtual bool deliver(const std::string& title, const std::string& text, const std::string& id) = 0;
  // Whether the centre lists a delivered notification with this title and text.
  virtual bool listed(const std::string& title, const std::string& text) = 0;
  // Withdraws the notification delivered with this identifier.
  virtual void remove(const std::string& id) = 0;
};

// What the Windows toast and the macOS notification take from the system. The real parts
// exist only on their own system; the tests hand in stand-ins.
struct NotifySystem {
  std::shared_ptr<UserRegistry> registry;                       // Windows; none: nothing is registered
  std::function<void(const std::string& app_id)> set_app_id;    // the process's explicit app user model id
  std::function<std::unique_ptr<NotificationCentre>()> centre;  // macOS; nullptr: not available
  std::function<void(double seconds)> wait;
  std::function<double()> unix_time;
  std::function<void(const std::vector<std::string>& argv)> run;  // a helper program, NOTIFY_LIMIT_S
  std::filesystem::path temp_dir;
};
// The real parts of this system.
NotifySystem system_notify();
// The system's centre on macOS; nullptr when it is not there, and on other systems.
std::unique_ptr<NotificationCentre> open_mac_centre();

// The Windows toast and the macOS notification over sys.
void _windows_toast(const std::string& title, const std::string& body, const NotifySystem& sys);
void _mac_notify(const std::string& title, const std::string& body, const NotifySystem& sys);
// "Tessarine." and the Unix time with three decimals.
std::string _mac_notification_id(double unix_time);
// The identity's key below HKEY_CURRENT_USER.
std::string toast_identity_key();
// Forgets that this process registered the toast identity (tests).
void reset_toast_identity_for_tests();

}  // namespace tess::platform
