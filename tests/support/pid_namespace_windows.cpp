/*
 * Answers run_here at once and leaves the caller's string untouched.
 */
#include "support/pid_namespace.h"

namespace kelv::testing {

PidIsolation isolate_pids(std::string&) { return PidIsolation::run_here; }

}  // namespace kelv::testing
