// The connections a perch host holds: those whose frame is still arriving
// (reading) and those whose frame is complete and waits for its commit. The
// table owns them, knows exactly how many bytes their frame readers hold
// allocated (the in-flight count the host's budget is about), and says when
// the next one runs out of time to make progress.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_io.h"
#include "wire/frame_reader.h"

namespace kelv {

class PeerTable {
 public:
  using Clock = std::chrono::steady_clock;

  struct Peer {
    Connection connection;
    FrameReader reader;
    // The frame's last byte was peeked, not read: it stays in the system's
    // buffer until the frame is committed, so a host that dies before that
    // (however it dies) closes the connection with unread data, which the
    // system turns into a reset, and the sender spools the message itself.
    bool holds_last_byte = false;
    // When the connection was accepted or last sent a byte.
    Clock::time_point last_progress;
    // The order in which connections were accepted: frames of one sender
    // are stored in it.
    std::uint64_t accepted = 0;
    // The frame's reply-to id, once the bytes that arrived settle it.
    std::optional<std::string> sender;
  };

  // A connection whose frame is still arriving. Stays valid while other
  // connections come and go; only removing or completing it ends it.
  using Reading = std::list<Peer>::iterator;

  // Takes a newly accepted connection; its frame reader starts empty.
  Reading add(Connection connection, std::uint32_t max_frame_bytes, Clock::time_point now);

  // Hands bytes that arrived to the connection's frame reader and counts
  // what its buffer grew by. Returns how many it took.
  std::size_t feed(Reading peer, std::string_view bytes, Clock::time_point now);

  // Moves a connection whose frame is complete to those waiting for the
  // commit.
  void complete(Reading peer);

  // Removes a reading connection and gives it back, to close or reset.
  Connection remove(Reading peer);

  // Removes the reading connections that sent nothing for `timeout` by
  // `now`, and gives them back.
  std::vector<Peer> take_stalled(Clock::time_point now, std::chrono::milliseconds timeout);

  // When the first reading connection runs out of time to make progress;
  // max() when none reads.
  Clock::time_point next_stall(std::chrono::milliseconds timeout) const;

  // Removes the complete frames that may be stored now and gives them back
  // in the order their connections were accepted; a store that has to wait
  // puts them back with keep_complete(). A frame stays while a connection
  // accepted before its own is still reading a frame of the same sender, so
  // that one sender's messages, sent one connection after another, are
  // stored in the order they were sent, whichever frame completes first.
  std::vector<Peer> take_complete();

  // The reading connections accepted before a complete frame whose sender
  // is not known yet: bytes that arrived since they were last read may name
  // it, and a frame can wait only for a connection whose sender is known, so
  // these are read once more before take_complete(). A sender opens its next
  // connection only once its frame is written, so what it wrote first has
  // arrived by the time its next frame is complete.
  std::vector<Reading> unsettled_before_complete();
  void keep_complete(std::vector<Peer> peers);

  // Resets every connection and forgets it.
  void clear() noexcept;

  // Calls f(Reading) for every reading connection; f must not remove any.
  template <class F>
  void for_each_reading(F f) {
    for (auto it = reading_.begin(); it != reading_.end(); ++it) f(it);
  }

  std::size_t reading_count() const noexcept { return reading_.size(); }
  std::size_t complete_count() const noexcept { return complete_.size(); }
  std::size_t size() const noexcept { return reading_.size() + complete_.size(); }
  bool empty() const noexcept { return size() == 0; }

  // The bytes the frame readers of every connection hold allocated.
  std::uint64_t in_flight() const noexcept { return in_flight_; }

 private:
  // The frame's sender, once known (cached, so each frame is looked at
  // until then only).
  static const std::optional<std::string>& sender_of(Peer& peer);

  std::list<Peer> reading_;  // a list: connections leave it while the loop walks it
  std::vector<Peer> complete_;
  std::uint64_t in_flight_ = 0;
  std::uint64_t accepted_ = 0;
};

}  // namespace kelv
