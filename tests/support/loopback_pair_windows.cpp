#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/handles.h"
#include "support/loopback_pair.h"

namespace kelv::testing {
namespace {

int to_native(const SocketAddress& address, sockaddr_storage& storage) {
  storage = {};
  if (address.family == SocketAddress::Family::ipv4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(address.port);
    std::memcpy(&in->sin_addr, address.ip.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(address.port);
  std::memcpy(&in6->sin6_addr, address.ip.data(), 16);
  return sizeof(sockaddr_in6);
}

SocketAddress from_native(const sockaddr_storage& storage) {
  SocketAddress address;
  if (storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    std::memcpy(address.ip.data(), &in->sin_addr, 4);
    address.port = ntohs(in->sin_port);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    address.family = SocketAddress::Family::ipv6;
    std::memcpy(address.ip.data(), &in6->sin6_addr, 16);
    address.port = ntohs(in6->sin6_port);
  }
  return address;
}

std::optional<SocketAddress> end_of(SOCKET s, bool peer) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  auto* raw = reinterpret_cast<sockaddr*>(&storage);
  if ((peer ? ::getpeername(s, raw, &length) : ::getsockname(s, raw, &length)) != 0) {
    return std::nullopt;
  }
  return from_native(storage);
}

void close_socket(SOCKET& s) {
  if (s != INVALID_SOCKET) ::closesocket(s);
  s = INVALID_SOCKET;
}

}  // namespace

struct LoopbackServer::Impl {
  WinsockUse winsock;  // for as long as the server or client lives
  SOCKET listener = INVALID_SOCKET;
  SocketAddress address;
  std::vector<SOCKET> accepted;

  ~Impl() {
    close_socket(listener);
    for (SOCKET& s : accepted) close_socket(s);
  }
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackServer::~LoopbackServer() = default;

std::unique_ptr<LoopbackServer> LoopbackServer::listen(const SocketAddress& address) {
  auto impl = std::make_unique<Impl>();
  if (!impl->winsock.ok()) return nullptr;
  sockaddr_storage storage;
  const int length = to_native(address, storage);
  impl->listener = ::socket(storage.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (impl->listener == INVALID_SOCKET) return nullptr;
  if (address.family == SocketAddress::Family::ipv6) {
    // Windows makes IPv6 sockets IPv6-only unless told otherwise.
    const DWORD v6_only = 0;
    ::setsockopt(impl->listener, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6_only),
                 sizeof v6_only);
  }
  if (::bind(impl->listener, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(impl->listener, 16) != 0) {
    return nullptr;
  }
  const auto bound = end_of(impl->listener, false);
  if (!bound) return nullptr;
  impl->address = *bound;
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

SocketAddress LoopbackServer::address() const { return impl_->address; }

std::optional<LoopbackServer::Ends> LoopbackServer::accept() {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(impl_->listener, &readable);
  timeval wait{5, 0};
  if (::select(0, &readable, nullptr, nullptr, &wait) != 1) return std::nullopt;
  const SOCKET s = ::accept(impl_->listener, nullptr, nullptr);
  if (s == INVALID_SOCKET) return std::nullopt;
  impl_->accepted.push_back(s);
  const auto local = end_of(s, false);
  const auto remote = end_of(s, true);
  if (!local || !remote) return std::nullopt;
  return Ends{*local, *remote};
}

struct LoopbackClient::Impl {
  WinsockUse winsock;  // for as long as the server or client lives
  SOCKET s = INVALID_SOCKET;
  ~Impl() { close_socket(s); }
};

LoopbackClient::LoopbackClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackClient::~LoopbackClient() = default;

std::unique_ptr<LoopbackClient> LoopbackClient::connect(const SocketAddress& address) {
  auto impl = std::make_unique<Impl>();
  if (!impl->winsock.ok()) return nullptr;
  sockaddr_storage storage;
  const int length = to_native(address, storage);
  impl->s = ::socket(storage.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (impl->s != INVALID_SOCKET && address.family == SocketAddress::Family::ipv6) {
    // Needed to reach an IPv4 listener through a mapped address.
    const DWORD v6_only = 0;
    ::setsockopt(impl->s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6_only),
                 sizeof v6_only);
  }
  if (impl->s == INVALID_SOCKET ||
      ::connect(impl->s, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    return nullptr;
  }
  return std::unique_ptr<LoopbackClient>(new LoopbackClient(std::move(impl)));
}

bool LoopbackClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
    const int n = ::send(impl_->s, bytes.data(), chunk, 0);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void LoopbackClient::shutdown_send() { ::shutdown(impl_->s, SD_SEND); }

void LoopbackClient::close() { close_socket(impl_->s); }

void LoopbackClient::reset() {
  const linger abort{1, 0};
  ::setsockopt(impl_->s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
               sizeof abort);
  close_socket(impl_->s);
}

bool running_under_wine() {
  // Wine's ntdll exports its version; Windows' does not.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace kelv::testing
