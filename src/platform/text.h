// Conversions between UTF-8 text and std::filesystem::path. On mingw the
// std::string overloads of path use the ANSI code page, so all conversions
// go through char8_t.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kelv {

std::filesystem::path path_from_utf8(std::string_view utf8);

// The path as UTF-8. Parts that are not valid Unicode (bytes that are not
// UTF-8 on POSIX, unpaired surrogates on Windows) become U+FFFD.
std::string utf8_from_path(const std::filesystem::path& p);

// The last component of p as UTF-8, lossy in the same way.
std::string utf8_filename(const std::filesystem::path& p);

// Joins one component onto base without doubling a separator. Nothing is
// normalised.
std::filesystem::path join(const std::filesystem::path& base, std::string_view component);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t code_point);

// One well-formed UTF-8 sequence: its length in bytes (0 when none starts at
// the position) and its code point.
struct Utf8Unit {
  std::size_t length;
  char32_t code_point;
};
Utf8Unit decode_utf8(std::string_view text, std::size_t i);

// True when text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// text with every ill-formed sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

// text without the characters of the Unicode White_Space property at both
// ends. A byte that is not UTF-8 is never white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace kelv
