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
// message itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/net.h"
#include "common/result.h"

namespace kelv {

struct HostOptions {
  std::string id;  // the perch to host: a valid perch id

  // A numeric loopback address; port 0 lets the system choose one.
  SocketAddress address = default_address();

  // A frame whose envelope is longer is refused as soon as its length
  // arrives, before any of its text is read.
  std::uint32_t max_frame_bytes = 16 * 1024 * 1024;

  // The record's session_id; a fresh random id when absent.
  std::optional<std::string> session_id;

  // Stop on the process's stop signals and console events (HostWakeups in
  // host_io.h lists them). For programs that own their process; at most one
  // host per process may.
  bool catch_stop_signals = false;

  // Receives one line (without a line feed) for each thing worth telling
  // whoever runs the host: a refused frame, a spool that fails. No message
  // content is ever logged. May be empty.
  std::function<void(std::string_view)> log;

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
  perch_removed,  // the perch directory is gone
};

class PerchHost {
 public:
  // Takes the lock, binds and listens, opens the spool, writes info.json
  // (atomically), registers the row (replacing an older one of the id) and
  // creates ready, in that order. A poison file left from before is removed
  // once the lock is held. Errors: "invalid perch id: ID", "perch ID is
  // already hosted by process N", a non-loopback address, and the failing
  // step's own error; whatever was published by then is taken back, except
  // info.json. FatalError when the home cannot be created.
  static Result<PerchHost> start(HostOptions options);

  PerchHost(PerchHost&&) noexcept;
  PerchHost& operator=(PerchHost&&) noexcept;
  ~PerchHost();

  const HostAnnouncement& announcement() const;

  // Serves until asked to stop (request_stop, a stop signal, poison, or the
  // perch directory gone), then finishes and tidies as described above and
  // says why it stopped. Call once.
  HostStop run();

  // Makes run() stop; safe from any thread, also before run() is called.
  void request_stop();

 private:
  struct Impl;
  explicit PerchHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelv
