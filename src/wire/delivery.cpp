#include "wire/delivery.h"

#include <chrono>

#include "platform/net.h"
#include "platform/peer_owner.h"
#include "platform/process.h"
#include "store/registry.h"
#include "store/spool.h"
#include "wire/envelope.h"

namespace kelv {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(2);
// How long a listener may take to accept the frame's bytes, and then to
// confirm it by closing. A message it does not confirm is spooled, and a
// host that stores it after all (a commit that outlasted the wait) stores it
// twice: the bound is far above any commit a working disk takes, and is what
// a sender waits for a suspended host.
constexpr auto kConfirmTimeout = std::chrono::seconds(5);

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

Delivery deliver(std::string_view recipient, std::string_view sender, std::string_view body) {
  return deliver(Home::from_environment(), recipient, sender, body);
}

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
