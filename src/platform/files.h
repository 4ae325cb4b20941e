// Whole-file reads and writes with every failure reported as a value; a
// write's error is the system's reason (the caller names the file).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kelv {

// The whole content of a regular file (links followed); absent when it is
// missing, not a regular file or cannot be read. No UTF-8 check.
std::optional<std::string> read_file(const std::filesystem::path& file);

// The content when the file reads and is valid UTF-8; absent otherwise.
std::optional<std::string> read_utf8_file(const std::filesystem::path& file);

// Creates or truncates the file and writes content. A link in the file's
// place is replaced, never written through. On POSIX a file it creates is
// private to its owner (mode 0600).
Result<void> write_file(const std::filesystem::path& file, std::string_view content);

// Creates the file empty when it does not exist yet, on POSIX private to its
// owner (mode 0600), so that whatever fills it later (SQLite, for one)
// starts from a private file; an existing file is left as it is, and is not
// even opened (which would drop this process's POSIX locks on it). Does
// nothing on Windows, where files inherit the directory's protection. An
// error when the file cannot be created.
Result<void> create_private_file(const std::filesystem::path& file);

// Writes content to a temporary file beside `file` and renames it over
// `file`, so a reader sees the old content or the new, never a part. On
// POSIX the file is private to its owner (mode 0600). After an error the
// temporary file is gone and `file` is unchanged.
Result<void> write_file_atomically(const std::filesystem::path& file, std::string_view content);

}  // namespace kelv
