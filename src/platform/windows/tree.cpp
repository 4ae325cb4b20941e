#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/os_error.h"
#include "platform/text.h"
#include "platform/tree.h"
#include "platform/windows/tree_windows.h"

namespace kelv {
namespace {

// The tag of the reparse point p itself (not followed), or 0 when it cannot
// be read. Opening with no data access and FILE_FLAG_OPEN_REPARSE_POINT does
// not make a cloud placeholder fetch its content.
std::uint32_t reparse_tag(const std::filesystem::path& p) {
  const HANDLE h = CreateFileW(
      p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  FILE_ATTRIBUTE_TAG_INFO info{};
  const BOOL read = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info);
  CloseHandle(h);
  return read ? info.ReparseTag : 0;
}

// A name that is gone, or whose directory is gone, needs no removal.
Result<void> removal_error(DWORD error) {
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
  return Error{os_error_text(error)};
}

}  // namespace

namespace {

// Whether sid is the user of this process's token.
bool owner_is_token_user(PSID sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  const bool same = size != 0 &&
                    GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
                    EqualSid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, sid);
  CloseHandle(token);
  return same;
}

}  // namespace

std::optional<DirectoryIdentity> directory_identity(const std::filesystem::path& p) {
  // Backup semantics open a directory; sharing everything lets whoever
  // renames or removes it meanwhile go ahead.
  const HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL read = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!read || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::nullopt;
  return DirectoryIdentity{info.dwVolumeSerialNumber,
                           (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

Result<void> check_private_directory(const std::filesystem::path& p) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                          &owner, nullptr, nullptr, nullptr, &descriptor);
  if (got != ERROR_SUCCESS || owner == nullptr) {
    if (descriptor != nullptr) LocalFree(descriptor);
    return {};  // missing, or an owner nobody can tell
  }
  // Our own user, or a group we belong to (Administrators, when elevated).
  BOOL ours = owner_is_token_user(owner);
  BOOL checked = TRUE;
  if (!ours) checked = CheckTokenMembership(nullptr, owner, &ours);
  std::wstring owner_text = L"?";
  if (!checked || !ours) {
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(owner, &text)) {
      owner_text = text;
      LocalFree(text);
    }
  }
  LocalFree(descriptor);
  if (!checked || ours) return {};
  return Error{utf8_from_path(p) + " belongs to " + utf8_from_path(owner_text) +
               ", not to this user: another user could read or plant messages"};
}

bool is_link_reparse_tag(std::uint32_t tag) {
  // Wine, for one, marks Unix symbolic links to directories as reparse points
  // and reports no tag for them.
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT || tag == 0;
}

// The standard library's symlink_status follows links here, so the reparse
// attribute and tag are asked for directly.
bool is_link(const std::filesystem::path& p) {
  const DWORD attributes = GetFileAttributesW(p.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return false;
  }
  return is_link_reparse_tag(reparse_tag(p));
}

// A directory below the user's own profile is private already.
Result<void> make_private_directory(const std::filesystem::path& p) {
  std::error_code ec;
  if (std::filesystem::create_directory(p, ec)) return {};
  return Error{(ec ? ec : std::make_error_code(std::errc::file_exists)).message()};
}

// DeleteFileW never removes a directory and removes a file symbolic link
// itself. A junction or directory symbolic link is a directory entry:
// RemoveDirectoryW takes the link away and leaves its target alone.
Result<void> remove_non_directory(const std::filesystem::path& p) {
  const DWORD attributes = GetFileAttributesW(p.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return removal_error(GetLastError());
  const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (directory && !is_link(p))
    return Error{std::make_error_code(std::errc::is_a_directory).message()};
  const BOOL removed = directory ? RemoveDirectoryW(p.c_str()) : DeleteFileW(p.c_str());
  if (removed) return {};
  return removal_error(GetLastError());
}

}  // namespace kelv
