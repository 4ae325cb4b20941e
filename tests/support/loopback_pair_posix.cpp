/*
 * Builds each end through a static factory that returns an object only once its socket is
 * listening or connected, and nullptr otherwise. The socket's family follows the converted
 * address, so the same path serves IPv4 and IPv6. Accepted sockets pile up in the server and are
 * released with it, which keeps those connections open while a test examines them.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/handles.h"
#include "platform/native_address.h"
#include "support/loopback_pair.h"

namespace kelv::testing {

struct LoopbackServer::Impl {
  UniqueFd listener;
  SocketAddress address;
  std::vector<UniqueFd> accepted;
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackServer::~LoopbackServer() = default;

std::unique_ptr<LoopbackServer> LoopbackServer::listen(const SocketAddress& address) {
  auto impl = std::make_unique<Impl>();
  const NativeAddress native = to_native(address);
  impl->listener.reset(::socket(native.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int listener = impl->listener.get();
  if (listener < 0) return nullptr;
  if (address.family == SocketAddress::Family::ipv6) {
    const int v6_only = 0;
    ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
  }
  if (::bind(listener, native.get(), native.length) != 0 || ::listen(listener, 16) != 0) {
    return nullptr;
  }
  // Reads the address back after bind, since a requested port 0 has by now become a real one.
  const auto bound = socket_end(listener, false);
  if (!bound) return nullptr;
  impl->address = *bound;
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

SocketAddress LoopbackServer::address() const { return impl_->address; }

std::optional<LoopbackServer::Ends> LoopbackServer::accept() {
  pollfd ready{impl_->listener.get(), POLLIN, 0};
  // One descriptor is polled, so 1 means ready; 0 is the 5 s timeout and -1 an error.
  if (::poll(&ready, 1, 5000) != 1) return std::nullopt;
  const int fd = ::accept4(impl_->listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Stored before the ends are read, so the connection stays open even when reading them fails and
  // the result is absent.
  impl_->accepted.emplace_back(fd);
  const auto local = socket_end(fd, false);
  const auto remote = socket_end(fd, true);
  if (!local || !remote) return std::nullopt;
  return Ends{*local, *remote};
}

struct LoopbackClient::Impl {
  UniqueFd fd;
};

LoopbackClient::LoopbackClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackClient::~LoopbackClient() = default;

std::unique_ptr<LoopbackClient> LoopbackClient::connect(const SocketAddress& address) {
  auto impl = std::make_unique<Impl>();
  const NativeAddress native = to_native(address);
  impl->fd.reset(::socket(native.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = impl->fd.get();
  if (fd >= 0 && address.family == SocketAddress::Family::ipv6) {
    const int v6_only = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
  }
  if (fd < 0 || ::connect(fd, native.get(), native.length) != 0) {
    return nullptr;
  }
  return std::unique_ptr<LoopbackClient>(new LoopbackClient(std::move(impl)));
}

bool LoopbackClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error; otherwise SIGPIPE
    // would by default end the test process.
    const ssize_t n = ::send(impl_->fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // The kernel may take only part: if 6 of 10 bytes go, the next round sends the remaining 4.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void LoopbackClient::shutdown_send() { ::shutdown(impl_->fd.get(), SHUT_WR); }

void LoopbackClient::close() { impl_->fd.reset(); }

void LoopbackClient::reset() {
  // Zero linger time has to be in place before the descriptor is closed, or the close would be an
  // orderly one.
  const linger abort{1, 0};
  ::setsockopt(impl_->fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  impl_->fd.reset();
}

// Wine runs Windows programs, so the answer is fixed for a POSIX build.
bool running_under_wine() { return false; }

}  // namespace kelv::testing
