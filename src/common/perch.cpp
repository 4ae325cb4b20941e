#include "common/perch.h"

#include <cstdint>
#include <system_error>
#include <utility>

#include "common/process.h"
#include "common/tree.h"
#include "common/types.h"
#include "common/utf8_path.h"

namespace kelv {
namespace fs = std::filesystem;

namespace {

bool alive(const std::optional<std::uint32_t>& pid) { return pid && is_process_alive(*pid); }

}  // namespace

std::optional<std::vector<PerchDir>> perch_dirs(const fs::path& veskery) {
  const auto entries = list_directory(veskery);
  if (!entries) return std::nullopt;
  std::vector<PerchDir> dirs;
  for (const fs::directory_entry& entry : *entries) {
    // The entry knows its type from the listing for anything but a link,
    // which it follows with a stat of its own.
    std::error_code ec;
    if (!entry.is_directory(ec) || ec) continue;
    std::string id = utf8_filename(entry.path());
    const bool exact = path_from_utf8(id) == entry.path().filename();
    dirs.push_back({std::move(id), entry.path(), exact});
  }
  return dirs;
}

bool perch_alive(const Home& home, std::string_view id) {
  const auto ready = home.ready(id);
  if (!ready || !path_exists(*ready)) return false;
  const auto dir = home.perch(id);
  const auto pid = recorded_pid(*dir);
  if (!pid) return true;
  if (is_process_alive(*pid)) return true;
  return alive(recorded_parent_pid(*dir));
}

bool perch_online(const fs::path& dir) {
  const fs::path ready = join(dir, names::kReady);
  if (!path_exists(ready)) return false;
  if (const auto pid = recorded_pid(dir)) {
    if (is_process_alive(*pid)) return true;
    return alive(recorded_parent_pid(dir));
  }
  return path_exists(ready);
}

bool perch_active(const fs::path& dir) {
  // Both tests are made, so a live parent keeps a perch whose own process
  // has gone.
  const bool pid_alive = alive(recorded_pid(dir));
  const bool parent_alive = alive(recorded_parent_pid(dir));
  return pid_alive || parent_alive;
}

}  // namespace kelv
