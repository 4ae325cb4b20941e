#include "host/peer_table.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace kelv {

PeerTable::Reading PeerTable::add(Connection connection, std::uint32_t max_frame_bytes,
                                  Clock::time_point now) {
  reading_.push_back(Peer{std::move(connection), FrameReader(max_frame_bytes), false, now});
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
  in_flight_ += peer->reader.capacity();
  in_flight_ -= held;
  return taken;
}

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
    if (it->last_progress + timeout > now) {
      ++it;
      continue;
    }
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

std::vector<PeerTable::Peer> PeerTable::take_complete() {
  for (const Peer& peer : complete_) in_flight_ -= peer.reader.capacity();
  return std::exchange(complete_, {});
}

void PeerTable::keep_complete(std::vector<Peer> peers) {
  for (Peer& peer : peers) {
    in_flight_ += peer.reader.capacity();
    complete_.push_back(std::move(peer));
  }
}

void PeerTable::clear() noexcept {
  reading_.clear();
  complete_.clear();  // destroying a connection resets it
  in_flight_ = 0;
}

}  // namespace kelv
