// The incremental frame reader against the frame read out of the whole
// buffer at once. The first byte picks the length limit, the second how many
// of the following bytes are piece sizes; the rest is what a peer sends, fed
// in pieces of those sizes in turn (0: an empty piece), as reads from a
// socket would hand it over.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "wire/frame_reader.h"

namespace {

constexpr std::uint32_t kLimits[] = {0, 1, 3, 64, 1000, 16 * 1024 * 1024, 0xFFFFFFFFu};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "frame_reader_fuzz: %s\n", what);
  std::abort();
}

// The frame as read from all of `stream` in one go.
struct Expected {
  kelv::FrameReader::State state;
  std::uint64_t taken;
  bool has_length;
  std::uint32_t length;
  std::string_view envelope;
};

Expected read_whole(std::string_view stream, std::uint32_t limit) {
  using State = kelv::FrameReader::State;
  if (stream.size() < 4) return {State::reading, stream.size(), false, 0, {}};
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<std::uint8_t>(stream[i]);
  if (length > limit) return {State::too_long, 4, true, length, {}};
  const std::string_view rest = stream.substr(4);
  if (rest.size() >= length) {
    return {State::complete, 4 + std::uint64_t{length}, true, length, rest.substr(0, length)};
  }
  return {State::reading, stream.size(), true, length, rest};
}

void check(const kelv::FrameReader& reader, const Expected& expected) {
  if (reader.state() != expected.state) fail("state");
  if (reader.taken() != expected.taken) fail("taken");
  if (reader.has_length() != expected.has_length) fail("has_length");
  if (reader.length() != (expected.has_length ? expected.length : 0)) fail("length");
  if (reader.envelope() != expected.envelope) fail("envelope");
  std::uint64_t wanted = 0;
  if (expected.state == kelv::FrameReader::State::reading) {
    wanted = expected.has_length ? expected.length - expected.envelope.size() : 4 - expected.taken;
  }
  if (reader.wanted() != wanted) fail("wanted");
  // Memory follows the bytes that arrived, never the length announced.
  const std::size_t arrived = reader.envelope().size();
  if (reader.capacity() > 2 * arrived) fail("capacity above twice the bytes that arrived");
  if (reader.capacity() > reader.length()) fail("capacity above the frame's length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t limit = kLimits[data[0] % std::size(kLimits)];
  const std::size_t piece_count = std::min<std::size_t>(data[1] % 16, size - 2);
  const std::vector<std::size_t> pieces(data + 2, data + 2 + piece_count);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2 + piece_count,
                                size - 2 - piece_count);
  const Expected expected = read_whole(stream, limit);

  kelv::FrameReader whole(limit);
  if (whole.feed(stream) != expected.taken) fail("feed of the whole stream took the wrong count");
  check(whole, expected);

  kelv::FrameReader reader(limit);
  std::size_t offset = 0;
  std::uint64_t taken = 0;
  bool ended = false;  // the reader took less than it was given: the frame is over
  for (std::size_t turn = 0; offset < stream.size(); ++turn) {
    std::size_t n = pieces.empty() ? 1 : pieces[turn % pieces.size()];
    // Empty pieces alone would never get anywhere: every eighth takes a byte.
    if (turn % 8 == 7) n = std::max<std::size_t>(n, 1);
    n = std::min(n, stream.size() - offset);
    const std::size_t took = reader.feed(stream.substr(offset, n));
    if (took > n) fail("feed took more than it was given");
    if (ended && took != 0) fail("feed took bytes after the frame ended");
    if (took < n) {
      if (reader.state() == kelv::FrameReader::State::reading) fail("reading, yet bytes left");
      ended = true;
    }
    taken += took;
    offset += n;
  }
  if (taken != expected.taken) fail("the pieces took another count than the whole");
  check(reader, expected);
  return 0;
}
