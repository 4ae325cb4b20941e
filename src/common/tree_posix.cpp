#include <system_error>

#include "common/tree.h"

namespace kelv {

bool is_link(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() == std::filesystem::file_type::symlink &&
         !ec;
}

}  // namespace kelv
