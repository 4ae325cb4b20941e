#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os_error.h"
#include "support/blocked_removal.h"

namespace kelv::testing {
namespace {

// The calling thread's capability sets; capset on a raw syscall changes this
// thread only (the C library's wrappers would change every thread).
bool thread_capabilities(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

bool set_thread_capabilities(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

BlockedRemoval::BlockedRemoval(const std::filesystem::path& file) : dir_(file.parent_path()) {
  struct stat st;
  if (::stat(dir_.c_str(), &st) != 0) {
    why_not_ = std::string("cannot examine the directory: ") + os_error_text(errno);
    return;
  }
  saved_mode_ = st.st_mode & 07777;
  if (::chmod(dir_.c_str(), saved_mode_ & ~0222u) != 0) {
    why_not_ = std::string("cannot make the directory read-only: ") + os_error_text(errno);
    return;
  }
  if (::geteuid() != 0) return;
  // Root writes into a read-only directory through CAP_DAC_OVERRIDE; without
  // it the owner's own permission bits apply, as for any user.
  __user_cap_data_struct data[2]{};
  if (!thread_capabilities(data)) {
    why_not_ = std::string("cannot read this thread's capabilities: ") + os_error_text(errno);
    return;
  }
  saved_effective_ = data[0].effective;
  data[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
  if (!set_thread_capabilities(data)) {
    why_not_ = std::string("cannot give up CAP_DAC_OVERRIDE: ") + os_error_text(errno);
    return;
  }
  dropped_capability_ = true;
}

BlockedRemoval::~BlockedRemoval() {
  if (dropped_capability_) {
    __user_cap_data_struct data[2]{};
    if (thread_capabilities(data)) {
      data[0].effective = saved_effective_;
      set_thread_capabilities(data);
    }
  }
  if (saved_mode_ != 0) ::chmod(dir_.c_str(), saved_mode_);
}

}  // namespace kelv::testing
