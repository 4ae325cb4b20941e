#include "vesk/console.h"

#include <cstdio>

namespace kelv {
namespace {

bool write_all(std::FILE* stream, std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size()) {
    return false;
  }
  return std::fflush(stream) == 0;
}

}  // namespace

bool write_stdout(std::string_view text) { return write_all(stdout, text); }
bool write_stderr(std::string_view text) { return write_all(stderr, text); }

std::optional<std::string> read_stdin() {
  std::string data;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) data.append(buf, n);
  if (std::ferror(stdin)) return std::nullopt;
  return data;
}

}  // namespace kelv
