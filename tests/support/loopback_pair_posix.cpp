#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/native_address.h"
#include "support/loopback_pair.h"

namespace kelv::testing {
namespace {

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
  const NativeAddress native = to_native(address);
  impl->listener = ::socket(native.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listener < 0) return nullptr;
  if (address.family == SocketAddress::Family::ipv6) {
    const int v6_only = 0;
    ::setsockopt(impl->listener, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
  }
  if (::bind(impl->listener, native.get(), native.length) != 0 ||
      ::listen(impl->listener, 16) != 0) {
    return nullptr;
  }
  const auto bound = socket_end(impl->listener, false);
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
  const auto local = socket_end(fd, false);
  const auto remote = socket_end(fd, true);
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
  const NativeAddress native = to_native(address);
  impl->fd = ::socket(native.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->fd >= 0 && address.family == SocketAddress::Family::ipv6) {
    const int v6_only = 0;
    ::setsockopt(impl->fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
  }
  if (impl->fd < 0 || ::connect(impl->fd, native.get(), native.length) != 0) {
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
