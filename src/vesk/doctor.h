// Doctor: six diagnosis steps over the home, each a named finding, and with
// fix the repairs that are safe to make.
#pragma once

#include "store/home.h"
#include "vesk/outcomes.h"

namespace kelv {

// Runs the six diagnosis steps in order and counts their findings. The first
// form finds the home in the environment. Creates
// the home, veskery and status when missing; FatalError when that fails.
DoctorOutcome doctor_result(bool fix);
DoctorOutcome doctor_result(const Home& home, bool fix);

}  // namespace kelv
