/*
 * Turns a Windows error code into UTF-8 text that ends with the number, as in "(os error 5)", so
 * the code is kept even when the system has no message for it.
 */
#include <windows.h>

#include "platform/os_error.h"
#include "platform/windows/win_text.h"

namespace kelv {

std::string os_error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring_view text(buffer, buffer == nullptr ? 0 : n);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  auto utf8 = text.empty() ? std::nullopt : utf8_from_wide(text);
  // text points into buffer, so this waits until the conversion is done.
  if (buffer != nullptr) LocalFree(buffer);
  std::string message = utf8 ? std::move(*utf8) : std::string("system error");
  return message + " (os error " + std::to_string(code) + ")";
}

}  // namespace kelv
