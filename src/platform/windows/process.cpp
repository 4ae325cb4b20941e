/*
 * Looks up, ends and waits for processes by id. Each function that takes an id opens its own
 * handle with just the right it needs and closes it before returning, so the calls share no state
 * and no handle outlives one.
 */
#include <windows.h>

#include "platform/process.h"

namespace kelv {

bool is_process_alive(std::uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return false;
  CloseHandle(h);
  return true;
}

void terminate_process(std::uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (h == nullptr) return;
  TerminateProcess(h, 1);
  CloseHandle(h);
}

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  const BOOL got = GetProcessTimes(h, &created, &exited, &kernel, &user);
  CloseHandle(h);
  if (!got) return std::nullopt;
  // 100-nanosecond intervals since 1601-01-01, 11644473600 s before the epoch.
  const std::uint64_t intervals =
      (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  constexpr std::uint64_t kEpochIntervals = 116444736000000000ULL;
  // The subtraction below is unsigned and would wrap for an earlier time. A value 10,000,000 above
  // the constant comes out as one second after the epoch.
  if (intervals < kEpochIntervals) return std::nullopt;
  using namespace std::chrono;
  using Intervals = duration<std::int64_t, std::ratio<1, 10'000'000>>;
  return system_clock::time_point(duration_cast<system_clock::duration>(
      Intervals(static_cast<std::int64_t>(intervals - kEpochIntervals))));
}

}  // namespace kelv

namespace kelv {

bool wait_for_exit(std::uint32_t pid, std::chrono::milliseconds timeout) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  // A failed open alone does not prove an exit, since SYNCHRONIZE may be refused; a second open
  // with the query right decides, without waiting.
  if (h == nullptr) return !is_process_alive(pid);
  const DWORD waited = WaitForSingleObject(h, static_cast<DWORD>(timeout.count()));
  CloseHandle(h);
  // A timeout and a failed wait both give false.
  return waited == WAIT_OBJECT_0;
}

}  // namespace kelv
