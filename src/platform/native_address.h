// SocketAddress to and from the system's socket address structures, for the
// platform files of the network layer, which include the system's socket
// headers (<netinet/in.h>, or <winsock2.h> and <ws2tcpip.h>) before this one.
#pragma once

#include <cstring>
#include <optional>

#include "platform/net.h"

namespace kelv {

#ifdef _WIN32
using NativeLength = int;
#else
using NativeLength = socklen_t;
#endif

struct NativeAddress {
  sockaddr_storage storage{};
  int length = 0;  // of the sockaddr_in or sockaddr_in6 in storage

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

inline NativeAddress to_native(const SocketAddress& address) {
  NativeAddress native;
  if (address.family == SocketAddress::Family::ipv4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&native.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(address.port);
    std::memcpy(&in->sin_addr, address.ip.data(), 4);
    native.length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&native.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    std::memcpy(&in6->sin6_addr, address.ip.data(), 16);
    native.length = sizeof(sockaddr_in6);
  }
  return native;
}

inline SocketAddress from_native(const sockaddr_storage& storage) {
  SocketAddress address;
  if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    address.family = SocketAddress::Family::ipv6;
    std::memcpy(address.ip.data(), &in6->sin6_addr, 16);
    address.port = ntohs(in6->sin6_port);
  } else {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    std::memcpy(address.ip.data(), &in->sin_addr, 4);
    address.port = ntohs(in->sin_port);
  }
  return address;
}

// One end of a socket as a SocketAddress: this side's (getsockname) or the
// peer's (getpeername); absent when the system cannot tell.
template <typename Socket>
std::optional<SocketAddress> socket_end(Socket socket, bool peer) {
  sockaddr_storage storage{};
  NativeLength length = sizeof storage;
  auto* raw = reinterpret_cast<sockaddr*>(&storage);
  if ((peer ? ::getpeername(socket, raw, &length) : ::getsockname(socket, raw, &length)) != 0) {
    return std::nullopt;
  }
  return from_native(storage);
}

}  // namespace kelv
