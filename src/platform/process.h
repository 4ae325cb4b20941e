// Process primitives: a liveness test and a forced termination by process id.
// Neither keeps state or reports an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kelv {

// True when the process can be opened for a limited query.
bool is_process_alive(std::uint32_t pid);

// Forced termination with exit code 1; does not wait; silent on failure.
void terminate_process(std::uint32_t pid);

}  // namespace kelv

namespace kelv {

// The id of the calling process.
std::uint32_t current_process_id();

// When the process that now has this id was created, by the system clock;
// absent when that cannot be told (no such process, no access). Ids are
// reused, so this is how a recorded id is told from a newer process that
// happens to have it.
std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid);

// Waits up to `timeout` for the process to end; true once it has (also when
// no such process can be found). Unlike is_process_alive, a process that has
// ended counts as ended while its parent has not collected it yet (a POSIX
// zombie) or others hold handles to it (Windows).
bool wait_for_exit(std::uint32_t pid, std::chrono::milliseconds timeout);

}  // namespace kelv
