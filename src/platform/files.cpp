#include "platform/files.h"

#include "platform/text.h"

namespace kelv {

// read_file is in files_posix.cpp and files_windows.cpp.

std::optional<std::string> read_utf8_file(const std::filesystem::path& file) {
  auto content = read_file(file);
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  return content;
}

// write_file and create_private_file are per platform as well.

}  // namespace kelv
