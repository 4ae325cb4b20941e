/*
 * Names ownership verdicts as text and reduces IPv4-mapped IPv6 addresses to plain IPv4, without
 * shared state.
 */
#include "platform/peer_owner.h"

#include <algorithm>
#include <cstring>

namespace kelv {

std::string_view to_string(PeerOwner owner) {
  switch (owner) {
    case PeerOwner::same_user: return "same_user";
    case PeerOwner::other_user: return "other_user";
    case PeerOwner::unknown: return "unknown";
  }
  // Reached only when the value matches no enumerator.
  return "unknown";
}

SocketAddress unmapped_address(const SocketAddress& address) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (address.family != SocketAddress::Family::ipv6 ||
      std::memcmp(address.ip.data(), kMappedPrefix, sizeof kMappedPrefix) != 0) {
    return address;
  }
  SocketAddress v4;
  v4.family = SocketAddress::Family::ipv4;
  std::copy_n(address.ip.begin() + 12, 4, v4.ip.begin());
  v4.port = address.port;
  return v4;
}

}  // namespace kelv
