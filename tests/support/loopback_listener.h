// A TCP listener on 127.0.0.1 with an OS-chosen port, served by a thread of
// its own, standing in for an agent that takes direct deliveries.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kelv::testing {

class LoopbackListener {
 public:
  enum class Mode {
    read_all,        // reads each connection to its end and keeps the bytes
    close_at_once,   // closes each connection as soon as it is accepted
    hold_unread,     // keeps each connection open until finish(), reading nothing
    reset_mid_read,  // reads the first bytes of each connection, then resets it
    // Read exactly one frame (the length, then that many bytes), then:
    frame_then_close,  // close in order, as a host does once the message is stored
    frame_then_reset,  // reset, as a host does when it cannot store the message
    frame_then_hold,   // keep the connection open until finish()
  };

  explicit LoopbackListener(Mode mode = Mode::read_all);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::string address() const;  // "127.0.0.1:<port>"

  // Accepts the connections already made, stops, and returns the bytes each
  // connection sent (as far as they were read), in order of acceptance.
  std::vector<std::string> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "127.0.0.1:<port>" of a port that was just bound and released again, so a
// connection to it is refused.
std::string refused_address();

}  // namespace kelv::testing
