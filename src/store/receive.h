// Reading a perch's spool: pending messages are handed out oldest first and
// then marked delivered, so that each is taken once. A reader claims the rows
// in one short write transaction (reader_claim.h), hands them out holding no
// lock on the spool, so that senders and the perch's host store on while its
// output blocks, and marks them delivered in a second. Two live readers never
// both take a message; a reader that dies at any point leaves its messages
// pending, and the next reader gives back the rows of a claim whose reader has
// gone (one it had already handed on may come again, with the same seq, but
// none is lost); a hand-out that fails takes nothing. Claimed rows still count
// as pending for list until they are settled. No row is ever deleted. Reading
// never creates a perch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "store/home.h"

namespace kelv {

// A message as a reader gets it.
struct ReceivedMessage {
  std::int64_t seq;  // the spool row's id
  std::string from;
  std::string body;
  std::int64_t at;  // when it was stored, seconds since the Unix epoch
};

struct ReceiveOptions {
  // At most this many messages; 0 takes none and does not wait.
  std::size_t max = std::numeric_limits<std::size_t>::max();
  // Hand the messages out without taking them.
  bool peek = false;
  // With nothing pending, wait for a message (for `timeout`, or without a
  // limit when it is absent).
  bool wait = false;
  std::optional<std::chrono::milliseconds> timeout;
  // Only messages from this sender...
  std::optional<std::string> from;
  // ...and only rows whose id is above this one.
  std::int64_t after_seq = std::numeric_limits<std::int64_t>::min();
  // Counts each time a waiting reader wakes to look again, when given (how
  // tests and benchmarks see an idle reader sleep).
  std::atomic<std::uint64_t>* wakeups = nullptr;
  // When given, a waiting reader also looks at it every second, and once it
  // is set ends its wait as a time-out would (handing out nothing).
  const std::atomic<bool>* cancelled = nullptr;
};

// Passes the messages on (prints them, for vesk); false when it could not,
// in which case none of them is taken. Called once per receive, with an
// empty list when nothing came; while it runs, the messages are claimed and
// the spool is free for writers and other readers.
using HandOut = std::function<bool(const std::vector<ReceivedMessage>&)>;

// Takes (or, with peek, shows) the perch's pending messages in the order
// they were stored. A reader never creates a perch: one whose directory is
// missing, or goes while the reader waits, is the error "no perch ID" (the
// spool is created only in a perch directory that has none yet; a new perch
// directory put in the place of the one a reader waits on is read from then
// on). A waiting reader sleeps until the perch's marker is written or its
// directory goes; while pending rows are held by another reader's claim or a
// ring's reservation, it also looks again every 2 s, so that rows whose
// holder died are taken. Without
// `from`, messages that a live ring of this perch has reserved for its reply
// (reply_reservation.h) are left where they are; a peek shows them, and a
// reader that names their sender takes them as any other. The result is what
// was handed out. Errors: an invalid perch id ("invalid perch id: ID"), a
// missing perch, a spool that cannot be opened or stays locked past the busy
// time-out, a claim file that cannot be made, a hand-out that failed, and a
// settle that failed after the hand-out (those messages stay pending and will
// come again). The first form
// finds the home in the environment (FatalError when it cannot; an invalid
// id is refused before it is looked for).
Result<std::vector<ReceivedMessage>> receive(std::string_view perch_id,
                                             const ReceiveOptions& options,
                                             const HandOut& hand_out = {});
Result<std::vector<ReceivedMessage>> receive(const Home& home, std::string_view perch_id,
                                             const ReceiveOptions& options,
                                             const HandOut& hand_out = {});

// The largest row id in the perch's spool (0 when empty): a message stored
// from now on has a larger one. Unlike a reader, it creates the perch
// directory and its spool when missing (for ring, whose reply needs them).
Result<std::int64_t> last_message_seq(std::string_view perch_id,
                                      const std::filesystem::path& veskery);

// Writes the perch's .has-messages marker when a message is pending, so that
// waiting readers look again: for a ring whose reservation has just ended and
// may have held messages back from them. Creates no perch; failures are
// ignored (readers look again within seconds anyway).
void wake_readers(const Home& home, std::string_view perch_id);

// Removes the perch's .has-messages marker when no message is pending, and
// keeps it for one stored meanwhile: a writer writes the marker after it
// commits, so the count after the removal sees every message whose marker
// the removal may have taken away. `pending` counts the pending messages
// afresh on each call (absent when it cannot, which keeps the marker).
void clear_has_messages(const std::filesystem::path& perch_dir,
                        const std::function<std::optional<std::int64_t>()>& pending);

}  // namespace kelv
