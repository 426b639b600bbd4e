/*
 * Gives access to per-user text settings and environment variables, with UTF-8 on the caller's
 * side. user_registry hands out the registry set for tests if there is one, else the Windows one
 * under HKEY_CURRENT_USER, else null, so callers must check the pointer. The remaining functions
 * keep no state: they read a variable, replace %NAME% parts through a lookup the caller supplies,
 * and convert paths.
 */
#include "platform/user_registry.h"

#include <cstdlib>
#include <mutex>

#include "core/thread_annotations.h"
#include "platform/utf8.h"

#if defined(_WIN32)
#define NOMINMAX
#include <windows.h>
#endif

namespace tess::platform {
namespace {

// Guards the pointer only, not the calls made on the registry it points to.
Mutex REGISTRY_MUTEX;
std::shared_ptr<UserRegistry> TEST_REGISTRY GUARDED_BY(REGISTRY_MUTEX);

#if defined(_WIN32)
// wchar_t has 16 bits on Windows, so UTF-16 units copy one to one and surrogate pairs stay whole.
std::wstring wide(const std::string& s) {
  const std::u16string u = utf8_to_utf16(s);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(const std::wstring& s) {
  return utf16_to_utf8(std::u16string(s.begin(), s.end()));
}

class Win32UserRegistry final : public UserRegistry {
 public:
  // Also true when the key already exists, as RegCreateKeyExW then opens it.
  bool create_key(const std::string& key) override {
    HKEY h = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, wide(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                        nullptr, &h, nullptr) != ERROR_SUCCESS)
      return false;
    RegCloseKey(h);
    return true;
  }

  // Only opens the key, so a new one needs create_key first.
  bool set_text(const std::string& key, const std::string& name, const std::string& value) override {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, wide(key).c_str(), 0, KEY_SET_VALUE, &h) != ERROR_SUCCESS) return false;
    const std::wstring v = wide(value);
    // The size counts the closing NUL, in bytes.
    const LSTATUS st = RegSetValueExW(h, wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                                      static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
    return st == ERROR_SUCCESS;
  }

  // Asks for type and size first, then for the data. The value can change between the two calls,
  // so the type is checked again, and one that has outgrown the buffer gives nullopt.
  // REG_EXPAND_SZ text comes back with its %NAME% parts unexpanded.
  std::optional<std::string> read_text(const std::string& key, const std::string& name) override {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, wide(key).c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS)
      return std::nullopt;
    const std::wstring wname = wide(name);
    std::optional<std::string> out;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(h, wname.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
      // A stored text need not end with NUL: one spare character keeps the copy terminated.
      std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
      DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
      if (RegQueryValueExW(h, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) ==
              ERROR_SUCCESS &&
          (type == REG_SZ || type == REG_EXPAND_SZ)) {
        // got is in bytes: "abc" stored with its NUL gives 8 / 2 = 4 characters, and the loop
        // below leaves 3.
        buf.resize(got / sizeof(wchar_t));
        while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
        out = narrow(buf);
      }
    }
    RegCloseKey(h);
    return out;
  }
};
#endif

}  // namespace

std::shared_ptr<UserRegistry> user_registry() {
  {
    MutexLock hold(REGISTRY_MUTEX);
    // The returned copy keeps this registry alive even if another is set meanwhile.
    if (TEST_REGISTRY) return TEST_REGISTRY;
  }
#if defined(_WIN32)
  static const auto system = std::make_shared<Win32UserRegistry>();
  return system;
#else
  return nullptr;
#endif
}

// Passing null brings back the platform's own result.
void set_user_registry_for_tests(std::shared_ptr<UserRegistry> registry) {
  MutexLock hold(REGISTRY_MUTEX);
  TEST_REGISTRY = std::move(registry);
}

std::optional<std::string> env_text(const std::string& name) {
#if defined(_WIN32)
  const std::wstring w = wide(name);
  // n counts the closing NUL but got does not: "abc" gives 4, then 3. got >= n means the value
  // grew between the calls.
  const DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring buf(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(w.c_str(), buf.data(), n);
  if (got == 0 || got >= n) return std::nullopt;
  buf.resize(got);
  return narrow(buf);
#else
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
#endif
}

// Pairs percent signs from left to right. If A is 1, "x%A%y" becomes "x1y"; an unknown name and
// "%%" stay as written, and so does a last unpaired sign. Inserted values are not scanned again,
// since i moves past the closing sign.
std::string expand_env_vars(const std::string& text, const EnvLookup& lookup) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('%', i);
    if (open == std::string::npos) break;
    const size_t close = text.find('%', open + 1);
    if (close == std::string::npos) break;
    out.append(text, i, open - i);
    const std::string name = text.substr(open + 1, close - open - 1);
    const auto value = name.empty() ? std::nullopt : lookup(name);
    if (value)
      out += *value;
    else
      out.append(text, open, close - open + 1);
    i = close + 1;
  }
  out.append(text, i, std::string::npos);
  return out;
}

std::string path_utf8(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// The char8_t string marks the bytes as UTF-8; from plain char, Windows would read them in its
// narrow code page.
std::filesystem::path path_from_utf8(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

}  // namespace tess::platform
