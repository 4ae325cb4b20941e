// List: the perches under veskery, online and offline, with their pending
// counts. Creates the home and veskery when missing, and a spool in every
// perch it reports.
#pragma once

#include <vector>

#include "store/home.h"
#include "vesk/human.h"
#include "vesk/outcomes.h"

namespace kelv {

// The online and offline perches in name order with their pending counts.
// The first form finds the home in the environment. FatalError when the home
// or veskery cannot be created.
ListOutcome list_result(bool online_only, bool live_only, bool include_psyches);
ListOutcome list_result(const Home& home, bool online_only, bool live_only, bool include_psyches);

// What each listed perch's record says of its process, online perches
// first, for the table a person reads.
std::vector<PerchDetails> perch_details(const Home& home, const ListOutcome& listed);

}  // namespace kelv
