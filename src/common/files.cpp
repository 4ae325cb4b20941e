#include "common/files.h"

#include <fstream>
#include <system_error>

#include "common/utf8_path.h"

namespace kelv {

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content;
  char buf[16384];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    content.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return content;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& file) {
  auto content = read_file(file);
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  return content;
}

bool write_file(const std::filesystem::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace kelv
