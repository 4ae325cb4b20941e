// Removing files and directory trees without ever following a link. A link
// (a symbolic link, or on Windows a junction) is removed itself and what it
// points to is left alone. std::filesystem::remove_all cannot promise that
// with mingw, whose symlink_status follows links: on a linked directory it
// empties the target. std::filesystem::remove cannot stand in for a file
// removal either: it removes an empty directory as well.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/result.h"

namespace kelv {

// True when p itself is a link; the link is not followed. False when p's
// metadata cannot be read. On Windows a link is a reparse point tagged as a
// symbolic link or a junction; other reparse points (cloud placeholders,
// deduplicated files) are the files and directories they stand for.
bool is_link(const std::filesystem::path& p);

// What tells one directory from another that later takes its name: on POSIX
// the device and inode, on Windows the volume serial number and file index.
struct DirectoryIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  friend bool operator==(const DirectoryIdentity&, const DirectoryIdentity&) = default;
};

// The identity of the directory p (links followed); absent when p is missing,
// not a directory, or cannot be looked at.
std::optional<DirectoryIdentity> directory_identity(const std::filesystem::path& p);

// Creates the single directory p, private to its owner on POSIX (mode 0700
// from the start, whatever the umask). An existing entry of that name is the
// error "File exists".
Result<void> make_private_directory(const std::filesystem::path& p);

// Whether the directory p (links followed) is safe to keep messages in: it
// belongs to this process's user, and on POSIX no other user can write to it
// (it is not world-writable, and group-writable only for the user's own
// private group), as ssh demands of ~/.ssh. On Windows its owner must be the
// user or a group the user belongs to (Administrators, for an elevated
// user); an owner that cannot be read proves nothing and passes. The error
// names the path and what is wrong with it. A missing p passes.
Result<void> check_private_directory(const std::filesystem::path& p);

// Removes the single name p unless it is a directory: a file, or a link of
// any kind (removed as the link). A directory of that name, empty or not,
// stays and gives the error "Is a directory". A name that is already gone is
// success: what the caller wanted is done.
Result<void> remove_non_directory(const std::filesystem::path& p);

// Removes p; when p is a directory and not a link, everything below it
// first. Best effort: what cannot be removed stays, the walk goes on, and the
// first error met is returned. A missing p is success.
Result<void> remove_tree(const std::filesystem::path& p);

// The entries of dir in listing order, complete before it returns, so a
// caller may remove what it is given. A read that fails part-way keeps what
// was seen; absent when dir cannot be opened.
std::optional<std::vector<std::filesystem::directory_entry>> list_directory(
    const std::filesystem::path& dir);

}  // namespace kelv
