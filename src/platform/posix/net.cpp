/*
 * Opens stream connections within a time limit, writes to them and winds them down. start_connect
 * begins an attempt without blocking and wait_for settles a set of them against one deadline;
 * Stream::connect and probe_all both run on this pair, the first keeping the descriptor, the
 * second only the outcome. A connected Stream stays non-blocking, so write_all and await_end do
 * their waiting in poll(). half_close ends the sending side alone, which leaves await_end able to
 * read until the peer closes too.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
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
// not known yet; otherwise error is 0 (connected) or the errno of the failure.
struct Attempt {
  UniqueFd fd;
  bool in_progress = false;
  int error = 0;
};

Attempt start_connect(const SocketAddress& address) {
  Attempt attempt;
  const NativeAddress native = to_native(address);
  attempt.fd.reset(::socket(native.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Non-blocking has to be set before connect(), which would otherwise wait for the handshake
  // itself and ignore the deadline.
  if (!attempt.fd || !set_nonblocking(static_cast<SocketHandle>(attempt.fd.get()))) {
    attempt.error = errno;
    return attempt;
  }
  if (::connect(attempt.fd.get(), reinterpret_cast<const sockaddr*>(&native.storage),
                native.length) == 0) {
    return attempt;
  }
  // An interrupted connect() goes on in the background just as EINPROGRESS does, so it is waited
  // for and not called again.
  if (errno == EINPROGRESS || errno == EINTR) {
    attempt.in_progress = true;
  } else {
    attempt.error = errno;
  }
  return attempt;
}

int socket_error(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// Waits until every attempt in progress has an outcome or the deadline has
// passed; those still in progress then have timed out.
void wait_for(std::vector<Attempt*>& attempts, Clock::time_point deadline) {
  for (;;) {
    // Both lists are rebuilt each round from the attempts still open, in step, so fds[i] always
    // belongs to waiting[i].
    std::vector<pollfd> fds;
    std::vector<Attempt*> waiting;
    for (Attempt* a : attempts) {
      if (!a->in_progress) continue;
      fds.push_back(pollfd{a->fd.get(), POLLOUT, 0});
      waiting.push_back(a);
    }
    // Rounded up: with 0.4 ms left poll() gets 1, not 0, which would make the loop spin until the
    // deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (fds.empty() || left.count() <= 0) return;
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      for (Attempt* a : waiting) {
        a->in_progress = false;
        a->error = errno;
      }
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // After a timeout or EINTR revents is still 0, so the attempt stays in progress for the next
      // round.
      if (fds[i].revents == 0) continue;
      waiting[i]->in_progress = false;
      // Becoming writable only says that the attempt is over; SO_ERROR tells success (0) from
      // failure.
      waiting[i]->error = socket_error(fds[i].fd);
    }
  }
}

}  // namespace

Result<Stream> Stream::connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
  Attempt attempt = start_connect(address);
  std::vector<Attempt*> one{&attempt};
  wait_for(one, Clock::now() + timeout);
  if (attempt.in_progress) return Error{"connection timed out"};
  // From here the Stream holds the descriptor; without release() the attempt would close it on
  // return.
  if (attempt.error != 0) return Error{os_error_text(attempt.error)};
  // The socket stays non-blocking: writes wait in poll(), which can give up.
  return Stream(static_cast<std::uintptr_t>(attempt.fd.release()));
}

void close_socket(SocketHandle socket) noexcept {
  // A close error cannot be acted on: the descriptor is released either way.
  ::close(static_cast<int>(socket));
}

bool set_nonblocking(SocketHandle socket) noexcept {
  const int fd = static_cast<int>(socket);
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void set_reset_on_close(SocketHandle socket) noexcept {
  // Lingering for 0 seconds makes close() drop unsent data and send a reset instead of an orderly
  // end.
  const linger reset{1, 0};
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

std::optional<SocketAddress> Stream::end_address(bool peer) const {
  if (handle_ == kNoHandle) return std::nullopt;
  return socket_end(static_cast<int>(handle_), peer);
}

Result<void> Stream::write_all(std::string_view bytes) {
  if (handle_ == kNoHandle) return Error{"stream is closed"};
  const int fd = static_cast<int>(handle_);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that has gone away gives EPIPE instead of SIGPIPE,
    // which would end the whole program.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Error{os_error_text(errno)};
      pollfd p{fd, POLLOUT, 0};
      // The limit is on one wait, not the whole write: at 5000 ms, a peer that takes some bytes
      // every 4 seconds is never given up. Without a limit, -1 waits for good and poll() cannot
      // return 0, so the message below always has a value to show.
      const int wait = stall_timeout_ ? static_cast<int>(stall_timeout_->count()) : -1;
      const int ready = ::poll(&p, 1, wait);
      if (ready < 0 && errno != EINTR) return Error{os_error_text(errno)};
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
  return handle_ != kNoHandle && ::shutdown(static_cast<int>(handle_), SHUT_WR) == 0;
}

// The deadline covers the whole call, so a peer that keeps sending still ends in timed_out.
Stream::PeerEnd Stream::await_end(std::chrono::milliseconds timeout) {
  if (handle_ == kNoHandle) return PeerEnd::reset;
  const int fd = static_cast<int>(handle_);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return PeerEnd::timed_out;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return PeerEnd::reset;
    // A timeout or a signal goes back to the top, where the clock decides.
    if (ready <= 0) continue;
    if ((p.revents & POLLERR) != 0) return PeerEnd::reset;
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return PeerEnd::closed;
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return PeerEnd::reset;
    // Anything the peer sends is not part of the exchange: dropped.
  }
}

std::vector<bool> probe_all(const std::vector<SocketAddress>& addresses,
                            std::chrono::milliseconds timeout) {
  // One deadline for all, taken before the first attempt: ten silent addresses at 200 ms take
  // about 200 ms together, not 2000.
  const auto deadline = Clock::now() + timeout;
  std::vector<Attempt> attempts;
  attempts.reserve(addresses.size());
  for (const auto& address : addresses) attempts.push_back(start_connect(address));
  std::vector<Attempt*> all;
  // Pointers are taken only once the vector is complete, as growth could move its elements.
  for (auto& a : attempts) all.push_back(&a);
  wait_for(all, deadline);
  std::vector<bool> reachable;
  reachable.reserve(attempts.size());
  // A timed-out attempt still has error 0, so both fields are tested. Results keep the order of
  // addresses.
  for (const auto& a : attempts) reachable.push_back(!a.in_progress && a.error == 0);
  return reachable;
}

}  // namespace kelv
