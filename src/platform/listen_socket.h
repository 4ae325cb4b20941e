// The accepting side of TCP: a listening socket and the connections it
// accepts, all read without ever blocking, and one wait for readiness over
// any number of sockets (poll on POSIX, WSAPoll on Windows). On Windows each
// open socket holds a Winsock reference of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/net.h"
#include "platform/result.h"

namespace kelv {

// An accepted connection, non-blocking. Destroying one that is still open
// resets it: a connection ends in order only through close_orderly().
class Connection {
 public:
  enum class ReadStatus {
    data,         // `bytes` bytes were read
    would_block,  // nothing to read now
    end,          // the peer closed its side
    failed,       // the connection broke (a reset, for one)
  };
  struct ReadResult {
    ReadStatus status;
    std::size_t bytes;
  };

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Reads up to `size` bytes. peek leaves them in the system's buffer, where
  // the next read finds them again.
  ReadResult read(char* buffer, std::size_t size);
  ReadResult peek(char* buffer, std::size_t size);

  // Whether the peer has reset the connection (or it broke otherwise). Bytes
  // it sent that are still waiting to be read do not hide the reset, as they
  // would from a read on systems that keep them after one; an orderly end of
  // the peer's side is no reset. Never blocks.
  bool peer_reset() const;

  // Closes in order: the peer reads end of stream. Whatever the peer sent
  // that was not read is taken first, since unread bytes would turn the
  // close into a reset.
  void close_orderly() noexcept;

  // Closes with a reset (linger time zero): the peer reads an error.
  void reset() noexcept;

  bool is_open() const noexcept { return handle_ != kNoHandle; }
  SocketHandle handle() const noexcept { return handle_; }

  // The peer's address as text, for log lines.
  std::string peer() const { return format_socket_address(remote_); }

  // The connection's two ends as this side sees them: our address and the
  // peer's.
  const SocketAddress& local_address() const noexcept { return local_; }
  const SocketAddress& remote_address() const noexcept { return remote_; }

 private:
  friend class ListenSocket;
  static constexpr SocketHandle kNoHandle = ~SocketHandle{0};
  Connection(SocketHandle handle, const SocketAddress& local, const SocketAddress& remote)
      : handle_(handle), local_(local), remote_(remote) {}

  SocketHandle handle_ = kNoHandle;
  SocketAddress local_;
  SocketAddress remote_;
};

class ListenSocket {
 public:
  // Binds to the address (port 0: one the system picks) and listens. On
  // Windows the object holds a Winsock reference while it lives.
  static Result<ListenSocket> open(const SocketAddress& address);

  ListenSocket(ListenSocket&& other) noexcept;
  ListenSocket& operator=(ListenSocket&& other) noexcept;
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;
  ~ListenSocket();

  // The address bound, with the port the system chose.
  const SocketAddress& address() const noexcept { return address_; }

  // The next connection waiting, made non-blocking; absent when none is
  // waiting. An error when accepting fails otherwise (out of descriptors,
  // for one); the connection then stays waiting.
  Result<std::optional<Connection>> accept();

  // Stops listening: connections that were waiting to be accepted are reset
  // by the system. Safe to call twice.
  void close() noexcept;

  bool is_open() const noexcept { return handle_ != kNoHandle; }
  SocketHandle handle() const noexcept { return handle_; }

 private:
  static constexpr SocketHandle kNoHandle = ~SocketHandle{0};
  ListenSocket(SocketHandle handle, SocketAddress address) noexcept
      : handle_(handle), address_(address) {}

  SocketHandle handle_ = kNoHandle;
  SocketAddress address_;
};

// Readiness of many handles at once, filled afresh by the loop before each
// wait. A handle is ready when it can be read (a connection is waiting, for
// a listening socket), when its peer closed, or when it failed.
class PollSet {
 public:
  PollSet();
  PollSet(PollSet&&) noexcept;
  PollSet& operator=(PollSet&&) noexcept;
  ~PollSet();

  void clear() noexcept;
  std::size_t add(SocketHandle handle);  // the index for ready()

  // Waits until at least one handle is ready or the timeout has passed. A
  // signal that interrupts the wait ends it early with none ready.
  Result<void> wait(std::chrono::milliseconds timeout);

  bool ready(std::size_t index) const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelv
