// The second half of the Windows peer-owner check, declared apart so that
// tests can reach it: Wine names no owning process in its connection table,
// so there the whole check never gets this far.
#pragma once

#include <cstdint>

#include "common/peer_owner.h"

namespace kelv {

// Whether the process with this id runs as our user: its token user against
// ours. `unknown` when the process cannot be opened or queried (pid 0, an
// ended process, one we may not inspect).
PeerOwnerCheck check_process_owner(std::uint32_t pid);

}  // namespace kelv
