// The current user's part of the Windows registry, as far as the notifier and the file
// dialogs use it, behind an interface of our own so the logic over it runs anywhere.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tess::platform {

// Keys are paths below HKEY_CURRENT_USER separated by backslashes; every text is UTF-8.
class UserRegistry {
 public:
  virtual ~UserRegistry() = default;
  // Creates the key (with its parents) unless it exists; false on failure.
  virtual bool create_key(const std::string& key) = 0;
  // Sets a text value (REG_SZ) of an existing key; false on failure.
  virtual bool set_text(const std::string& key, const std::string& name, const std::string& value) = 0;
  // A text value (REG_SZ or REG_EXPAND_SZ) as stored, variables not expanded; nullopt when the
  // key or the value is missing, or the value is no text.
  virtual std::optional<std::string> read_text(const std::string& key, const std::string& name) = 0;
};

// The system's registry on Windows; nullptr on other systems.
std::shared_ptr<UserRegistry> user_registry();
// Replaces what user_registry() returns (tests); nullptr restores the system's.
void set_user_registry_for_tests(std::shared_ptr<UserRegistry> registry);

// Looks up one environment variable; nullopt when it is not defined.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment, in UTF-8 (Windows reads the wide environment).
std::optional<std::string> env_text(const std::string& name);
// Replaces every %NAME% whose variable is defined by its value; an undefined name and a lone
// "%" stay as they are (the registry's own expansion rule).
std::string expand_env_vars(const std::string& text, const EnvLookup& lookup);

// Paths to and from UTF-8 without the Windows code page in between.
std::string path_utf8(const std::filesystem::path& p);
std::filesystem::path path_from_utf8(const std::string& s);

}  // namespace tess::platform
