// Reading a perch's spool: pending messages are handed out oldest first and
// then marked delivered, so that each is taken once. The hand-out runs inside
// the spool's write transaction and the marking commits only after it has
// succeeded: two readers never both take a message, a reader that dies at
// any point leaves its messages pending (one it had already handed on may
// come again, with the same seq, but none is lost), and a hand-out that
// fails takes nothing. No row is ever deleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcomes.h"
#include "common/result.h"
#include "common/veskery.h"

namespace kelv {

struct ReceiveOptions {
  // At most this many messages; 0 takes none and does not wait.
  std::size_t max = std::numeric_limits<std::size_t>::max();
  // Hand the messages out without taking them.
  bool peek = false;
  // With nothing pending, wait for a message (for `timeout`, or without a
  // limit when it is absent). The perch directory is created when missing,
  // so that senders can queue for the waiting reader.
  bool wait = false;
  std::optional<std::chrono::milliseconds> timeout;
  // Only messages from this sender...
  std::optional<std::string> from;
  // ...and only rows whose id is above this one.
  std::int64_t after_seq = std::numeric_limits<std::int64_t>::min();
};

// Passes the messages on (prints them, for vesk); false when it could not,
// in which case none of them is taken. Called once per receive, with an
// empty list when nothing came; while it runs, the spool's writers wait.
using HandOut = std::function<bool(const std::vector<ReceivedMessage>&)>;

// Takes (or, with peek, shows) the perch's pending messages in the order
// they were stored. Without wait, a perch whose directory does not exist has
// no messages and nothing is created. The result is what was handed out.
// Errors: an invalid perch id ("invalid perch id: ID"), a spool that cannot
// be opened or stays locked past the busy time-out, a hand-out that failed,
// the perch directory removed while waiting, and a commit that failed after
// the hand-out (those messages stay pending and will come again).
// FatalError when the home cannot be created. The first form finds the home
// in the environment (an invalid id is refused before it is looked for).
Result<std::vector<ReceivedMessage>> receive(std::string_view perch_id,
                                             const ReceiveOptions& options,
                                             const HandOut& hand_out = {});
Result<std::vector<ReceivedMessage>> receive(const Home& home, std::string_view perch_id,
                                             const ReceiveOptions& options,
                                             const HandOut& hand_out = {});

// The largest row id in the perch's spool (0 when empty): a message stored
// from now on has a larger one. Creates the perch directory and its spool
// when missing.
Result<std::int64_t> last_message_seq(std::string_view perch_id,
                                      const std::filesystem::path& veskery);

// Removes the perch's .has-messages marker when no message is pending, and
// keeps it for one stored meanwhile: a writer writes the marker after it
// commits, so the count after the removal sees every message whose marker
// the removal may have taken away. `pending` counts the pending messages
// afresh on each call (absent when it cannot, which keeps the marker).
void clear_has_messages(const std::filesystem::path& perch_dir,
                        const std::function<std::optional<std::int64_t>()>& pending);

}  // namespace kelv
