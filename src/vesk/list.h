// List: the perches under veskery, online and offline, with their pending
// counts. Creates the home and veskery when missing, and a spool in every
// perch it reports.
#pragma once

#include "common/outcomes.h"

namespace kelv {

// The online and offline perches in name order with their pending counts.
ListOutcome list_result(bool online_only, bool live_only, bool include_psyches);

}  // namespace kelv
