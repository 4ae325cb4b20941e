// Removing files and directory trees without ever following a link. A link
// (a symbolic link, or on Windows a junction) is removed itself and what it
// points to is left alone. std::filesystem::remove_all cannot promise that
// with mingw, whose symlink_status follows links: on a linked directory it
// empties the target. std::filesystem::remove cannot stand in for a file
// removal either: it removes an empty directory as well.
#pragma once

#include <filesystem>
#include <system_error>

namespace kelv {

// True when p itself is a link; the link is not followed. False when p's
// metadata cannot be read. On Windows a link is a reparse point tagged as a
// symbolic link or a junction; other reparse points (cloud placeholders,
// deduplicated files) are the files and directories they stand for.
bool is_link(const std::filesystem::path& p);

// Creates the single directory p, private to its owner on POSIX (mode 0700
// from the start, whatever the umask). An existing entry of that name is the
// error std::errc::file_exists.
std::error_code make_private_directory(const std::filesystem::path& p);

// Removes the single name p unless it is a directory: a file, or a link of
// any kind (removed as the link). A directory of that name, empty or not,
// stays and gives std::errc::is_a_directory. A name that is already gone is
// success: what the caller wanted is done.
std::error_code remove_non_directory(const std::filesystem::path& p);

// Removes p; when p is a directory and not a link, everything below it
// first. Best effort: what cannot be removed stays, the walk goes on, and the
// first error met is returned. A missing p is success.
std::error_code remove_tree(const std::filesystem::path& p);

}  // namespace kelv
