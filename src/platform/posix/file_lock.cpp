#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file_lock.h"
#include "platform/os_error.h"
#include "platform/process.h"

namespace kelv {

Result<std::optional<HostLock>> HostLock::try_acquire(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error{os_error_text(errno)};
  HostLock lock(static_cast<std::uintptr_t>(fd));
  // flock and not fcntl locks: an fcntl lock would go with the first close
  // of any descriptor of the file in this process.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<HostLock>();
    return Error{os_error_text(errno)};
  }
  const std::string pid = std::to_string(current_process_id()) + "\n";
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return Error{os_error_text(errno)};
  }
  return std::optional<HostLock>(std::move(lock));
}

void HostLock::release() noexcept {
  // Closing the only descriptor releases the lock; the file and the id in
  // it stay, and the next holder overwrites them.
  if (handle_ != kNoHandle) ::close(static_cast<int>(std::exchange(handle_, kNoHandle)));
}

}  // namespace kelv
