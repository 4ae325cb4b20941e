// The perch host keeps a perch up for a session: it takes the perch's
// one-host lock, listens on a loopback TCP port, publishes itself (info.json,
// its registry row, the ready marker) and stores every message delivered to
// it in the perch's own spool, until it is asked to stop. It then finishes
// the frames in flight (at most 2 s), takes back its registry row and ready
// marker, and keeps info.json and the spool.
//
// One event loop on the thread that calls run() serves every connection, so
// an idle connection costs a descriptor and a small buffer, not a thread. A
// connection ends in order only once its message is committed: a sender that
// sees the close knows the message is stored, and every connection whose
// frame is not stored ends with a reset, after which the sender spools the
// message itself. A frame whose sender reset its connection (it gave up
// waiting, and spools the message itself) is not stored. The frames that
// complete in one turn of the loop (those that arrived while the last commit
// ran among them) are committed together, so one sync of the disk confirms
// them all; a lone frame is committed at once. One sender's frames are
// stored in the order their connections were accepted.
//
// Every local account can reach a loopback port, and a frame carries no
// credential, so each connection is judged when it is accepted, while its
// sender still holds its socket: only one whose socket belongs to our own
// user is read. Whatever a peer sends, the host stays within its limits
// (frame length, bytes in flight, connections, time without progress) and
// goes on serving everyone else.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/host_events.h"
#include "platform/net.h"
#include "platform/peer_owner.h"
#include "platform/result.h"
#include "store/home.h"

namespace kelv {

// Who is on the other end of an accepted connection, and what to make of an
// owner nobody can tell.
struct OwnerCheck {
  // Judges a connection by its two ends (ours, the peer's).
  std::function<PeerOwnerCheck(const SocketAddress& local, const SocketAddress& remote)> check;

  // Set where the system cannot name the owner of any connection (Wine):
  // why not. Every connection's owner is then unknown, so every connection
  // is admitted without asking `check` (elsewhere an unknown owner is
  // refused), and the host says so once when it starts.
  std::optional<std::string> unavailable;

  // check_peer_owner, and peer_owner_unavailable() for `unavailable`.
  static OwnerCheck system();
};

struct HostOptions {
  std::string id;  // the perch to host: a valid perch id

  // A numeric loopback address; port 0 lets the system choose one.
  SocketAddress address = default_address();

  // A frame whose envelope is longer is refused as soon as its length
  // arrives, before any of its text is read.
  std::uint32_t max_frame_bytes = 16 * 1024 * 1024;

  // A connection that sends nothing for this long is dropped with whatever
  // part of a frame it sent; a slow sender that keeps sending is served.
  std::chrono::milliseconds progress_timeout = std::chrono::seconds(30);

  // The memory held for all frames not yet stored, together, counted as
  // allocated (a frame's buffer grows only with bytes that arrived, and stays
  // within a quarter above them). Once this much is held, the host reads no
  // more until frames are stored or dropped; the read that reaches it may
  // pass it by one buffer's growth.
  std::uint64_t in_flight_budget = 256 * 1024 * 1024;

  // Told, after each read, the bytes the host holds allocated for frames not
  // yet stored. For tests and diagnostics; may be empty.
  std::function<void(std::uint64_t)> observe_in_flight;

  // How many connections the host holds at once; 0 means as many as its
  // descriptors allow, at most 4096 (connection_budget() in host_io.h). Past
  // it, new
  // connections wait in the listen backlog until others end.
  std::size_t max_connections = 0;

  // Who may deliver: the system's answer unless a test puts its own here.
  OwnerCheck owner_check = OwnerCheck::system();

  // The record's session_id; a fresh random id when absent.
  std::optional<std::string> session_id;

  // Stop on the process's stop signals and console events (HostWakeups in
  // host_io.h lists them). For programs that own their process; at most one
  // host per process may.
  bool catch_stop_signals = false;

  // Told each thing worth telling whoever runs the host (host_events.h): a
  // refused connection or frame, a spool that fails, a limit reached;
  // describe() gives its line. What a peer can cause at will (a refused
  // connection or frame, a dropped one) is told at most once a second per
  // kind: the first at once, then a RepeatsSummarized ("...: and N more like
  // it in the last S s") when the next second begins or the host stops. No
  // event carries message content. May be empty.
  std::function<void(const HostEvent&)> report;

  // The home whose perch is hosted. Required: the host never looks in the
  // environment for one (start() refuses to run without it).
  std::optional<Home> home;

  // The time every decision of the host goes by: the progress time-out, the
  // pause after accepting fails, how often it looks for poison and a removed
  // perch, and how long stopping may finish. A test that moves it forward
  // calls PerchHost::wake() so that the host acts on the new time at once.
  // Between readings the host waits in real time, but never longer than its
  // longest interval (2 s) past the last reading, so a time that stands still
  // neither spins the loop nor parks it for good.
  std::function<std::chrono::steady_clock::time_point()> clock = [] {
    return std::chrono::steady_clock::now();
  };

  static SocketAddress default_address();  // 127.0.0.1:0
};

// What a started host tells the world: rendered as
// {"id":ID,"address":"127.0.0.1:PORT","pid":PID}.
struct HostAnnouncement {
  std::string id;
  std::string address;  // as registered, in the form parse_socket_address reads
  std::uint32_t pid;
};

Result<std::string> to_json(const HostAnnouncement& announcement);

enum class HostStop {
  requested,      // request_stop()
  stop_signal,    // a stop signal or console event
  poison,         // a poison file appeared in the perch directory
  perch_removed,  // the perch directory is gone, or another one took its name
};

class PerchHost {
 public:
  // Takes the lock, binds and listens, opens the spool, writes info.json
  // (atomically), registers the row (replacing an older one of the id) and
  // creates ready, in that order. A poison file left from before is removed
  // once the lock is held. Errors: "invalid perch id: ID", "perch ID is
  // already hosted by process N", a non-loopback address, and the failing
  // step's own error, "no home given" without options.home; whatever was
  // published by then is taken back, except info.json. FatalError when the
  // home cannot be created.
  static Result<PerchHost> start(HostOptions options);

  PerchHost(PerchHost&&) noexcept;
  PerchHost& operator=(PerchHost&&) noexcept;
  ~PerchHost();

  const HostAnnouncement& announcement() const;

  // Serves until asked to stop (request_stop, a stop signal, poison, or the
  // perch directory gone or replaced), then finishes and tidies as described
  // above and says why it stopped. Call once. Files are removed only from
  // the directory the host started in, never from a new one of its name.
  HostStop run();

  // Makes run() stop; safe from any thread, also before run() is called.
  void request_stop();

  // Makes run() take one more turn at once: it reads the time afresh and
  // acts on it (drops connections past the progress time-out, accepts again
  // after a pause, looks for poison). Safe from any thread; nothing else
  // changes.
  void wake();

 private:
  struct Impl;
  explicit PerchHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelv
