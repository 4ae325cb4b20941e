#include "store/perch.h"

#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

#include "platform/process.h"
#include "platform/text.h"
#include "platform/timestamp.h"
#include "platform/tree.h"
#include "store/perch_record.h"

namespace kelv {
namespace fs = std::filesystem;

namespace {

bool alive(const std::optional<std::uint32_t>& pid) { return pid && is_process_alive(*pid); }

// How much younger than its record a process may seem and still count as
// the one that wrote it: `started` is truncated to whole seconds, and the
// two clocks are read apart.
constexpr auto kStartMargin = std::chrono::seconds(2);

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
  const fs::path ready = PerchPaths(dir).ready();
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

namespace kelv {

std::optional<std::uint32_t> pid_to_terminate(const fs::path& dir) {
  const auto record = read_perch_record(dir);
  if (!record || !record->pid.number()) return std::nullopt;
  const std::uint32_t pid = *record->pid.number();
  const auto written = parse_rfc3339(record->started);
  if (!written) return pid;
  const auto created = process_start_time(pid);
  if (created && *created > *written + kStartMargin) return std::nullopt;
  return pid;
}

}  // namespace kelv
