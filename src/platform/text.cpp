#include "platform/text.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kelv {
namespace {

using NativeChar = std::filesystem::path::value_type;
constexpr bool kWidePaths = std::is_same_v<NativeChar, wchar_t>;

constexpr char32_t kReplacement = 0xFFFD;

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  return decode_utf8(text, i).length;
}

[[maybe_unused]] std::string utf8_from_utf16(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    const auto u = static_cast<char32_t>(static_cast<std::uint16_t>(w[i]));
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < w.size()) {
      const auto u2 = static_cast<char32_t>(static_cast<std::uint16_t>(w[i + 1]));
      if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  return out;
}

template <typename String>
std::string native_to_utf8(const String& native) {
  if constexpr (kWidePaths) {
    return utf8_from_utf16(native);
  } else {
    return sanitize_utf8(native);
  }
}

// Appends a path component to a native path string. On POSIX the native
// form is the UTF-8 text itself, with no path object built to get it. (A
// template, so that only the branch for this platform's paths is compiled.)
template <typename String>
void append_native(String& native, std::string_view component) {
  if constexpr (std::is_same_v<typename String::value_type, char>) {
    native.append(component);
  } else {
    native += path_from_utf8(component).native();
  }
}

// The Unicode White_Space property.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

struct Decoded {
  std::size_t length;  // bytes taken from the text
  bool white;          // a well-formed white-space character
};

// The unit at text[i]: one well-formed UTF-8 sequence, or a single byte that
// does not start one. A byte that is not UTF-8 is never white space, and
// stepping over it alone resynchronises at the next lead byte.
Decoded decode_at(std::string_view text, std::size_t i) {
  const Utf8Unit unit = decode_utf8(text, i);
  if (unit.length == 0) return {1, false};
  return {unit.length, is_white_space(unit.code_point)};
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

Utf8Unit decode_utf8(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {1, b0};
  std::size_t len = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0};
  }
  if (text.size() - i < len) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {len, cp};
}

bool is_valid_utf8(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  for (std::size_t i = 0; i < text.size();) {
    // Most text is ASCII: step over it eight bytes at a time.
    std::uint64_t word;
    if (text.size() - i >= sizeof word) {
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += sizeof word;
        continue;
      }
    }
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      append_utf8(out, kReplacement);
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
  if constexpr (kWidePaths) {
    // The wide conversion rejects ill-formed UTF-8; such text cannot name a
    // Windows file anyway, so it is made well-formed first.
    const std::string clean = is_valid_utf8(utf8) ? std::string(utf8) : sanitize_utf8(utf8);
    return std::filesystem::path(std::u8string(clean.begin(), clean.end()));
  } else {
    return std::filesystem::path(std::string(utf8));
  }
}

std::string utf8_from_path(const std::filesystem::path& p) { return native_to_utf8(p.native()); }

std::string utf8_filename(const std::filesystem::path& p) {
  return native_to_utf8(p.filename().native());
}

std::filesystem::path join(const std::filesystem::path& base, std::string_view component) {
  const auto& b = base.native();
  if (b.empty()) return path_from_utf8(component);
  auto joined = b;
  const NativeChar last = b.back();
  const bool ends_with_separator =
      last == std::filesystem::path::preferred_separator || last == NativeChar('/');
  if (!ends_with_separator) joined += std::filesystem::path::preferred_separator;
  append_native(joined, component);
  return std::filesystem::path(std::move(joined));
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded unit = decode_at(text, i);
    if (!unit.white) {
      if (begin == text.size()) begin = i;
      end = i + unit.length;
    }
    i += unit.length;
  }
  if (begin == text.size()) return text.substr(text.size());
  return text.substr(begin, end - begin);
}

}  // namespace kelv
