// The text helpers that every message and file name passes through, against
// reference versions written the long way: UTF-8 validation and repair, the
// White_Space trimming of a message body, and the length framing of the
// reply-to envelope (the input is split at its first NUL into the reply-to id
// and the body).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "vesk/send.h"
#include "wire/envelope.h"

namespace {

struct CodePoint {
  char32_t value;
  std::size_t length;
};

// The lead byte gives the length, the continuation bytes the value; overlong
// forms, surrogates and values above U+10FFFF are then refused.
std::optional<CodePoint> decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return CodePoint{b0, 1};
  std::size_t length = 0;
  char32_t value = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    value = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    value = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    value = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (s.size() - i < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (b & 0x3F);
  }
  constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kShortest[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
    return std::nullopt;
  }
  return CodePoint{value, length};
}

bool white_space(char32_t c) {
  constexpr char32_t kWhite[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                 0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t w : kWhite) {
    if (c == w) return true;
  }
  return false;
}

bool reference_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto cp = decode(s, i);
    if (!cp) return false;
    i += cp->length;
  }
  return true;
}

// Each byte that starts no well-formed sequence becomes one U+FFFD.
std::string reference_sanitize(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (const auto cp = decode(s, i)) {
      out.append(s.substr(i, cp->length));
      i += cp->length;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// Trimmed at code points; a byte that is not UTF-8 is never white space.
std::string_view reference_trim(std::string_view s) {
  std::size_t begin = s.size(), end = s.size();
  for (std::size_t i = 0; i < s.size();) {
    const auto cp = decode(s, i);
    const std::size_t length = cp ? cp->length : 1;
    if (!cp || !white_space(cp->value)) {
      if (begin == s.size()) begin = i;
      end = i + length;
    }
    i += length;
  }
  if (begin == s.size()) return s.substr(s.size());
  return s.substr(begin, end - begin);
}

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: %zu bytes\n", what, input.size());
  for (unsigned char c : input) std::fprintf(stderr, "%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (kelv::is_valid_utf8(input) != reference_valid(input)) fail("is_valid_utf8", input);
  const std::string clean = kelv::sanitize_utf8(input);
  if (clean != reference_sanitize(input)) fail("sanitize_utf8", input);
  if (!kelv::is_valid_utf8(clean)) fail("sanitize_utf8 left ill-formed text", input);

  const std::string_view trimmed = kelv::trim_white_space(input);
  // A view into the body itself, never a copy.
  if (!trimmed.empty() &&
      (trimmed.data() < input.data() || trimmed.data() + trimmed.size() > input.data() + size)) {
    fail("trim_white_space left the body", input);
  }
  if (trimmed != reference_trim(input)) fail("trim_white_space", input);
  if (kelv::trim_white_space(trimmed) != trimmed) fail("trim_white_space is not idempotent", input);

  const std::size_t nul = input.find('\0');
  const std::string_view reply_to = nul == std::string_view::npos ? "" : input.substr(0, nul);
  const std::string_view body = nul == std::string_view::npos ? input : input.substr(nul + 1);
  const auto frame = kelv::frame_envelope(reply_to, body);
  if (!frame) fail("frame_envelope refused a short envelope", input);
  const std::string& bytes = *frame;
  if (bytes.size() < 4) fail("frame shorter than its length field", input);
  std::uint64_t length = 0;
  for (int k = 0; k < 4; ++k) length = length << 8 | static_cast<unsigned char>(bytes[k]);
  if (length != bytes.size() - 4) fail("length field does not count the envelope bytes", input);
  std::string_view text = std::string_view(bytes).substr(4);
  // A header names the sender; an empty sender gets an (empty) header only
  // when its body would otherwise be read as one.
  if (!reply_to.empty() || body.starts_with("__REPLY_TO__:")) {
    const std::string header = "__REPLY_TO__:" + std::string(reply_to) + "\n";
    if (!text.starts_with(header)) fail("envelope header", input);
    text.remove_prefix(header.size());
  }
  if (text != std::string(body) + "\n") fail("envelope body", input);
  // What a host reads back is what was sent, for every sender id that can
  // be one (no line feed).
  if (reply_to.find('\n') == std::string_view::npos) {
    const kelv::Envelope read = kelv::parse_envelope(std::string_view(bytes).substr(4));
    if (read.reply_to != reply_to || read.body != body) fail("envelope read back", input);
  }
  return 0;
}
