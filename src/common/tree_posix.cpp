#include <sys/stat.h>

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

}  // namespace kelv
