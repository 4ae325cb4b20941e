// Removing a directory tree without ever following a link. A link (a symbolic
// link, or on Windows any reparse point such as a junction) is removed itself
// and what it points to is left alone. std::filesystem::remove_all cannot
// promise that with mingw, whose symlink_status follows links: on a linked
// directory it empties the target.
#pragma once

#include <filesystem>
#include <system_error>

namespace kelv {

// True when p itself is a link; the link is not followed. False when p's
// metadata cannot be read.
bool is_link(const std::filesystem::path& p);

// Creates the single directory p, private to its owner on POSIX (mode 0700
// from the start, whatever the umask). An existing entry of that name is the
// error std::errc::file_exists.
std::error_code make_private_directory(const std::filesystem::path& p);

// Removes p; when p is a directory and not a link, everything below it
// first. Best effort: what cannot be removed stays, the walk goes on, and the
// first error met is returned. A missing p is success.
std::error_code remove_tree(const std::filesystem::path& p);

}  // namespace kelv
