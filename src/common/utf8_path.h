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

// True when text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// text with every ill-formed sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

}  // namespace kelv
