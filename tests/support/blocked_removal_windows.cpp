/*
 * Holds the file open, from construction to destruction, with a share mode that leaves out
 * deletion, so Windows refuses to delete it meanwhile.
 */
#include <windows.h>

#include "platform/os_error.h"
#include "support/blocked_removal.h"

namespace kelv::testing {

BlockedRemoval::BlockedRemoval(const std::filesystem::path& file) {
  // Readers may share the file; a deletion may not.
  const HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // handle_ stays null on this path, so the destructor has nothing to close.
    why_not_ = "cannot hold the file open: " + os_error_text(GetLastError());
    return;
  }
  handle_ = h;
}

BlockedRemoval::~BlockedRemoval() {
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

}  // namespace kelv::testing
