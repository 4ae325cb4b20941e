// A place where a test may hand dangerous process ids to the real process
// primitives. On POSIX that is a new PID namespace: the test binary runs the
// calling test again, alone, as process 1 of a namespace of its own
// (`unshare --pid --fork --mount-proc`), in a session of its own, so a kill()
// of a process group or of every process reaches only what the test started
// there. Windows has no such thing and no group ids: the test runs where it is.
#pragma once

#include <string>

namespace kelv::testing {

enum class PidIsolation {
  run_here,       // run the test's body now (inside the namespace, or Windows)
  ran_elsewhere,  // the body ran inside a namespace; its outcome is already checked
  unavailable,    // no namespace can be made here; why says so
};

PidIsolation isolate_pids(std::string& why);

}  // namespace kelv::testing
