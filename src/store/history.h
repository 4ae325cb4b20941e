// A perch's spool as a record of what came: the messages already taken as
// well as the pending ones, and the removal of the taken ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "store/home.h"
#include "store/receive.h"

namespace kelv {

struct StoredMessage {
  ReceivedMessage message;
  bool taken;  // a reader has taken it (it is no longer pending)
};

// The last `max` messages of the spool, taken or not, oldest first. Claims
// nothing and changes nothing; creates no perch ("no perch ID" when it is
// missing, "invalid perch id: ..." for an id that names none).
Result<std::vector<StoredMessage>> message_history(const Home& home, std::string_view perch_id,
                                                   std::size_t max);

struct PruneResult {
  std::uint64_t deleted = 0;      // taken messages removed
  std::uint64_t freed_bytes = 0;  // how much smaller the spool's files are
};

// Deletes the messages that were taken at or before the second `taken_before`
// (seconds since the epoch); a pending message, claimed or not, is never
// deleted. A row marked taken without its time (an older writer's 1) counts
// as taken long ago. Then gives the space back to the file system. Row ids
// are never reused, so readers that remember one are not misled. Creates no
// perch; errors as for message_history, and a spool that stays busy.
Result<PruneResult> prune_taken(const Home& home, std::string_view perch_id,
                                std::int64_t taken_before);

}  // namespace kelv
