// TCP client sockets for direct delivery: numeric socket addresses (no name
// is ever resolved), a connected stream with a connect time-out and blocking
// writes, and a reachability probe. On Windows each call that uses sockets
// takes its own Winsock reference, and a Stream holds one while it is open.
// The accepting side is in platform/listen_socket.h.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace kelv {

using SocketHandle = std::uintptr_t;  // an fd on POSIX, a SOCKET on Windows

struct SocketAddress {
  enum class Family { ipv4, ipv6 };
  Family family = Family::ipv4;
  std::array<std::uint8_t, 16> ip{};  // network order; IPv4 uses the first 4 bytes
  std::uint16_t port = 0;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// "a.b.c.d:port" or "[ipv6]:port" with a decimal port; absent for anything
// else, host names included.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// The address in the form parse_socket_address reads: "a.b.c.d:port", or
// "[ipv6]:port" with the IPv6 address in its shortest form (RFC 5952).
std::string format_socket_address(const SocketAddress& address);

// Whether the address is a loopback address: 127.0.0.0/8 or ::1.
bool is_loopback(const SocketAddress& address);

// A connected TCP stream; move-only, closed on destruction.
class Stream {
 public:
  // One connection attempt that gives up after `timeout`. The error is the
  // system's text for the failure, or "connection timed out".
  static Result<Stream> connect(const SocketAddress& address, std::chrono::milliseconds timeout);

  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  // Writes every byte, continuing partial writes and waiting as long as the
  // peer takes them, or, once set_stall_timeout() was called, failing with
  // "the peer took no bytes for N ms" when it takes none for that long. A
  // peer that has gone away is an error, never a signal; a write that
  // accepts nothing is "failed to write whole buffer".
  Result<void> write_all(std::string_view bytes);
  void set_stall_timeout(std::chrono::milliseconds timeout) { stall_timeout_ = timeout; }

  // How the peer answered finish().
  enum class PeerEnd {
    closed,     // it closed its side in order (end of stream)
    reset,      // it reset the connection, or waiting failed
    timed_out,  // neither within the time given
  };

  // Half-closes this side (nothing more is sent) and waits up to `timeout`
  // for the peer to close its own: half_close() and then await_end().
  PeerEnd finish(std::chrono::milliseconds timeout);

  // Half-closes this side: nothing more is sent. False when the peer has
  // reset the connection already (or the stream is closed).
  bool half_close() noexcept;

  // Waits up to `timeout` for the peer to close its side. Bytes the peer
  // sends meanwhile are read and dropped. A reset is told apart from an
  // orderly close even where the system reports both as end of stream
  // (Wine).
  PeerEnd await_end(std::chrono::milliseconds timeout);

  // Closes at once: no shutdown, nothing read. Safe to call twice.
  void close() noexcept;

  // Closes with a reset instead of an orderly end: whatever the peer has not
  // read yet is discarded, and it learns that the exchange was abandoned.
  void abort() noexcept;

  // This side's address and the peer's (getsockname, getpeername); absent
  // when the system cannot tell.
  std::optional<SocketAddress> local_address() const { return end_address(false); }
  std::optional<SocketAddress> remote_address() const { return end_address(true); }

  bool is_open() const noexcept { return handle_ != kNoHandle; }

 private:
  static constexpr SocketHandle kNoHandle = ~SocketHandle{0};
  explicit Stream(SocketHandle handle) noexcept : handle_(handle) {}
  std::optional<SocketAddress> end_address(bool peer) const;

  SocketHandle handle_ = kNoHandle;
  std::optional<std::chrono::milliseconds> stall_timeout_;
};

// Whether a connection to each address is accepted within `timeout`. All
// attempts run at once and are waited for together, each with the full
// window; every connection made is closed at once.
std::vector<bool> probe_all(const std::vector<SocketAddress>& addresses,
                            std::chrono::milliseconds timeout);

bool probe(const SocketAddress& address, std::chrono::milliseconds timeout);

}  // namespace kelv
