// Whoami: the session's own perch id and whether that perch is live.
#pragma once

#include <optional>
#include <string_view>

#include "platform/result.h"
#include "vesk/outcomes.h"

namespace kelv {

// The perch named by `id`, else by $VESK, with send's liveness rule for it.
// An invalid id is not live, and nothing is created for it. An error when
// there is no id: neither `id` nor a non-empty $VESK (one that is not valid
// Unicode counts as unset).
Result<WhoamiOutcome> whoami_result(std::optional<std::string_view> id);

}  // namespace kelv
