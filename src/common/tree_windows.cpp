#include <windows.h>

#include "common/tree.h"

namespace kelv {

// The standard library's symlink_status follows links here, so the reparse
// attribute is asked for directly: it marks symbolic links and junctions
// alike (and, under Wine, the Unix symbolic links seen through drive Z:).
bool is_link(const std::filesystem::path& p) {
  const DWORD attributes = GetFileAttributesW(p.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A directory below the user's own profile is private already.
std::error_code make_private_directory(const std::filesystem::path& p) {
  std::error_code ec;
  if (std::filesystem::create_directory(p, ec)) return {};
  return ec ? ec : std::make_error_code(std::errc::file_exists);
}

}  // namespace kelv
