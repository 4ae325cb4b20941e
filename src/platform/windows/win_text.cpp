/*
 * Converts text between UTF-16 and UTF-8 in two passes: the first call only measures and
 * validates, the second fills a string of exactly that size.
 */
#include <windows.h>

#include "platform/windows/win_text.h"

namespace kelv {

std::optional<std::string> utf8_from_wide(std::wstring_view wide) {
  // The API returns 0 for a zero length, which the check below would take for invalid text.
  if (wide.empty()) return std::string{};
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                                    static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                      out.data(), n, nullptr, nullptr);
  return out;
}

std::optional<std::wstring> wide_from_utf8(std::string_view utf8) {
  if (utf8.empty()) return std::wstring{};
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                    static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  // The length passed in is explicit, so n counts no terminator: a two-byte é gives 1, a four-byte
  // emoji 2.
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      out.data(), n);
  return out;
}

}  // namespace kelv
