// Process primitives: a liveness test and a forced termination by process id.
// Neither keeps state or reports an error.
#pragma once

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

// The id of the process that started the calling one, as the system
// remembers it (it may have ended since); absent when it cannot be found.
std::optional<std::uint32_t> parent_process_id();

}  // namespace kelv
