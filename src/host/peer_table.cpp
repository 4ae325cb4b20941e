/*
 * Holds connections in two containers, reading_ while the frame arrives and complete_ once it
 * waits to be stored. in_flight_ follows the readers' capacities as peers enter, grow and leave,
 * so it must equal their sum over both containers. The accepted number given on entry later
 * decides the storing order and which frames wait for an earlier connection.
 */
#include "host/peer_table.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "wire/envelope.h"

namespace kelv {

PeerTable::Reading PeerTable::add(Connection connection, std::uint32_t max_frame_bytes,
                                  Clock::time_point now) {
  // Numbers start at 1, so the 0 in unsettled_before_complete is below every connection.
  reading_.push_back(
      Peer{std::move(connection), FrameReader(max_frame_bytes), false, now, ++accepted_, {}});
  const auto added = std::prev(reading_.end());
  in_flight_ += added->reader.capacity();
  return added;
}

std::size_t PeerTable::feed(Reading peer, std::string_view bytes, Clock::time_point now) {
  peer->last_progress = now;
  // What the reader allocates counts, not what arrived: its buffer grows
  // ahead of the bytes.
  const std::size_t held = peer->reader.capacity();
  const std::size_t taken = peer->reader.feed(bytes);
  // With 10000 in flight, a buffer growing from 4096 to 8192 gives 18192, then 14096.
  in_flight_ += peer->reader.capacity();
  in_flight_ -= held;
  return taken;
}

// in_flight_ is unchanged, as the peer is still held.
void PeerTable::complete(Reading peer) {
  complete_.push_back(std::move(*peer));
  reading_.erase(peer);
}

Connection PeerTable::remove(Reading peer) {
  in_flight_ -= peer->reader.capacity();
  Connection connection = std::move(peer->connection);
  reading_.erase(peer);
  return connection;
}

std::vector<PeerTable::Peer> PeerTable::take_stalled(Clock::time_point now,
                                                     std::chrono::milliseconds timeout) {
  std::vector<Peer> stalled;
  for (auto it = reading_.begin(); it != reading_.end();) {
    // With last progress at 100 ms and a time-out of 50, a peer is kept at 149 and taken at 150,
    // the moment next_stall gives.
    if (it->last_progress + timeout > now) {
      ++it;
      continue;
    }
    // Read before the move, after which the reader need not report its old capacity.
    in_flight_ -= it->reader.capacity();
    stalled.push_back(std::move(*it));
    it = reading_.erase(it);
  }
  return stalled;
}

PeerTable::Clock::time_point PeerTable::next_stall(std::chrono::milliseconds timeout) const {
  auto next = Clock::time_point::max();
  for (const Peer& peer : reading_) next = std::min(next, peer.last_progress + timeout);
  return next;
}

const std::optional<std::string>& PeerTable::sender_of(Peer& peer) {
  if (!peer.sender) {
    const bool whole = peer.reader.state() == FrameReader::State::complete;
    if (const auto known = reply_to_so_far(peer.reader.envelope(), whole)) {
      peer.sender = std::string(*known);
    }
  }
  return peer.sender;
}

std::vector<PeerTable::Reading> PeerTable::unsettled_before_complete() {
  std::uint64_t newest = 0;
  for (const Peer& peer : complete_) newest = std::max(newest, peer.accepted);
  std::vector<Reading> unsettled;
  for (auto it = reading_.begin(); it != reading_.end(); ++it) {
    // With frames 3 and 7 complete, reading connection 5 is looked at and 8 is not, as it can hold
    // neither back.
    if (it->accepted < newest && !sender_of(*it)) unsettled.push_back(it);
  }
  return unsettled;
}

std::vector<PeerTable::Peer> PeerTable::take_complete() {
  // Called every turn of the loop: with nothing complete, nothing to look at.
  if (complete_.empty()) return {};
  // Frames are appended as they complete or are put back, so their order here is not the accepted
  // one.
  std::sort(complete_.begin(), complete_.end(),
            [](const Peer& a, const Peer& b) { return a.accepted < b.accepted; });
  // The reading connections whose sender is known; one whose frame has not
  // shown its sender yet holds nothing back.
  std::vector<const Peer*> earlier;
  for (Peer& peer : reading_) {
    if (sender_of(peer)) earlier.push_back(&peer);
  }
  const auto held = [&](Peer& frame) {
    const std::string& sender = *sender_of(frame);  // a complete frame's is always known
    return std::any_of(earlier.begin(), earlier.end(), [&](const Peer* reading) {
      return reading->accepted < frame.accepted && *reading->sender == sender;
    });
  };
  std::vector<Peer> ready;
  std::vector<Peer> kept;
  for (Peer& peer : complete_) {
    // If 1 is still reading for sender A, A's complete frame 2 is kept while B's frame 3 goes
    // ahead.
    if (earlier.empty() || !held(peer)) {
      in_flight_ -= peer.reader.capacity();
      ready.push_back(std::move(peer));
    } else {
      kept.push_back(std::move(peer));
    }
  }
  complete_ = std::move(kept);
  return ready;
}

// Counts the capacities again because take_complete subtracted them; otherwise the next take would
// subtract them twice.
void PeerTable::keep_complete(std::vector<Peer> peers) {
  for (Peer& peer : peers) {
    in_flight_ += peer.reader.capacity();
    complete_.push_back(std::move(peer));
  }
}

// accepted_ keeps its value, so later connections still get higher numbers.
void PeerTable::clear() noexcept {
  reading_.clear();
  complete_.clear();  // destroying a connection resets it
  in_flight_ = 0;
}

}  // namespace kelv
