/*
 * Hands a lock's handle from one HostLock to another, leaving kNoHandle behind, and parses the
 * holder's pid from a lock file.
 */
#include "platform/file_lock.h"

#include <string>
#include <utility>

#include "platform/files.h"

namespace kelv {

// The moves are the same on every platform; release() is the platform's.
HostLock::HostLock(HostLock&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

HostLock& HostLock::operator=(HostLock&& other) noexcept {
  if (this != &other) {
    // The lock held until now goes first, or its handle would be lost.
    release();
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

HostLock::~HostLock() { release(); }

std::optional<std::uint32_t> read_lock_holder(const std::filesystem::path& file) {
  const auto text = read_file(file);
  if (!text) return std::nullopt;
  std::uint64_t pid = 0;
  std::size_t digits = 0;
  for (char c : *text) {
    if (c == '\n') break;
    // At most ten digits keeps the sum far from overflow; 4294967296 passes here and fails the
    // range check below.
    if (c < '0' || c > '9' || ++digits > 10) return std::nullopt;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (digits == 0 || pid > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

}  // namespace kelv
