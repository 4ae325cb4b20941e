#include <fstream>
#include <system_error>

#include "common/files.h"

namespace kelv {

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in;
  // Unbuffered: every read goes straight into the chunk below, so opening
  // allocates no buffer of the stream's own.
  in.rdbuf()->pubsetbuf(nullptr, 0);
  in.open(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content;
  char buf[16384];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    content.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return content;
}

}  // namespace kelv
