// What the perch host's event loop needs from the system besides the sockets
// of platform/listen_socket.h: its budget of connections, and the wake-ups
// that reach the loop from outside it (stop signals, other threads, changes
// in the perch directory). Meant for the one thread that runs the loop,
// except where a function says otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/listen_socket.h"
#include "platform/net.h"
#include "platform/result.h"

namespace kelv {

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
  // watched for its entry `watched_name` and for its own removal (see
  // platform/dir_watch.h); when the system cannot watch it, watching() is
  // false.
  static Result<HostWakeups> open(const std::filesystem::path& watched_dir,
                                  std::string_view watched_name, bool catch_stop_signals);

  HostWakeups(HostWakeups&&) noexcept;
  HostWakeups& operator=(HostWakeups&&) noexcept;
  ~HostWakeups();

  std::vector<SocketHandle> handles() const;

  // Empties the handles, so they are not ready again until something new
  // happens. True when there was news: a wake-up, a stop signal, or a change
  // to the watched entry or directory (not a change to another entry).
  bool drain() noexcept;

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
