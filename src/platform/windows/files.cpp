#include <windows.h>

#include <fstream>
#include <system_error>

#include "platform/files.h"
#include "platform/tree.h"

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

bool create_private_file(const std::filesystem::path&) { return true; }

bool write_file_atomically(const std::filesystem::path& file, std::string_view content) {
  std::filesystem::path temporary = file;
  temporary += L".tmp-" + std::to_wstring(GetCurrentProcessId());
  if (!write_file(temporary, content)) {
    DeleteFileW(temporary.c_str());
    return false;
  }
  // A reader that has the file open without FILE_SHARE_DELETE (the C
  // runtime's default) makes the replacement fail for as long as it reads;
  // reads are short, so a few tries within half a second get through.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    const DWORD error = GetLastError();
    if (attempt == 50 || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)) break;
    Sleep(10);
  }
  DeleteFileW(temporary.c_str());
  return false;
}

}  // namespace kelv
