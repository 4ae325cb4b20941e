#include <windows.h>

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

}  // namespace kelv
