#include "vesk/list.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "platform/text.h"
#include "platform/timestamp.h"
#include "store/home.h"
#include "store/perch.h"
#include "store/perch_record.h"
#include "store/spool.h"

namespace kelv {
namespace fs = std::filesystem;

namespace {

// Byte order of UTF-8 is code-point order.
void sort_by_name(std::vector<PerchDir>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const PerchDir& a, const PerchDir& b) { return a.id < b.id; });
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

std::uint64_t pending_of(const PerchDir& entry, const fs::path& veskery) {
  // A name that is not Unicode has no id that leads back to it; counting
  // under the replaced id would create a spool in a directory of that name.
  if (!entry.id_names_dir) return 0;
  const auto count = pending_count(entry.id, veskery);
  if (!count || *count < 0) return 0;
  return static_cast<std::uint64_t>(*count);
}

}  // namespace

ListOutcome list_result(bool online_only, bool live_only, bool include_psyches) {
  return list_result(Home::from_environment(), online_only, live_only, include_psyches);
}

ListOutcome list_result(const Home& home, bool online_only, bool live_only, bool include_psyches) {
  const fs::path veskery = home.make_veskery();
  ListOutcome outcome;
  std::vector<PerchDir> entries = perch_dirs(veskery).value_or(std::vector<PerchDir>{});
  sort_by_name(entries);

  for (const PerchDir& entry : entries) {
    const std::optional<InfoJson> record = read_perch_record(entry.dir);
    if (record && !shown_state(record->state, include_psyches)) continue;
    const bool is_live = record && record->state == PerchState::Live;
    if (live_only && !is_live) continue;

    if (perch_online(entry.dir)) {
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

std::vector<PerchDetails> perch_details(const Home& home, const ListOutcome& listed) {
  std::vector<PerchDetails> details;
  for (const auto* group : {&listed.online, &listed.offline}) {
    for (const PerchInfo& perch : *group) {
      const auto dir = home.perch(perch.id);
      const auto record = dir ? read_perch_record(*dir) : std::nullopt;
      if (!record) {
        details.emplace_back();
        continue;
      }
      const auto number = record->pid.number();
      // The start in local time, as the rest of a person's output; the text
      // as recorded when it is not a time.
      const auto started = parse_rfc3339(record->started);
      std::string started_text =
          started ? local_time_text(std::chrono::duration_cast<std::chrono::seconds>(
                                        started->time_since_epoch())
                                        .count())
                  : std::string();
      if (started_text.empty()) started_text = record->started;
      details.push_back(
          PerchDetails{number ? std::to_string(*number) : std::get<std::string>(record->pid.value),
                       std::move(started_text)});
    }
  }
  return details;
}

}  // namespace kelv
