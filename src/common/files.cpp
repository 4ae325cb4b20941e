#include "common/files.h"

#include <fstream>
#include <system_error>

#include "common/tree.h"
#include "common/utf8_path.h"

namespace kelv {

// read_file is in files_posix.cpp and files_windows.cpp.

std::optional<std::string> read_utf8_file(const std::filesystem::path& file) {
  auto content = read_file(file);
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  return content;
}

bool write_file(const std::filesystem::path& file, std::string_view content) {
  // A link in the file's place could lead anywhere, outside the home too:
  // the link goes and a file of its own takes its place.
  if (is_link(file)) {
    std::error_code ec;
    if (!std::filesystem::remove(file, ec)) return false;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace kelv
