/*
 * Feeds a FrameReader streams made of a four-byte big-endian length and that many bytes of text,
 * and compares its state, envelope, wanted count and capacity with what has gone in so far. One
 * helper builds such frames, another cuts them into pieces. A reader serves for one frame: once
 * that is complete or refused, further bytes are left with the caller.
 */
#include "wire/frame_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelv {
namespace {

// The casts keep the low eight bits, so the shifts give the length's bytes from the highest down:
// a text of 300 bytes gets the prefix 0, 0, 1, 44.
std::string frame(const std::string& text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + text;
}

// Feeds `bytes` in pieces of the given sizes (the last size repeats) and
// returns how many bytes the reader took in all.
std::size_t feed_in_pieces(FrameReader& reader, std::string_view bytes,
                           const std::vector<std::size_t>& sizes) {
  std::size_t taken = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; at < bytes.size(); ++i) {
    // `sizes` must not be empty, or its size minus one would wrap round. For {3, 1, 100} and a
    // frame of 33 bytes the pieces are 3, 1 and the 29 that remain.
    const std::size_t size = std::min(sizes[std::min(i, sizes.size() - 1)], bytes.size() - at);
    taken += reader.feed(bytes.substr(at, size));
    // Moves on by what was offered, not by what was taken, so bytes the reader declines lower the
    // total and are not offered again.
    at += size;
  }
  return taken;
}

TEST(FrameReader, AssemblesAFrameFromPiecesOfAnySize) {
  const std::string text = "__REPLY_TO__:bob\nhello there\n";
  const std::vector<std::vector<std::size_t>> splits = {
      {1}, {2}, {3}, {4}, {5}, {4, 1}, {3, 1, 100}, {1000}, {2, 2, 1, 7}};
  for (const auto& sizes : splits) {
    SCOPED_TRACE("first piece " + std::to_string(sizes[0]) + ", " + std::to_string(sizes.size()) +
                 " sizes");
    FrameReader reader(1024);
    EXPECT_EQ(feed_in_pieces(reader, frame(text), sizes), text.size() + 4);
    EXPECT_EQ(reader.state(), FrameReader::State::complete);
    EXPECT_EQ(reader.envelope(), text);
    EXPECT_EQ(reader.wanted(), 0u);
  }
}

TEST(FrameReader, SaysWhatItStillWants) {
  FrameReader reader(100);
  EXPECT_EQ(reader.wanted(), 4u);
  EXPECT_FALSE(reader.has_length());
  reader.feed(std::string("\0\0", 2));
  EXPECT_EQ(reader.wanted(), 2u);
  // The prefix now reads 5, so wanted turns from missing prefix bytes to missing text bytes.
  reader.feed(std::string("\0\x05", 2));
  EXPECT_TRUE(reader.has_length());
  EXPECT_EQ(reader.length(), 5u);
  EXPECT_EQ(reader.wanted(), 5u);
  reader.feed("abcd");
  EXPECT_EQ(reader.wanted(), 1u);
  EXPECT_EQ(reader.state(), FrameReader::State::reading);
  EXPECT_EQ(reader.taken(), 8u);
}

TEST(FrameReader, TakesNothingPastTheEndOfItsFrame) {
  FrameReader reader(100);
  const std::string bytes = frame("one") + frame("two");
  EXPECT_EQ(reader.feed(bytes), 7u);
  EXPECT_EQ(reader.envelope(), "one");
  EXPECT_EQ(reader.feed("more"), 0u);
  EXPECT_EQ(reader.envelope(), "one");
}

TEST(FrameReader, RefusesALengthAboveTheLimitAsSoonAsItArrives) {
  struct Case {
    const char* name;
    std::uint32_t limit;
    std::string prefix;
    FrameReader::State state;
    std::size_t taken;  // of the prefix and ten more bytes
  };
  const Case cases[] = {
      {"at the limit", 10, std::string("\0\0\0\x0a", 4), FrameReader::State::complete, 14},
      {"one above", 10, std::string("\0\0\0\x0b", 4), FrameReader::State::too_long, 4},
      {"4 GiB - 1", 16 << 20, std::string("\xff\xff\xff\xff", 4), FrameReader::State::too_long, 4},
      {"zero: complete at once", 10, std::string("\0\0\0\0", 4), FrameReader::State::complete, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader(c.limit);
    // Prefix and text come in one call, so a refusal has to stop inside it: a length of 11 over a
    // limit of 10 takes 4 of the 14 bytes.
    EXPECT_EQ(reader.feed(c.prefix + "0123456789"), c.taken);
    EXPECT_EQ(reader.state(), c.state);
    if (c.state == FrameReader::State::too_long) {
      EXPECT_EQ(reader.feed("x"), 0u);
      EXPECT_EQ(reader.capacity(), 0u) << "nothing held for a refused frame";
    }
  }
}

TEST(FrameReader, HoldsOnlyWhatArrivedNotWhatTheLengthPromises) {
  // A peer announces 16 MiB and sends a trickle: memory follows the trickle.
  FrameReader reader(16 << 20);
  reader.feed(std::string("\x01\0\0\0", 4));
  ASSERT_EQ(reader.length(), 16u << 20);
  std::size_t arrived = 0;
  for (int i = 0; i < 1000; ++i) {
    arrived += reader.feed(std::string(37, 'x'));
    EXPECT_LE(reader.capacity(), arrived + arrived / 4) << "after " << arrived;
  }
  // Pieces of any size, large ones included: never more than a quarter above
  // what arrived, whatever the steps.
  for (const std::size_t piece : {1u, 1000u, 65536u, 300000u}) {
    FrameReader big(16 << 20);
    big.feed(std::string("\x01\0\0\0", 4));
    std::size_t got = 0;
    const std::string bytes(piece, 'p');
    // A piece of 300000 bytes passes 256 KiB at once, so that round feeds a single time. With
    // pieces of one byte the quarter rounds to zero until four have arrived, and no spare byte is
    // allowed.
    while (got < (256u << 10)) {
      got += big.feed(bytes);
      ASSERT_LE(big.capacity(), got + got / 4) << "pieces of " << piece << ", after " << got;
    }
  }
  // Nor more than the frame can use, however the pieces fall.
  FrameReader small(100);
  small.feed(std::string("\0\0\0\x64", 4));
  for (int i = 0; i < 10; ++i) small.feed(std::string(10, 'y'));
  EXPECT_EQ(small.state(), FrameReader::State::complete);
  EXPECT_LE(small.capacity(), 100u);
}

}  // namespace
}  // namespace kelv
