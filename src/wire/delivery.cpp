#include "wire/delivery.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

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

// The recipient's host as registered: its address, and its pid when
// recorded. None when no usable address is registered, or when the
// registered process has ended: whoever has its port now is a stranger, and
// its row goes, unless a newer host has replaced it meanwhile.
struct RegisteredHost {
  SocketAddress address;
  std::optional<std::uint32_t> pid;
};

std::optional<RegisteredHost> registered_host(std::string_view recipient,
                                              const std::filesystem::path& veskery) {
  const auto address_text = registry_address(recipient, veskery);
  const auto address = address_text ? parse_socket_address(*address_text) : std::nullopt;
  if (!address) return std::nullopt;
  const auto pid = registry_pid(recipient, veskery);
  if (pid && !is_process_alive(*pid)) {
    (void)registry_unregister(recipient, *pid, veskery);
    return std::nullopt;
  }
  return RegisteredHost{*address, pid};
}

// A connection to the host that may be written to: it answered (one attempt,
// 2 s) and is a process of our own user. None otherwise; a host that ended
// while we connected, or a stranger's listener, loses its row.
std::optional<Stream> connect_to(const RegisteredHost& host, std::string_view recipient,
                                 const std::filesystem::path& veskery) {
  auto stream = Stream::connect(host.address, kConnectTimeout);
  if (!stream) {
    if (host.pid && !is_process_alive(*host.pid)) {
      (void)registry_unregister(recipient, *host.pid, veskery);
    }
    return std::nullopt;
  }
  if (!listener_is_ours(*stream)) {
    // Another user's listener (or one whose owner cannot be told) gets
    // nothing, not even the frame's length, and the row that led here goes:
    // our host no longer holds that port.
    stream->abort();
    if (host.pid) (void)registry_unregister(recipient, *host.pid, veskery);
    return std::nullopt;
  }
  stream->set_stall_timeout(kConfirmTimeout);
  return std::move(stream).value();
}

}  // namespace

Delivery deliver(std::string_view recipient, std::string_view sender, std::string_view body) {
  return deliver(Home::from_environment(), recipient, sender, body);
}

Delivery deliver(const Home& home, std::string_view recipient, std::string_view sender,
                 std::string_view body) {
  const auto veskery = home.make_veskery();
  if (const auto host = registered_host(recipient, veskery)) {
    if (auto stream = connect_to(*host, recipient, veskery)) {
      if (write_envelope(*stream, sender, body) &&
          stream->finish(kConfirmTimeout) == Stream::PeerEnd::closed) {
        return Delivery{DeliveryKind::written, {}};
      }
      // Not confirmed: a failed or stalled write, a reset, or no answer in
      // time. The reset tells a host that has not stored the frame yet to
      // drop it; the message goes to the spool below.
      stream->abort();
    }
  }
  if (auto stored = spool_message(recipient, sender, body, veskery); !stored) {
    return Delivery{DeliveryKind::lost, stored.error().message};
  }
  return Delivery{DeliveryKind::spooled, {}};
}

std::vector<Delivery> deliver_all(const Home& home, std::string_view recipient,
                                  std::string_view sender, std::span<const std::string_view> bodies,
                                  const DeliverySettled& settled, std::size_t connections) {
  using Clock = std::chrono::steady_clock;
  const auto veskery = home.make_veskery();
  std::vector<Delivery> outcome(bodies.size(), Delivery{DeliveryKind::written, {}});
  std::vector<std::size_t> unconfirmed;  // in any order; spooled in theirs
  // Which outcomes are known, and how many of them were told.
  std::vector<bool> known(bodies.size(), false);
  std::size_t told = 0;
  const auto tell = [&] {
    for (; told < bodies.size() && known[told]; ++told) {
      if (settled) settled(told, outcome[told]);
    }
  };

  // A frame written and half-closed, waiting for the host's close.
  struct InFlight {
    std::size_t index;
    Stream stream;
    Clock::time_point deadline;
  };
  std::deque<InFlight> in_flight;
  const auto settle = [&](InFlight& frame) {
    const auto left =
        std::max(std::chrono::milliseconds(0),
                 std::chrono::ceil<std::chrono::milliseconds>(frame.deadline - Clock::now()));
    if (frame.stream.await_end(left) != Stream::PeerEnd::closed) {
      frame.stream.abort();  // the host drops what it has not stored yet
      unconfirmed.push_back(frame.index);
      return;
    }
    known[frame.index] = true;
    tell();
  };

  std::size_t next = 0;
  if (const auto host = registered_host(recipient, veskery)) {
    for (; next < bodies.size(); ++next) {
      if (in_flight.size() >= std::max<std::size_t>(connections, 1)) {
        settle(in_flight.front());
        in_flight.pop_front();
      }
      // The next frame's connection is opened once the one before is written
      // whole, so the host accepts them in their order.
      auto stream = connect_to(*host, recipient, veskery);
      if (!stream) break;  // the host is gone: the rest go to the spool
      if (!write_envelope(*stream, sender, bodies[next]) || !stream->half_close()) {
        stream->abort();
        unconfirmed.push_back(next);
        continue;
      }
      in_flight.push_back(InFlight{next, std::move(*stream), Clock::now() + kConfirmTimeout});
    }
    for (InFlight& frame : in_flight) settle(frame);
  }

  std::sort(unconfirmed.begin(), unconfirmed.end());
  for (std::size_t i = next; i < bodies.size(); ++i) unconfirmed.push_back(i);
  if (unconfirmed.empty()) {
    tell();
    return outcome;
  }
  std::vector<SpoolEntry> entries;
  entries.reserve(unconfirmed.size());
  for (const std::size_t i : unconfirmed) {
    entries.push_back(SpoolEntry{std::string(sender), std::string(bodies[i])});
  }
  const auto stored = spool_messages(recipient, entries, veskery);
  for (const std::size_t i : unconfirmed) {
    outcome[i] = stored ? Delivery{DeliveryKind::spooled, {}}
                        : Delivery{DeliveryKind::lost, stored.error().message};
    known[i] = true;
  }
  tell();
  return outcome;
}

}  // namespace kelv
