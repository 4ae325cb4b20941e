// The most memory a running process has held so far: the high-water mark of
// its resident set on Linux (VmHWM), its peak working set on Windows.
#pragma once

#include <cstdint>
#include <optional>

namespace kelv::testing {

// In bytes; absent when the system does not tell (no such process, say).
std::optional<std::uint64_t> peak_memory_bytes(std::uint32_t pid);

}  // namespace kelv::testing
