#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

#include "platform/listen_socket.h"
#include "platform/native_address.h"
#include "platform/os_error.h"
#include "platform/poll_entry.h"

namespace kelv {
namespace {

Connection::ReadResult receive(int fd, char* buffer, std::size_t size, int flags) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, flags | MSG_DONTWAIT);
    if (n > 0) return {Connection::ReadStatus::data, static_cast<std::size_t>(n)};
    if (n == 0) return {Connection::ReadStatus::end, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Connection::ReadStatus::would_block, 0};
    return {Connection::ReadStatus::failed, 0};
  }
}

}  // namespace

// ---- Connection ------------------------------------------------------------

Connection::ReadResult Connection::read(char* buffer, std::size_t size) {
  return receive(static_cast<int>(handle_), buffer, size, 0);
}

Connection::ReadResult Connection::peek(char* buffer, std::size_t size) {
  return receive(static_cast<int>(handle_), buffer, size, MSG_PEEK);
}

bool Connection::peer_reset() const {
  // Linux keeps the data that arrived before a reset readable, so a peek
  // alone would miss it; the reset shows as an error or a hang-up (both
  // directions closed, which an orderly end of the peer's side is not).
  pollfd entry{static_cast<int>(handle_), POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready > 0 && (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
  char byte;
  return receive(static_cast<int>(handle_), &byte, 1, MSG_PEEK).status == ReadStatus::failed;
}

// ---- ListenSocket ----------------------------------------------------------

Result<ListenSocket> ListenSocket::open(const SocketAddress& address) {
  const NativeAddress native = to_native(address);
  const sockaddr_storage& storage = native.storage;
  const auto length = static_cast<socklen_t>(native.length);
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{os_error_text(errno)};
  ListenSocket socket(static_cast<SocketHandle>(fd), address);
  // A host that restarts at once may find its old port still in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    return Error{os_error_text(errno)};
  }
  const auto bound = socket_end(fd, false);
  if (!bound) return Error{os_error_text(errno)};
  socket.address_ = *bound;
  return socket;
}

Result<std::optional<Connection>> ListenSocket::accept() {
  for (;;) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    const int fd = ::accept4(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&storage),
                             &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // The connection's own end, which the owner check needs: the listener
      // may be bound to an address that is not the one the peer reached.
      const SocketAddress local = socket_end(fd, false).value_or(address_);
      return std::optional<Connection>(
          Connection(static_cast<SocketHandle>(fd), local, from_native(storage)));
    }
    // A connection that was reset while it waited is simply gone.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Connection>();
    return Error{os_error_text(errno)};
  }
}

// ---- Waiting ---------------------------------------------------------------

Result<void> poll_entries(std::vector<PollEntry>& entries, std::chrono::milliseconds timeout) {
  const int n = ::poll(entries.data(), static_cast<nfds_t>(entries.size()),
                       static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, INT_MAX)));
  if (n < 0 && errno != EINTR) return Error{os_error_text(errno)};
  return {};
}

}  // namespace kelv
