#include "wire/frame_reader.h"

#include <algorithm>

namespace kelv {

std::size_t FrameReader::feed(std::string_view bytes) {
  std::size_t taken = 0;
  while (length_bytes_ < 4 && taken < bytes.size()) {
    length_ = length_ << 8 | static_cast<std::uint8_t>(bytes[taken++]);
    ++length_bytes_;
  }
  if (length_bytes_ < 4 || state_ != State::reading) return taken;
  if (length_ > max_length_) {
    state_ = State::too_long;
    return taken;
  }
  const std::size_t rest = std::min<std::size_t>(bytes.size() - taken, length_ - envelope_.size());
  append(bytes.substr(taken, rest));
  taken += rest;
  if (envelope_.size() == length_) state_ = State::complete;
  return taken;
}

std::uint64_t FrameReader::wanted() const noexcept {
  if (state_ != State::reading) return 0;
  if (!has_length()) return 4 - length_bytes_;
  return length_ - envelope_.size();
}

void FrameReader::append(std::string_view bytes) {
  const std::size_t needed = envelope_.size() + bytes.size();
  if (needed > envelope_.capacity()) {
    // Growing by a quarter keeps appends amortized constant while what is
    // held stays close to what arrived: the host counts it against its
    // in-flight budget. The frame's own length caps it.
    const std::size_t grown = std::max(needed, envelope_.capacity() + envelope_.capacity() / 4);
    envelope_.reserve(std::min<std::size_t>(grown, length_));
  }
  envelope_.insert(envelope_.end(), bytes.begin(), bytes.end());
}

}  // namespace kelv
