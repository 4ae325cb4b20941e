#include <windows.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/tree.h"
#include "platform/windows/win_text.h"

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

Result<void> write_file(const std::filesystem::path& file, std::string_view content) {
  // A link in the file's place could lead anywhere, outside the home too:
  // the link goes and a file of its own takes its place.
  if (is_link(file)) {
    std::error_code ec;
    if (!std::filesystem::remove(file, ec)) {
      return Error{ec ? ec.message() : std::string("the link could not be removed")};
    }
  }
  // As the C runtime opens a file for "wb": created or truncated, shared for
  // reading and writing.
  const HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error{os_error_text(GetLastError())};
  Result<void> written;
  while (!content.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, content.data(), chunk, &n, nullptr)) {
      written = Error{os_error_text(GetLastError())};
      break;
    }
    // A write that takes nothing of a non-empty buffer will not take it later.
    if (n == 0) {
      written = Error{os_error_text(ERROR_WRITE_FAULT)};
      break;
    }
    content.remove_prefix(n);
  }
  CloseHandle(h);
  return written;
}

Result<void> create_private_file(const std::filesystem::path&) { return {}; }

Result<void> write_file_atomically(const std::filesystem::path& file, std::string_view content) {
  std::filesystem::path temporary = file;
  temporary += L".tmp-" + std::to_wstring(GetCurrentProcessId());
  if (auto written = write_file(temporary, content); !written) {
    DeleteFileW(temporary.c_str());
    return written;
  }
  // A reader that has the file open without FILE_SHARE_DELETE (the C
  // runtime's default) makes the replacement fail for as long as it reads;
  // reads are short, so a few tries within half a second get through.
  DWORD error = 0;
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    error = GetLastError();
    if (attempt == 50 || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)) break;
    Sleep(10);
  }
  DeleteFileW(temporary.c_str());
  return Error{os_error_text(error)};
}

}  // namespace kelv
