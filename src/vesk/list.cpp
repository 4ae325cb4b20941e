#include "vesk/list.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/process.h"
#include "common/spool.h"
#include "common/types.h"
#include "common/utf8_path.h"
#include "common/veskery.h"

namespace kelv {
namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string id;  // the directory name as UTF-8, U+FFFD where it is not Unicode
  fs::path dir;
  bool id_names_dir;  // whether the id leads back to this very directory
};

// The directories in veskery (links followed); entries that vanish or cannot
// be examined are left out.
std::vector<Entry> perch_entries(const fs::path& veskery) {
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(veskery, ec);
  if (ec) return entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // the walk cannot go on; keep what it found
    // The entry knows its type from the listing for anything but a link,
    // which it follows with a stat of its own.
    std::error_code dir_ec;
    if (!it->is_directory(dir_ec) || dir_ec) continue;
    std::string id = utf8_filename(it->path());
    const bool exact = path_from_utf8(id) == it->path().filename();
    entries.push_back({std::move(id), it->path(), exact});
  }
  return entries;
}

// Byte order of UTF-8 is code-point order.
void sort_by_name(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.id < b.id; });
}

// Spine, touch and working perches are never listed; psyches on request.
bool shown_state(PerchState state, bool include_psyches) {
  switch (state) {
    case PerchState::Spine:
    case PerchState::Touch:
    case PerchState::Working: return false;
    case PerchState::Psyche: return include_psyches;
    case PerchState::Listener:
    case PerchState::Capsule:
    case PerchState::Live: return true;
  }
  return false;
}

bool is_online(const fs::path& dir) {
  const fs::path ready = join(dir, names::kReady);
  if (!path_exists(ready)) return false;
  if (const auto pid = recorded_pid(dir)) {
    if (is_process_alive(*pid)) return true;
    const auto parent = recorded_parent_pid(dir);
    return parent && is_process_alive(*parent);
  }
  // No numeric pid to test (no record, or a pid in text form): the marker
  // alone decides, looked at afresh since the perch may have gone meanwhile.
  return path_exists(ready);
}

std::uint64_t pending_of(const Entry& entry, const fs::path& veskery) {
  // A name that is not Unicode has no id that leads back to it; counting
  // under the replaced id would create a spool in a directory of that name.
  if (!entry.id_names_dir) return 0;
  const auto count = pending_count(entry.id, veskery);
  if (!count || *count < 0) return 0;
  return static_cast<std::uint64_t>(*count);
}

}  // namespace

ListOutcome list_result(bool online_only, bool live_only, bool include_psyches) {
  const fs::path veskery = veskery_dir();
  ListOutcome outcome;
  std::vector<Entry> entries = perch_entries(veskery);
  sort_by_name(entries);

  for (const Entry& entry : entries) {
    const std::optional<InfoJson> record = read_perch_record(entry.dir);
    if (record && !shown_state(record->state, include_psyches)) continue;
    const bool is_live = record && record->state == PerchState::Live;
    if (live_only && !is_live) continue;

    if (is_online(entry.dir)) {
      outcome.online.push_back(PerchInfo{entry.id, pending_of(entry, veskery),
                                         record ? json_word(record->state) : "unknown", true,
                                         is_live});
    } else if (record && !online_only) {
      // A perch without a record is only worth showing while it is up.
      outcome.offline.push_back(PerchInfo{entry.id, pending_of(entry, veskery),
                                          json_word(record->state), false, is_live});
    }
  }
  return outcome;
}

}  // namespace kelv
