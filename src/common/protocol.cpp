#include "common/protocol.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>

#include "common/net.h"
#include "common/peer_owner.h"
#include "common/process.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/veskery.h"

namespace kelv {
namespace {

constexpr std::string_view kReplyToPrefix = "__REPLY_TO__:";
constexpr auto kConnectTimeout = std::chrono::seconds(2);
// How long a listener may take to accept the frame's bytes, and then to
// confirm it by closing. A message it does not confirm is spooled, and a
// host that stores it after all (a commit that outlasted the wait) stores it
// twice: the bound is far above any commit a working disk takes, and is what
// a sender waits for a suspended host.
constexpr auto kConfirmTimeout = std::chrono::seconds(5);

}  // namespace

std::string format_envelope(std::string_view reply_to, std::string_view body) {
  std::string text;
  if (!reply_to.empty() || body.starts_with(kReplyToPrefix)) {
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

namespace {

// Whether the listener at the other end of the stream is a process of our
// own user. Where no owner can be told at all (Wine), every listener is
// taken as ours, as the host admits every sender there.
bool listener_is_ours(const Stream& stream) {
  static const bool unavailable = peer_owner_unavailable().has_value();
  if (unavailable) return true;
  const auto local = stream.local_address();
  const auto remote = stream.remote_address();
  if (!local || !remote) return false;
  return check_listener_owner(*local, *remote).owner == PeerOwner::same_user;
}

}  // namespace

Delivery deliver(const Home& home, std::string_view recipient, std::string_view sender,
                 std::string_view body) {
  const auto veskery = home.make_veskery();
  const auto address_text = registry_address(recipient, veskery);
  const auto address = address_text ? parse_socket_address(*address_text) : std::nullopt;
  if (address) {
    // A registered process that has ended listens nowhere: whoever has its
    // port now is a stranger, and is never written to. Its row goes, unless
    // a newer host has replaced it meanwhile.
    const auto pid = registry_pid(recipient, veskery);
    if (pid && !is_process_alive(*pid)) {
      (void)registry_unregister(recipient, *pid, veskery);
    } else if (auto stream = Stream::connect(*address, kConnectTimeout)) {
      if (!listener_is_ours(*stream)) {
        // Another user's listener (or one whose owner cannot be told) gets
        // nothing, not even the frame's length, and the row that led here
        // goes: our host no longer holds that port.
        stream->abort();
        if (pid) (void)registry_unregister(recipient, *pid, veskery);
      } else {
        stream->set_stall_timeout(kConfirmTimeout);
        if (write_envelope(*stream, sender, body)) {
          const Stream::PeerEnd end = stream->finish(kConfirmTimeout);
          if (end == Stream::PeerEnd::closed) return Delivery{DeliveryKind::written, {}};
        }
        // Not confirmed: a failed or stalled write, a reset, or no answer in
        // time. The reset tells a host that has not stored the frame yet to
        // drop it; the message goes to the spool below.
        stream->abort();
      }
    } else if (pid && !is_process_alive(*pid)) {
      // It ended while we connected.
      (void)registry_unregister(recipient, *pid, veskery);
    }
  }
  if (auto stored = spool_message(recipient, sender, body, veskery); !stored) {
    return Delivery{DeliveryKind::lost, stored.error().message};
  }
  return Delivery{DeliveryKind::spooled, {}};
}

}  // namespace kelv
