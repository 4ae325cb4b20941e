// Prune: removes the messages a perch's readers took long enough ago, and
// gives their space back. Pending messages are never touched.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/result.h"
#include "store/home.h"
#include "vesk/outcomes.h"

namespace kelv {

// One perch (`id`) or every perch (`all`), in name order: each one's
// messages taken more than `age` ago. Errors: neither or both of id and
// all, an invalid id, a perch that does not exist (nothing is created), a
// spool that fails. With --all a spool that fails is noted in `failed` and
// the other perches are pruned all the same.
Result<PruneOutcome> prune_result(const Home& home, const std::optional<std::string>& id, bool all,
                                  std::chrono::seconds age);

}  // namespace kelv
