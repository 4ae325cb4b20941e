/*
 * Opens the process just long enough to query its memory counters and gives back the peak working
 * set in bytes.
 */
#include <windows.h>

// Needs the Windows types above.
#include <psapi.h>

#include "support/peak_memory.h"

namespace kelv::testing {

std::optional<std::uint64_t> peak_memory_bytes(std::uint32_t pid) {
  const HANDLE process =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  PROCESS_MEMORY_COUNTERS counters{};
  const BOOL ok = K32GetProcessMemoryInfo(process, &counters, sizeof counters);
  CloseHandle(process);
  // A peak of zero counts as unknown, like a failed query.
  if (!ok || counters.PeakWorkingSetSize == 0) return std::nullopt;
  return static_cast<std::uint64_t>(counters.PeakWorkingSetSize);
}

}  // namespace kelv::testing
