#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "platform/text.h"
#include "platform/tree.h"

namespace kelv {

bool is_link(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() == std::filesystem::file_type::symlink &&
         !ec;
}

std::optional<DirectoryIdentity> directory_identity(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirectoryIdentity{static_cast<std::uint64_t>(st.st_dev),
                           static_cast<std::uint64_t>(st.st_ino)};
}

namespace {

Error errno_error(int error) { return Error{std::generic_category().message(error)}; }

// "0755", as chmod takes it.
std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Whether gid is the user's own private group: the user's primary group,
// with no other member.
bool private_group(gid_t gid, uid_t uid) {
  std::vector<char> buffer(16384);
  passwd user{};
  passwd* found_user = nullptr;
  if (::getpwuid_r(uid, &user, buffer.data(), buffer.size(), &found_user) != 0 ||
      found_user == nullptr || user.pw_gid != gid) {
    return false;
  }
  const std::string name = user.pw_name;
  group entry{};
  group* found_group = nullptr;
  std::vector<char> group_buffer(65536);
  if (::getgrgid_r(gid, &entry, group_buffer.data(), group_buffer.size(), &found_group) != 0 ||
      found_group == nullptr) {
    return false;
  }
  for (char** member = entry.gr_mem; *member != nullptr; ++member) {
    if (name != *member) return false;
  }
  // Other users may still have it as their own primary group: only a
  // group named after the user is taken for the user's own.
  return name == entry.gr_name;
}

}  // namespace

Result<void> check_private_directory(const std::filesystem::path& p) {
  const std::string shown = utf8_from_path(p);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Error{"cannot examine " + shown + ": " + std::generic_category().message(errno)};
  }
  const uid_t uid = ::geteuid();
  if (st.st_uid != uid) {
    return Error{shown + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
                 std::to_string(uid) + " (this user): another user could read or plant messages"};
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    return Error{shown + " can be written by every user (mode " + mode_text(st.st_mode) +
                 "); make it private: chmod 700 " + shown};
  }
  if ((st.st_mode & S_IWGRP) != 0 && !private_group(st.st_gid, uid)) {
    return Error{shown + " can be written by group " + std::to_string(st.st_gid) + " (mode " +
                 mode_text(st.st_mode) + "); make it private: chmod 700 " + shown};
  }
  return {};
}

Result<void> make_private_directory(const std::filesystem::path& p) {
  if (::mkdir(p.c_str(), 0700) != 0) return errno_error(errno);
  // The umask may have taken bits the owner needs; never more than 0700.
  ::chmod(p.c_str(), 0700);
  return {};
}

// unlink never removes a directory and removes a link itself, so there is no
// window between a look at the name and its removal in which a directory
// could take the name's place and be removed.
Result<void> remove_non_directory(const std::filesystem::path& p) {
  if (::unlink(p.c_str()) == 0) return {};
  const int error = errno;
  if (error == ENOENT) return {};
  // Linux says EISDIR for a directory, other systems EPERM: one reason for both.
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return errno_error(EISDIR);
  }
  return errno_error(error);
}

}  // namespace kelv
