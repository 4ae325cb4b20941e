#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/handles.h"
#include "platform/native_address.h"
#include "platform/net.h"
#include "platform/os_error.h"
#include "platform/socket_handle.h"

namespace kelv {
namespace {

using Clock = std::chrono::steady_clock;

// A non-blocking connection attempt. in_progress is set when the outcome is
// not known yet; otherwise error is 0 (connected) or the Winsock error.
struct Attempt {
  UniqueSocket socket;
  bool in_progress = false;
  int error = 0;
};

Attempt start_connect(const SocketAddress& address) {
  Attempt attempt;
  const NativeAddress native = to_native(address);
  attempt.socket.reset(WSASocketW(native.storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!attempt.socket || !set_nonblocking(attempt.socket.get())) {
    attempt.error = WSAGetLastError();
    return attempt;
  }
  if (::connect(attempt.socket.get(), reinterpret_cast<const sockaddr*>(&native.storage),
                native.length) == 0) {
    return attempt;
  }
  const int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK) {
    attempt.in_progress = true;
  } else {
    attempt.error = error;
  }
  return attempt;
}

int socket_error(SOCKET s) {
  int error = 0;
  int length = sizeof error;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
    return WSAGetLastError();
  }
  return error;
}

// Waits until every attempt in progress has an outcome or the deadline has
// passed; those still in progress then have timed out. select() and not
// WSAPoll: WSAPoll on older Windows never reports a refused connection.
// A failed connection shows in the except set; at most FD_SETSIZE at once.
void wait_for(const std::vector<Attempt*>& attempts, Clock::time_point deadline) {
  for (;;) {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    std::vector<Attempt*> waiting;
    for (Attempt* a : attempts) {
      if (!a->in_progress) continue;
      FD_SET(a->socket.get(), &writable);
      FD_SET(a->socket.get(), &failed);
      waiting.push_back(a);
    }
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
    if (waiting.empty() || left.count() <= 0) return;
    timeval tv{static_cast<long>(left.count() / 1000000),
               static_cast<long>(left.count() % 1000000)};
    if (select(0, nullptr, &writable, &failed, &tv) == SOCKET_ERROR) {
      const int error = WSAGetLastError();
      for (Attempt* a : waiting) {
        a->in_progress = false;
        a->error = error;
      }
      return;
    }
    for (Attempt* a : waiting) {
      const SOCKET s = a->socket.get();
      if (FD_ISSET(s, &writable) || FD_ISSET(s, &failed)) {
        a->in_progress = false;
        a->error = socket_error(s);
        // Whatever SO_ERROR says, a socket in the except set did not connect.
        if (a->error == 0 && FD_ISSET(s, &failed)) a->error = WSAECONNREFUSED;
      }
    }
  }
}

}  // namespace

Result<Stream> Stream::connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
  WinsockUse winsock;
  if (!winsock.ok()) return Error{os_error_text(winsock.error())};
  Attempt attempt = start_connect(address);
  wait_for({&attempt}, Clock::now() + timeout);
  if (attempt.in_progress) return Error{"connection timed out"};
  if (attempt.error != 0) return Error{os_error_text(attempt.error)};
  // The open stream keeps this Winsock reference; close() gives it back.
  winsock.release();
  return Stream(static_cast<std::uintptr_t>(attempt.socket.release()));
}

void close_socket(SocketHandle socket) noexcept {
  // A close error cannot be acted on: the socket is released either way.
  closesocket(static_cast<SOCKET>(socket));
  WSACleanup();
}

bool set_nonblocking(SocketHandle socket) noexcept {
  u_long on = 1;
  return ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &on) == 0;
}

void set_reset_on_close(SocketHandle socket) noexcept {
  const linger reset{1, 0};
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_LINGER,
             reinterpret_cast<const char*>(&reset), sizeof reset);
}

std::optional<SocketAddress> Stream::end_address(bool peer) const {
  if (handle_ == kNoHandle) return std::nullopt;
  return socket_end(static_cast<SOCKET>(handle_), peer);
}

Result<void> Stream::write_all(std::string_view bytes) {
  if (handle_ == kNoHandle) return Error{"stream is closed"};
  const auto s = static_cast<SOCKET>(handle_);
  // The socket stays non-blocking and a full send buffer is waited for in
  // select(): under Wine a send() blocked in the system is not woken when
  // the peer resets the connection, and never returns.
  while (!bytes.empty()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
    const int n = send(s, bytes.data(), chunk, 0);
    if (n == SOCKET_ERROR) {
      const int error = WSAGetLastError();
      if (error == WSAEINTR) continue;
      if (error != WSAEWOULDBLOCK) return Error{os_error_text(error)};
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      timeval tv{};
      if (stall_timeout_) {
        tv.tv_sec = static_cast<long>(stall_timeout_->count() / 1000);
        tv.tv_usec = static_cast<long>(stall_timeout_->count() % 1000 * 1000);
      }
      const int ready = select(0, nullptr, &writable, &failed, stall_timeout_ ? &tv : nullptr);
      if (ready == SOCKET_ERROR) return Error{os_error_text(WSAGetLastError())};
      if (ready == 0) {
        return Error{"the peer took no bytes for " + std::to_string(stall_timeout_->count()) +
                     " ms"};
      }
      continue;
    }
    if (n == 0) return Error{"failed to write whole buffer"};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool Stream::half_close() noexcept {
  // A peer that has reset the connection already makes the shutdown fail.
  return handle_ != kNoHandle && shutdown(static_cast<SOCKET>(handle_), SD_SEND) == 0;
}

Stream::PeerEnd Stream::await_end(std::chrono::milliseconds timeout) {
  if (handle_ == kNoHandle) return PeerEnd::reset;
  const auto s = static_cast<SOCKET>(handle_);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return PeerEnd::timed_out;
    // WSAPoll and not select(): under Wine a reset reads as end of stream,
    // and only the poll's error flag tells it from an orderly close.
    WSAPOLLFD p{s, POLLRDNORM, 0};
    const int ready = WSAPoll(&p, 1, static_cast<INT>(left.count()));
    if (ready == SOCKET_ERROR) return PeerEnd::reset;
    if (ready == 0) continue;
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) return PeerEnd::reset;
    char buf[512];
    const int n = recv(s, buf, sizeof buf, 0);
    if (n == 0) return PeerEnd::closed;
    if (n == SOCKET_ERROR) {
      const int error = WSAGetLastError();
      if (error != WSAEWOULDBLOCK && error != WSAEINTR) return PeerEnd::reset;
    }
    // Anything the peer sends is not part of the exchange: dropped.
  }
}

std::vector<bool> probe_all(const std::vector<SocketAddress>& addresses,
                            std::chrono::milliseconds timeout) {
  std::vector<bool> reachable(addresses.size(), false);
  const WinsockUse winsock;
  if (!winsock.ok()) return reachable;
  // select() takes at most FD_SETSIZE sockets, so larger sets are probed in
  // batches, each with the full window.
  for (std::size_t first = 0; first < addresses.size(); first += FD_SETSIZE) {
    const std::size_t last = std::min<std::size_t>(addresses.size(), first + FD_SETSIZE);
    const auto deadline = Clock::now() + timeout;
    std::vector<Attempt> attempts;
    attempts.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) attempts.push_back(start_connect(addresses[i]));
    std::vector<Attempt*> batch;
    for (auto& a : attempts) batch.push_back(&a);
    wait_for(batch, deadline);
    for (std::size_t i = first; i < last; ++i) {
      const Attempt& a = attempts[i - first];
      reachable[i] = !a.in_progress && a.error == 0;
    }
  }
  return reachable;
}

}  // namespace kelv
