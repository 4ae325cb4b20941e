// Reads one length-framed envelope out of bytes that arrive in pieces of any
// size: a 4-byte big-endian length, then that many bytes of envelope text.
// The length is checked against a limit as soon as its last byte is in, and
// nothing is reserved on its word: the buffer grows only with bytes that
// really arrived, and never holds more than a quarter above them, so a peer
// that announces 4 GiB and sends ten bytes costs ten bytes. No I/O and no state beyond the one
// frame; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kelv {

class FrameReader {
 public:
  enum class State {
    reading,   // the frame is not complete yet
    complete,  // every byte of the frame is in: envelope() holds the text
    too_long,  // the length is above the limit; no more bytes are taken
  };

  // A frame whose length is above max_length is refused.
  explicit FrameReader(std::uint32_t max_length) noexcept : max_length_(max_length) {}

  // Takes bytes up to the end of the frame and returns how many it took:
  // all of them while the frame needs more, fewer when they reach past its
  // end, and none once the frame is complete or refused.
  std::size_t feed(std::string_view bytes);

  State state() const noexcept { return state_; }

  // Bytes the frame still needs: while its length is incomplete, the bytes
  // missing from the length field; after that, those missing from the
  // envelope. 0 once complete or refused.
  std::uint64_t wanted() const noexcept;

  bool has_length() const noexcept { return length_bytes_ == 4; }

  // The envelope's length in bytes; 0 until has_length().
  std::uint32_t length() const noexcept { return has_length() ? length_ : 0; }

  // Bytes taken so far, those of the length field included.
  std::uint64_t taken() const noexcept { return length_bytes_ + envelope_.size(); }

  // The envelope text received so far (all of it once complete).
  std::string_view envelope() const noexcept { return {envelope_.data(), envelope_.size()}; }

  // What the reader holds in memory for the envelope: at most a quarter more
  // than the envelope bytes that arrived, and never more than the length.
  std::size_t capacity() const noexcept { return envelope_.capacity(); }

 private:
  void append(std::string_view bytes);

  std::uint32_t max_length_;
  State state_ = State::reading;
  std::uint32_t length_ = 0;
  std::uint32_t length_bytes_ = 0;  // bytes of the length field taken, 0 to 4
  std::vector<char> envelope_;      // a vector: reserve() takes exactly what it is asked
};

}  // namespace kelv
