#include <windows.h>

#include <string>
#include <utility>

#include "platform/file_lock.h"
#include "platform/os_error.h"
#include "platform/process.h"

namespace kelv {
namespace {

// Windows locks are mandatory: a locked byte cannot be read by others. The
// lock therefore covers one byte far beyond the end of the file, and the id
// at its start stays readable.
constexpr DWORD kLockedByteHigh = 1;  // offset 4 GiB

}  // namespace

Result<std::optional<HostLock>> HostLock::try_acquire(const std::filesystem::path& file) {
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error{os_error_text(GetLastError())};
  HostLock lock(reinterpret_cast<std::uintptr_t>(h));
  OVERLAPPED range{};
  range.OffsetHigh = kLockedByteHigh;
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
      return std::optional<HostLock>();
    }
    return Error{os_error_text(error)};
  }
  const std::string pid = std::to_string(current_process_id()) + "\n";
  DWORD written = 0;
  if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(h) ||
      !WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr) ||
      written != pid.size()) {
    return Error{os_error_text(GetLastError())};
  }
  return std::optional<HostLock>(std::move(lock));
}

void HostLock::release() noexcept {
  // Closing the handle releases the lock; the file and the id in it stay,
  // and the next holder overwrites them.
  if (handle_ != kNoHandle) {
    CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, kNoHandle)));
  }
}

}  // namespace kelv
