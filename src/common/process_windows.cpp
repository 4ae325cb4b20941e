#include <windows.h>

#include <tlhelp32.h>

#include "common/process.h"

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

std::optional<std::uint32_t> parent_process_id() {
  // The snapshot is the documented way to the parent's id; one walk over the
  // process table, done once by a starting host.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  const DWORD self = GetCurrentProcessId();
  std::optional<std::uint32_t> parent;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snapshot);
  return parent;
}

}  // namespace kelv
