#include "common/protocol.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>

#include "common/net.h"
#include "common/process.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/veskery.h"

namespace kelv {
namespace {

constexpr std::string_view kReplyToPrefix = "__REPLY_TO__:";
constexpr auto kConnectTimeout = std::chrono::seconds(2);
// How long a listener has to confirm a frame by closing; the same bound as
// the connect, so a listener that keeps connections open still works.
constexpr auto kConfirmTimeout = std::chrono::seconds(2);

}  // namespace

std::string format_envelope(std::string_view reply_to, std::string_view body) {
  std::string text;
  if (!reply_to.empty()) {
    text.reserve(kReplyToPrefix.size() + reply_to.size() + body.size() + 2);
    text.append(kReplyToPrefix).append(reply_to).append(1, '\n');
  } else {
    text.reserve(body.size() + 1);
  }
  text.append(body).append(1, '\n');
  return text;
}

Envelope parse_envelope(std::string_view text) {
  Envelope envelope;
  if (text.starts_with(kReplyToPrefix)) {
    if (const std::size_t end = text.find('\n'); end != std::string_view::npos) {
      envelope.reply_to = text.substr(kReplyToPrefix.size(), end - kReplyToPrefix.size());
      text.remove_prefix(end + 1);
    }
  }
  if (text.ends_with('\n')) text.remove_suffix(1);
  envelope.body = text;
  return envelope;
}

Result<std::array<char, 4>> length_prefix(std::uint64_t byte_count) {
  if (byte_count > std::numeric_limits<std::uint32_t>::max()) {
    return Error{"envelope of " + std::to_string(byte_count) +
                 " bytes is too long for its 32-bit length field"};
  }
  const auto n = static_cast<std::uint32_t>(byte_count);
  return std::array<char, 4>{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                             static_cast<char>(n >> 8), static_cast<char>(n)};
}

Result<std::string> frame_envelope(std::string_view reply_to, std::string_view body) {
  const std::string text = format_envelope(reply_to, body);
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

Delivery deliver(std::string_view recipient, std::string_view sender, std::string_view body) {
  return deliver(Home::from_environment(), recipient, sender, body);
}

Delivery deliver(const Home& home, std::string_view recipient, std::string_view sender,
                 std::string_view body) {
  const auto veskery = home.make_veskery();
  const auto address_text = registry_address(recipient, veskery);
  const auto address = address_text ? parse_socket_address(*address_text) : std::nullopt;
  if (address) {
    if (auto stream = Stream::connect(*address, kConnectTimeout)) {
      if (write_envelope(*stream, sender, body)) {
        const Stream::PeerEnd end = stream->finish(kConfirmTimeout);
        if (end == Stream::PeerEnd::closed) return Delivery{DeliveryKind::written, {}};
        // A listener that holds the connection open is trusted with the
        // frame, as it was before confirmations existed.
        if (end == Stream::PeerEnd::timed_out) return Delivery{DeliveryKind::unconfirmed, {}};
      }
      // The peer took the connection, so its row stays; it did not store the
      // message (a failed write, or a reset), so the message is spooled below.
    } else if (const auto pid = registry_pid(recipient, veskery); pid && !is_process_alive(*pid)) {
      // Nobody will listen there again. A failed removal only means the next
      // sender tries the dead address once more.
      (void)registry_remove(recipient, veskery);
    }
  }
  if (auto stored = spool_message(recipient, sender, body, veskery); !stored) {
    return Delivery{DeliveryKind::lost, stored.error().message};
  }
  return Delivery{DeliveryKind::spooled, {}};
}

}  // namespace kelv
