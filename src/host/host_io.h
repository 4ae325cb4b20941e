// What the perch host's event loop needs from the system: a listening socket
// and the connections it accepts, all read without ever blocking; one wait
// for readiness over any number of them (poll on POSIX, WSAPoll on Windows);
// and the wake-ups that reach the loop from outside it (stop signals, other
// threads, changes in the perch directory). Meant for the one thread that
// runs the loop, except where a function says otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/net.h"
#include "platform/result.h"

namespace kelv {

using SocketHandle = std::uintptr_t;  // an fd on POSIX, a SOCKET on Windows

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

// The most connections a host holds at once, on every system. Every turn of
// the loop hands all of them to one wait (poll, WSAPoll), which looks at each
// handle every time, so the table is kept to a size whose wait stays cheap.
// Windows, with no descriptor limit to go by, always used this figure; a
// Linux hard limit usually allows far more (up to a million), which a wait
// walking every handle on each turn could not serve well. Both now stop at
// the smaller one; past it, new connections wait in the listen backlog.
inline constexpr std::size_t kMaxHostConnections = 4096;

// How many connections a host may hold open at once: kMaxHostConnections,
// or fewer where descriptors are scarcer. On POSIX the soft limit on
// descriptors is first raised (as far as the hard limit allows) to make room
// for that many, and the budget keeps a reserve below it for the host's own
// files (spool, registry, watches).
std::size_t connection_budget();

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

// What reaches a running host from outside its loop: the process's stop
// signals, wake() from other threads, and changes in a watched directory.
// Each makes one of handles() readable; the loop waits for them with its
// sockets, calls drain(), and then looks at what it cares about.
class HostWakeups {
 public:
  // catch_stop_signals: SIGINT, SIGTERM and SIGHUP on POSIX (SIGINT and
  // SIGHUP only when they are not ignored already, as under nohup; SIGPIPE
  // and SIGXFSZ are ignored meanwhile, so that writes fail instead); Ctrl-C,
  // Ctrl-Break, closing the console, log-off and shut-down on Windows. The
  // previous handlers are restored on destruction.
  // Only one object at a time may catch them in a process. The directory is
  // watched for entries that appear in it and for its own removal; when the
  // system cannot watch it, watching() is false.
  static Result<HostWakeups> open(const std::filesystem::path& watched_dir,
                                  bool catch_stop_signals);

  HostWakeups(HostWakeups&&) noexcept;
  HostWakeups& operator=(HostWakeups&&) noexcept;
  ~HostWakeups();

  std::vector<SocketHandle> handles() const;

  // Empties the handles, so they are not ready again until something new
  // happens.
  void drain() noexcept;

  // Whether a stop signal (or console event) has arrived since open().
  bool stop_signalled() const noexcept;

  // Whether changes in the watched directory wake the loop; when not, the
  // loop has to look at the directory from time to time itself.
  bool watching() const noexcept;

  // Makes the handles ready. Safe from any thread.
  void wake() noexcept;

  // The loop has finished its tidy-up: a console close event that waits for
  // it (Windows ends the process once its handler returns) may now return.
  void finished() noexcept;

 private:
  struct Impl;
  explicit HostWakeups(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelv
