#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/tree.h"

namespace kelv {

bool is_link(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() == std::filesystem::file_type::symlink &&
         !ec;
}

namespace {

Error errno_error(int error) { return Error{std::generic_category().message(error)}; }

}  // namespace

Result<void> make_private_directory(const std::filesystem::path& p) {
  if (::mkdir(p.c_str(), 0700) != 0) return errno_error(errno);
  // The umask may have taken bits the owner needs; never more than 0700.
  ::chmod(p.c_str(), 0700);
  return {};
}

// unlink never removes a directory and removes a link itself, so there is no
// window between a look at the name and its removal in which a directory
// could take the name's place and be removed.
Result<void> remove_non_directory(const std::filesystem::path& p) {
  if (::unlink(p.c_str()) == 0) return {};
  const int error = errno;
  if (error == ENOENT) return {};
  // Linux says EISDIR for a directory, other systems EPERM: one reason for both.
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return errno_error(EISDIR);
  }
  return errno_error(error);
}

}  // namespace kelv
