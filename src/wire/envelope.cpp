/*
 * Builds the text a sender puts on a stream and takes such text apart again. On the way out,
 * write_envelope has frame_envelope format the text and put its length in front, then writes the
 * result in one call. On the way in, parse_envelope splits a whole text, while reply_to_so_far
 * reads the id from a part. The id is written as given, so invalid_sender_id has to be asked
 * beforehand.
 */
#include "wire/envelope.h"

#include <array>
#include <cstdint>
#include <limits>

#include "platform/net.h"

namespace kelv {
namespace {

constexpr std::string_view kReplyToPrefix = "__REPLY_TO__:";

}  // namespace

std::string format_envelope(std::string_view reply_to, std::string_view body) {
  std::string text;
  if (!reply_to.empty() || body.starts_with(kReplyToPrefix)) {
    // The 2 counts both line feeds: id "a" and body "hi" take 13 + 1 + 2 + 2 = 18 bytes.
    text.reserve(kReplyToPrefix.size() + reply_to.size() + body.size() + 2);
    text.append(kReplyToPrefix).append(reply_to).append(1, '\n');
  } else {
    text.reserve(body.size() + 1);
  }
  text.append(body).append(1, '\n');
  return text;
}

std::optional<std::string> invalid_sender_id(std::string_view id) {
  if (id.find_first_of("\r\n") == std::string_view::npos) return std::nullopt;
  std::string shown;
  // Breaks are spelled out so that the error stays on one line.
  for (const char c : id) {
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else {
      shown += c;
    }
  }
  return "invalid sender id: " + shown + " (a sender id holds no line break)";
}

Envelope parse_envelope(std::string_view text) {
  Envelope envelope;
  if (text.starts_with(kReplyToPrefix)) {
    if (const std::size_t end = text.find('\n'); end != std::string_view::npos) {
      envelope.reply_to = text.substr(kReplyToPrefix.size(), end - kReplyToPrefix.size());
      text.remove_prefix(end + 1);
    }
  }
  // Only one line feed goes: a body "hi\n" travels as "hi\n\n" and keeps its own.
  if (text.ends_with('\n')) text.remove_suffix(1);
  envelope.body = text;
  return envelope;
}

std::optional<std::string_view> reply_to_so_far(std::string_view received, bool whole) {
  // While more may come, "__REP" or nothing at all stays undecided; "__RX" settles it as no id.
  if (!received.starts_with(kReplyToPrefix)) {
    // Still a beginning of the prefix: the header may yet come.
    if (!whole && kReplyToPrefix.starts_with(received)) return std::nullopt;
    return std::string_view();
  }
  const std::size_t end = received.find('\n');
  if (end == std::string_view::npos) {
    if (whole) return std::string_view();  // a header line without its end is body
    return std::nullopt;
  }
  // The result points into `received` and lives no longer than that buffer.
  return received.substr(kReplyToPrefix.size(), end - kReplyToPrefix.size());
}

Result<std::array<char, 4>> length_prefix(std::uint64_t byte_count) {
  // Checked before the cast, which would turn 4294967296 into 0.
  if (byte_count > std::numeric_limits<std::uint32_t>::max()) {
    return Error{"envelope of " + std::to_string(byte_count) +
                 " bytes is too long for its 32-bit length field"};
  }
  const auto n = static_cast<std::uint32_t>(byte_count);
  // Highest byte first: 258 becomes 0, 0, 1, 2.
  return std::array<char, 4>{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                             static_cast<char>(n >> 8), static_cast<char>(n)};
}

Result<std::string> frame_envelope(std::string_view reply_to, std::string_view body) {
  const std::string text = format_envelope(reply_to, body);
  // The length covers the header line and final line feed, but not its own four bytes.
  auto prefix = length_prefix(text.size());
  if (!prefix) return prefix.error();
  std::string frame(prefix->begin(), prefix->end());
  frame += text;
  return frame;
}

Result<void> write_envelope(Stream& stream, std::string_view reply_to, std::string_view body) {
  auto frame = frame_envelope(reply_to, body);
  if (!frame) return frame.error();
  // A socket stream keeps no buffer of its own, so once every byte is written
  // there is nothing left to flush.
  return stream.write_all(*frame);
}

}  // namespace kelv
