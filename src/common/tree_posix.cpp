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

std::error_code make_private_directory(const std::filesystem::path& p) {
  if (::mkdir(p.c_str(), 0700) != 0) return {errno, std::generic_category()};
  // The umask may have taken bits the owner needs; never more than 0700.
  ::chmod(p.c_str(), 0700);
  return {};
}

// unlink never removes a directory and removes a link itself, so there is no
// window between a look at the name and its removal in which a directory
// could take the name's place and be removed.
std::error_code remove_non_directory(const std::filesystem::path& p) {
  if (::unlink(p.c_str()) == 0) return {};
  const int error = errno;
  if (error == ENOENT) return {};
  // Linux says EISDIR for a directory, other systems EPERM: one reason for both.
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::make_error_code(std::errc::is_a_directory);
  }
  return {error, std::generic_category()};
}

}  // namespace kelv
