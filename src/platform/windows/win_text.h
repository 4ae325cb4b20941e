// UTF-8 <-> UTF-16 for the Windows platform files. Include only from code
// that is built for Windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelv {

// Strict conversions: absent when the input is not valid UTF-16 / UTF-8.
std::optional<std::string> utf8_from_wide(std::wstring_view wide);
std::optional<std::wstring> wide_from_utf8(std::string_view utf8);

}  // namespace kelv
