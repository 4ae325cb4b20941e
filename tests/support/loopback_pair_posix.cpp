#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/loopback_pair.h"

namespace kelv::testing {
namespace {

socklen_t to_native(const SocketAddress& address, sockaddr_storage& storage) {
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

std::optional<SocketAddress> end_of(int fd, bool peer) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  auto* raw = reinterpret_cast<sockaddr*>(&storage);
  if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) {
    return std::nullopt;
  }
  return from_native(storage);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct LoopbackServer::Impl {
  int listener = -1;
  SocketAddress address;
  std::vector<int> accepted;

  ~Impl() {
    close_fd(listener);
    for (int& fd : accepted) close_fd(fd);
  }
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackServer::~LoopbackServer() = default;

std::unique_ptr<LoopbackServer> LoopbackServer::listen(const SocketAddress& address) {
  auto impl = std::make_unique<Impl>();
  sockaddr_storage storage;
  const socklen_t length = to_native(address, storage);
  impl->listener = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listener < 0) return nullptr;
  if (address.family == SocketAddress::Family::ipv6) {
    const int v6_only = 0;
    ::setsockopt(impl->listener, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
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
  pollfd ready{impl_->listener, POLLIN, 0};
  if (::poll(&ready, 1, 5000) != 1) return std::nullopt;
  const int fd = ::accept4(impl_->listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  impl_->accepted.push_back(fd);
  const auto local = end_of(fd, false);
  const auto remote = end_of(fd, true);
  if (!local || !remote) return std::nullopt;
  return Ends{*local, *remote};
}

struct LoopbackClient::Impl {
  int fd = -1;
  ~Impl() { close_fd(fd); }
};

LoopbackClient::LoopbackClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackClient::~LoopbackClient() = default;

std::unique_ptr<LoopbackClient> LoopbackClient::connect(const SocketAddress& address) {
  auto impl = std::make_unique<Impl>();
  sockaddr_storage storage;
  const socklen_t length = to_native(address, storage);
  impl->fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->fd >= 0 && address.family == SocketAddress::Family::ipv6) {
    const int v6_only = 0;
    ::setsockopt(impl->fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
  }
  if (impl->fd < 0 || ::connect(impl->fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    return nullptr;
  }
  return std::unique_ptr<LoopbackClient>(new LoopbackClient(std::move(impl)));
}

bool LoopbackClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(impl_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void LoopbackClient::shutdown_send() { ::shutdown(impl_->fd, SHUT_WR); }

void LoopbackClient::close() { close_fd(impl_->fd); }

void LoopbackClient::reset() {
  const linger abort{1, 0};
  ::setsockopt(impl_->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close_fd(impl_->fd);
}

bool running_under_wine() { return false; }

}  // namespace kelv::testing
