// Stop: terminates the recorded process of one perch or of every perch and
// tidies their directories. Once a mode is chosen nothing fails: every
// file-system error is ignored. Links are followed to find perches, and a
// linked perch is tidied where it leads, one name at a time; a removal of a
// whole tree never descends through a link.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/outcomes.h"
#include "common/result.h"

namespace kelv {

// Stops one perch (id) or every perch (all); an error when neither is given.
Result<StopOutcome> stop_result(const std::optional<std::string>& id, bool all);

StopOutcome stop_single(std::string_view id);
StopOutcome stop_all();

// Removes the perch's marker files and the .msg entries of its inbox, each
// as a single name: a directory of such a name stays, and a link is removed
// as the link.
void clean_perch_dir(const std::filesystem::path& dir);

// Drops the session-cache lines that end in a tab and id.
void remove_session_entries(std::string_view id);

}  // namespace kelv
