// The perches of a home: which entries of veskery are perches, what a perch's
// id is, and the three liveness rules the commands apply. The rules differ on
// purpose, and all three live here so the difference is seen in one place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/home.h"

namespace kelv {

struct PerchDir {
  std::string id;  // the directory name as UTF-8, U+FFFD where it is not Unicode
  std::filesystem::path dir;
  // Whether the id leads back to this very directory. A name that is not
  // Unicode has no such id: using its replaced text as an id would name (and
  // create) a different directory, so callers skip what needs the id.
  bool id_names_dir = true;
};

// Every directory in veskery (links followed), in listing order. The listing
// is complete before it returns, so a caller may remove what it is given.
// Entries that vanish or cannot be examined are left out; a read that fails
// part-way keeps what was seen. Absent when veskery cannot be listed.
std::optional<std::vector<PerchDir>> perch_dirs(const std::filesystem::path& veskery);

// Send's rule: `ready` exists and the record names no numeric pid (a session
// that records none is trusted by its marker), or a live pid, or a live
// parent pid.
bool perch_alive(const Home& home, std::string_view id);

// List's rule, the same as send's on a directory already found, except that
// a perch without a numeric pid is online only while `ready` is still there
// when the record has been read, since the perch may have gone meanwhile.
bool perch_online(const std::filesystem::path& dir);

// The doctor's rule for a perch whose `ready` exists: active when its pid or
// its parent pid is alive. A record without a numeric pid proves nothing, so
// such a perch is stale.
bool perch_active(const std::filesystem::path& dir);

// Stop's rule: the numeric pid the record names, unless the process that
// has that id now was created after the record was written. Ids are reused,
// and such a process is not the perch's: it is never terminated, and the
// perch is treated as one whose process has ended. A record whose `started`
// is no RFC 3339 time, or a process whose start cannot be told, keeps the
// recorded pid.
std::optional<std::uint32_t> pid_to_terminate(const std::filesystem::path& dir);

}  // namespace kelv
