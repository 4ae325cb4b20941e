/*
 * Turns the age into one cutoff time, settles which perches are meant, then prunes their spools in
 * turn, sorting the results into pruned and failed.
 */
#include "vesk/prune.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "store/history.h"
#include "store/perch.h"
#include "store/spool.h"

namespace kelv {

Result<PruneOutcome> prune_result(const Home& home, const std::optional<std::string>& id, bool all,
                                  std::chrono::seconds age) {
  // Equality catches both mistakes at once: neither given is false == false, both given is true ==
  // true.
  if (id.has_value() == all) return Error{"give a perch ID or --all, not both"};
  // Computed once, so every perch shares the cutoff: at 1000 with an age of 60 s, it is 940.
  const std::int64_t taken_before = unix_now() - age.count();
  std::vector<std::string> ids;
  if (id) {
    ids.push_back(*id);
  } else {
    // No veskery yet: no perch, nothing to prune.
    for (const PerchDir& perch : perch_dirs(home.veskery()).value_or(std::vector<PerchDir>{})) {
      if (perch.id_names_dir) ids.push_back(perch.id);
    }
    std::sort(ids.begin(), ids.end());
  }
  PruneOutcome outcome;
  for (auto& perch : ids) {
    auto pruned = prune_taken(home, perch, taken_before);
    if (!pruned) {
      if (!all) return pruned.error();
      outcome.failed.push_back(PruneFailure{std::move(perch), pruned.error().message});
      continue;
    }
    outcome.pruned.push_back(PrunedSpool{std::move(perch), pruned->deleted, pruned->freed_bytes});
  }
  return outcome;
}

}  // namespace kelv
