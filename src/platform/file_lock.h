// The lock that keeps a perch to one host: an operating-system lock on a file
// in the perch directory, held as long as the HostLock lives and released by
// the system when the process ends, however it ends. The file also records
// the id of the process that holds the lock, for the message a second host
// gets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/result.h"

namespace kelv {

class HostLock {
 public:
  // Takes the lock on `file` without waiting, creating the file when missing
  // (its directory must exist; on POSIX the file is private to its owner),
  // and records this process's id in it. Absent when another process holds
  // the lock; an error when the file cannot be opened or locked otherwise.
  static Result<std::optional<HostLock>> try_acquire(const std::filesystem::path& file);

  HostLock(HostLock&& other) noexcept;
  HostLock& operator=(HostLock&& other) noexcept;
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;
  ~HostLock();

 private:
  static constexpr std::uintptr_t kNoHandle = ~std::uintptr_t{0};
  explicit HostLock(std::uintptr_t handle) noexcept : handle_(handle) {}
  void release() noexcept;

  std::uintptr_t handle_ = kNoHandle;  // an fd on POSIX, a HANDLE on Windows
};

// The process id recorded in a lock file; absent when the file is missing or
// holds none (for a moment after another process took the lock, it may be
// empty or still name the previous holder).
std::optional<std::uint32_t> read_lock_holder(const std::filesystem::path& file);

}  // namespace kelv
