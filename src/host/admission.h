// Whom and how much the perch host takes: plain answers, which the host acts
// on (and tells about) where it uses them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/peer_owner.h"

namespace kelv {

struct HostLimits {
  std::size_t max_connections;     // held at once; past it, new ones wait in the backlog
  std::uint64_t in_flight_budget;  // bytes allocated for frames not yet stored
};

// Whether one more connection may be accepted while `held` are.
constexpr bool room_for_connection(const HostLimits& limits, std::size_t held) {
  return held < limits.max_connections;
}

// Whether connections may be read while `in_flight` bytes are held: the read
// that reaches the budget may pass it by one buffer's growth.
constexpr bool room_for_reading(const HostLimits& limits, std::uint64_t in_flight) {
  return in_flight < limits.in_flight_budget;
}

// What becomes of an accepted connection, judged by its owner.
enum class OwnerVerdict {
  admit,            // ours: read it
  probe_or_refuse,  // owner unknown: a probe that closed before its check is
                    // closed quietly (only an end of stream before any byte
                    // tells it), anything else is refused
  refuse,           // another user's: reset before anything is read
};

// Where the system cannot tell the owner of any connection (Wine) the host
// does not ask, and admits everyone.
constexpr OwnerVerdict owner_verdict(PeerOwner owner) {
  if (owner == PeerOwner::same_user) return OwnerVerdict::admit;
  if (owner == PeerOwner::unknown) return OwnerVerdict::probe_or_refuse;
  return OwnerVerdict::refuse;
}

}  // namespace kelv
