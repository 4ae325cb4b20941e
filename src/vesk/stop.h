// Stop: terminates the recorded process of one perch or of every perch and
// tidies their directories. Once a mode is chosen nothing fails: every
// file-system error is ignored. Links are followed to find perches, and a
// linked perch is tidied where it leads, one name at a time; a removal of a
// whole tree never descends through a link.
#pragma once

#include <optional>
#include <string>

#include "platform/result.h"
#include "store/home.h"
#include "vesk/outcomes.h"

namespace kelv {

// Stops one perch (id) or every perch (all); an error when neither is given.
// The first form finds the home in the environment.
// With all, or a valid id, the home and veskery are created when missing:
// FatalError when that fails.
Result<StopOutcome> stop_result(const std::optional<std::string>& id, bool all);
Result<StopOutcome> stop_result(const Home& home, const std::optional<std::string>& id, bool all);

}  // namespace kelv
