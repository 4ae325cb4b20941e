/*
 * Reads, sets and removes environment variables through the wide Windows API, with values in UTF-8
 * on the caller's side.
 */
#include <windows.h>

#include <vector>

#include "platform/env.h"
#include "platform/windows/win_text.h"

namespace kelv {
namespace {

std::wstring wide_name(const char* name) {
  // Variable names used here are ASCII.
  std::wstring w;
  for (const char* p = name; *p != '\0'; ++p) w += static_cast<wchar_t>(*p);
  return w;
}

}  // namespace

Result<std::optional<std::string>> env_utf8(const char* name) {
  const std::wstring wname = wide_name(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    // A return of 0 means a missing variable or an empty value; only the last error tells them
    // apart, so a stale one is cleared first.
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::optional<std::string>{};
      return std::optional<std::string>{std::string{}};
    }
    // On success n leaves out the terminator, otherwise it is the size needed with it: 300
    // characters give 301, then 300 after the resize.
    if (n < buf.size()) {
      auto text = utf8_from_wide(std::wstring_view(buf.data(), n));
      if (!text) return Error{std::string(name) + " is not valid Unicode"};
      return std::optional<std::string>{std::move(*text)};
    }
    buf.resize(n);
  }
}

void set_env(const char* name, const std::string& value) {
  const auto wvalue = wide_from_utf8(value);
  SetEnvironmentVariableW(wide_name(name).c_str(), wvalue ? wvalue->c_str() : L"");
}

void unset_env(const char* name) { SetEnvironmentVariableW(wide_name(name).c_str(), nullptr); }

}  // namespace kelv
