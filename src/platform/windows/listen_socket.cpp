#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "platform/handles.h"
#include "platform/listen_socket.h"
#include "platform/native_address.h"
#include "platform/os_error.h"
#include "platform/poll_entry.h"
#include "platform/socket_handle.h"

namespace kelv {
namespace {

Connection::ReadResult receive(SOCKET s, char* buffer, std::size_t size, int flags) {
  const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
  for (;;) {
    const int n = recv(s, buffer, chunk, flags);
    if (n > 0) return {Connection::ReadStatus::data, static_cast<std::size_t>(n)};
    if (n == 0) return {Connection::ReadStatus::end, 0};
    const int error = WSAGetLastError();
    if (error == WSAEINTR) continue;
    if (error == WSAEWOULDBLOCK) return {Connection::ReadStatus::would_block, 0};
    return {Connection::ReadStatus::failed, 0};
  }
}

}  // namespace

// ---- Connection ------------------------------------------------------------

Connection::ReadResult Connection::read(char* buffer, std::size_t size) {
  return receive(static_cast<SOCKET>(handle_), buffer, size, 0);
}

Connection::ReadResult Connection::peek(char* buffer, std::size_t size) {
  return receive(static_cast<SOCKET>(handle_), buffer, size, MSG_PEEK);
}

bool Connection::peer_reset() const {
  // Windows drops the unread data on a reset, and the peek fails; Wine keeps
  // it readable as Linux does, and reports the reset as an error in the
  // poll. A hang-up alone is no sign: Windows reports an orderly end of the
  // peer's side that way too.
  WSAPOLLFD entry{};
  entry.fd = static_cast<SOCKET>(handle_);
  entry.events = POLLRDNORM;
  if (WSAPoll(&entry, 1, 0) > 0 && (entry.revents & (POLLERR | POLLNVAL)) != 0) return true;
  char byte;
  return receive(static_cast<SOCKET>(handle_), &byte, 1, MSG_PEEK).status == ReadStatus::failed;
}

// ---- ListenSocket ----------------------------------------------------------

Result<ListenSocket> ListenSocket::open(const SocketAddress& address) {
  WinsockUse winsock;
  if (!winsock.ok()) return Error{os_error_text(winsock.error())};
  const NativeAddress native = to_native(address);
  const sockaddr_storage& storage = native.storage;
  const int length = native.length;
  const SOCKET s = WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Error{os_error_text(WSAGetLastError())};
  // The socket holds the reference from here on.
  winsock.release();
  ListenSocket socket(static_cast<SocketHandle>(s), address);
  if (bind(s, reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      listen(s, SOMAXCONN) != 0 || !set_nonblocking(s)) {
    return Error{os_error_text(WSAGetLastError())};
  }
  const auto bound = socket_end(s, false);
  if (!bound) return Error{os_error_text(WSAGetLastError())};
  socket.address_ = *bound;
  return socket;
}

Result<std::optional<Connection>> ListenSocket::accept() {
  for (;;) {
    sockaddr_storage storage{};
    int length = sizeof storage;
    const SOCKET s =
        ::accept(static_cast<SOCKET>(handle_), reinterpret_cast<sockaddr*>(&storage), &length);
    if (s != INVALID_SOCKET) {
      // The connection holds a reference of its own (see close_socket), and
      // stays non-blocking whatever it inherited.
      WinsockUse winsock;
      if (!winsock.ok()) {
        closesocket(s);
        return Error{"Winsock could not be referenced"};
      }
      winsock.release();
      const SocketAddress local = socket_end(s, false).value_or(address_);
      Connection connection(static_cast<SocketHandle>(s), local, from_native(storage));
      if (!set_nonblocking(s)) return Error{os_error_text(WSAGetLastError())};
      return std::optional<Connection>(std::move(connection));
    }
    const int error = WSAGetLastError();
    // A connection that was reset while it waited is simply gone.
    if (error == WSAEINTR || error == WSAECONNRESET) continue;
    if (error == WSAEWOULDBLOCK) return std::optional<Connection>();
    return Error{os_error_text(error)};
  }
}

// ---- Waiting ---------------------------------------------------------------

Result<void> poll_entries(std::vector<PollEntry>& entries, std::chrono::milliseconds timeout) {
  const auto ms = static_cast<INT>(std::clamp<std::int64_t>(timeout.count(), 0, INT_MAX));
  if (WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), ms) == SOCKET_ERROR) {
    const int error = WSAGetLastError();
    if (error != WSAEINTR) return Error{os_error_text(error)};
  }
  return {};
}

}  // namespace kelv
