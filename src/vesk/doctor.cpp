#include "vesk/doctor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/tree.h"
#include "store/home.h"
#include "store/perch.h"
#include "store/perch_record.h"
#include "store/registry.h"
#include "store/spool.h"

namespace kelv {
namespace fs = std::filesystem;

namespace {

enum class CheckStatus { pass, warn, fail };

const char* status_text(CheckStatus status) {
  switch (status) {
    case CheckStatus::pass: return "pass";
    case CheckStatus::warn: return "warn";
    case CheckStatus::fail: return "fail";
  }
  return "fail";
}

struct CheckEntry {
  std::string name;
  std::string detail;
  CheckStatus status;
};

constexpr std::chrono::milliseconds kProbeTimeout{200};

// Every probe of a batch holds a socket until the batch is decided; batches
// keep a large registry from running out of descriptors, so each row still
// gets its whole window.
constexpr std::size_t kProbeBatch = 128;

constexpr std::int64_t kMaxSpoolMessages = 100;
constexpr std::int64_t kMaxSpoolChars = 500 * 1024;

// Where a registry row whose address does not parse is probed; nothing ever
// accepts on port 0.
constexpr std::string_view kUnreachableAddress = "127.0.0.1:0";

CheckEntry entry(std::string name, std::string detail, CheckStatus status) {
  return CheckEntry{std::move(name), std::move(detail), status};
}

// Digits with an optional leading "+", at most 4294967295.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool is_wrapper_pid_file(std::string_view name) {
  // Prefix and suffix cannot overlap, so the bare ".psyche-wrapper-.pid"
  // is the shortest name that matches.
  return name.starts_with(names::kWrapperPrefix) && name.ends_with(names::kWrapperSuffix);
}

// total / 1024 rounded to the nearest whole number, a tie going to the even
// neighbour, whatever the floating-point rounding mode is.
std::int64_t kilobytes(std::int64_t total) {
  const double quotient = static_cast<double>(total) / 1024.0;
  const double below = std::floor(quotient);
  const double fraction = quotient - below;
  double rounded = below;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(below, 2.0) != 0.0)) rounded = below + 1.0;
  return static_cast<std::int64_t>(rounded);
}

std::vector<bool> probe_rows(const std::vector<RegistryRow>& rows) {
  const SocketAddress unreachable = *parse_socket_address(kUnreachableAddress);
  std::vector<SocketAddress> addresses;
  addresses.reserve(rows.size());
  for (const auto& row : rows) {
    addresses.push_back(parse_socket_address(row.address).value_or(unreachable));
  }
  std::vector<bool> reachable;
  reachable.reserve(rows.size());
  for (std::size_t start = 0; start < addresses.size(); start += kProbeBatch) {
    const std::size_t end = std::min(addresses.size(), start + kProbeBatch);
    const std::vector<SocketAddress> batch(addresses.begin() + static_cast<std::ptrdiff_t>(start),
                                           addresses.begin() + static_cast<std::ptrdiff_t>(end));
    for (bool ok : probe_all(batch, kProbeTimeout)) reachable.push_back(ok);
  }
  return reachable;
}

CheckEntry check_layout(const Home& kelv_home) {
  const fs::path& home = kelv_home.make_root();
  // Only looks: the later steps create veskery and status, so this one must
  // report them before that happens.
  const std::pair<std::string_view, fs::path> expected[] = {
      {"veskery", join(home, names::kVeskery)},
      {"psyches/tracked", join(join(home, "psyches"), "tracked")},
      {"pulses", join(home, "pulses")},
      {"status", join(home, names::kStatus)},
      {"logs_latest", join(home, "logs_latest")},
  };
  std::string missing;
  for (const auto& [name, path] : expected) {
    if (path_exists(path)) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (missing.empty()) {
    return entry("kelv layout", "all subdirectories present at " + utf8_from_path(home),
                 CheckStatus::pass);
  }
  return entry("kelv layout", "missing: " + missing, CheckStatus::fail);
}

CheckEntry check_env_vars() {
  // A value that is not valid Unicode counts as missing; an empty one does not.
  const auto present = [](const char* name) {
    const auto value = env_utf8(name);
    return value.has_value() && value->has_value();
  };
  std::string missing;
  for (const char* name : {"VESK", "LIVE"}) {
    if (present(name)) continue;
    if (!missing.empty()) missing += ", ";
    missing += std::string("$") + name;
  }
  if (missing.empty()) return entry("env vars", "$VESK and $LIVE both set", CheckStatus::pass);
  return entry("env vars",
               "missing: " + missing + " (restart Claude Code to re-run the SessionStart hook)",
               CheckStatus::warn);
}

std::vector<CheckEntry> check_stale_perches(const Home& home, bool fix) {
  const auto perches = perch_dirs(home.make_veskery());
  if (!perches) {
    return {entry("stale perches", "could not read veskery directory", CheckStatus::warn)};
  }
  std::vector<CheckEntry> entries;
  std::uint32_t active = 0;
  std::uint32_t stale = 0;
  for (const auto& [name, dir, id_names_dir] : *perches) {
    const fs::path ready = PerchPaths(dir).ready();
    if (!path_exists(ready)) continue;  // not up, so neither active nor stale
    if (perch_active(dir)) {
      ++active;
      continue;
    }
    ++stale;
    if (fix) {
      // The finding says what happened: a marker that could not be removed
      // (a directory of that name, no permission) is still there, and the
      // next run reports the perch again.
      const auto removed = remove_non_directory(ready);
      entries.push_back(entry("perch:" + name,
                              removed
                                  ? "stale -- removed ready file"
                                  : "stale -- ready file not removed: " + removed.error().message,
                              CheckStatus::warn));
    } else {
      entries.push_back(entry("perch:" + name, "stale (pid + parent_pid dead)", CheckStatus::warn));
    }
  }
  if (stale == 0) {
    entries.push_back(
        entry("stale perches", std::to_string(active) + " active, 0 stale", CheckStatus::pass));
  }
  return entries;
}

CheckEntry check_registry(const Home& home, bool fix) {
  const fs::path veskery = home.make_veskery();
  const fs::path file = join(veskery, names::kRegistry);
  if (!path_exists(file)) {
    return entry("registry", "no registry database (normal if never used TCP)", CheckStatus::pass);
  }
  // The doctor only reads here and must never create the file.
  auto listing = read_registry_rows(veskery);
  if (!listing) {
    return entry("registry", "cannot open registry: " + listing.error().message, CheckStatus::fail);
  }
  if (!*listing) return entry("registry", "empty registry (no agents table)", CheckStatus::pass);
  const std::vector<RegistryRow>& rows = **listing;
  if (rows.empty()) return entry("registry", "no entries", CheckStatus::pass);

  std::vector<bool> pid_alive;
  pid_alive.reserve(rows.size());
  for (const auto& row : rows) pid_alive.push_back(is_process_alive(row.pid));
  // All rows are probed at once, each with its own window; a row whose pid
  // is dead is probed too, as it would be on its own.
  const std::vector<bool> reachable = probe_rows(rows);

  std::uint32_t healthy = 0;
  std::uint32_t stale = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (pid_alive[i] && reachable[i]) {
      ++healthy;
    } else {
      ++stale;
    }
  }
  const std::string counts = std::to_string(healthy) + " alive, " + std::to_string(stale);
  if (fix && stale > 0) {
    // Only dead pids are pruned; a live agent that did not answer stays. The
    // result is not reported: the next run shows what is left.
    (void)prune_registry(veskery);
    return entry("registry", counts + " stale -- cleaned", CheckStatus::warn);
  }
  if (stale > 0) return entry("registry", counts + " stale", CheckStatus::warn);
  return entry("registry", std::to_string(healthy) + " entries, all healthy", CheckStatus::pass);
}

std::vector<CheckEntry> check_pid_files(const Home& home, bool fix) {
  const auto files = list_directory(home.make_status());
  if (!files) return {};
  std::vector<CheckEntry> entries;
  std::uint32_t alive_count = 0;
  std::uint32_t dead_count = 0;
  for (const fs::directory_entry& file : *files) {
    const std::string name = utf8_filename(file.path());
    if (!is_wrapper_pid_file(name)) continue;
    // Unreadable or malformed files say nothing about a process: skipped.
    const auto content = read_utf8_file(file.path());
    if (!content) continue;
    const auto pid = parse_pid(trim_white_space(*content));
    if (!pid) continue;
    if (is_process_alive(*pid)) {
      ++alive_count;
      continue;
    }
    ++dead_count;
    std::string detail = "dead pid " + std::to_string(*pid);
    if (fix) {
      // A file that could not be removed says so; the next run reports it
      // again.
      const auto removed = remove_non_directory(file.path());
      detail += removed ? " -- removed" : " -- not removed: " + removed.error().message;
    }
    entries.push_back(entry("pid:" + name, std::move(detail), CheckStatus::warn));
  }
  if (dead_count == 0) {
    entries.push_back(entry("pid files",
                            std::to_string(alive_count) + " wrapper pid files, all alive",
                            CheckStatus::pass));
  }
  return entries;
}

std::vector<CheckEntry> check_spool_capacity(const Home& home) {
  const fs::path veskery = home.make_veskery();
  const auto perches = perch_dirs(veskery);
  if (!perches) return {};
  std::vector<CheckEntry> entries;
  for (const auto& [name, dir, id_names_dir] : *perches) {
    // A name that is not valid Unicode is no perch id, and its lossy text
    // would name (and create) a different directory.
    if (!id_names_dir) continue;
    const auto stats = spool_stats(name, veskery);
    if (!stats) continue;  // unreadable spool: nothing to measure
    if (stats->messages <= kMaxSpoolMessages && stats->body_chars <= kMaxSpoolChars) continue;
    entries.push_back(entry("spool:" + name,
                            std::to_string(stats->messages) + " messages, " +
                                std::to_string(kilobytes(stats->body_chars)) +
                                "KB -- consider draining",
                            CheckStatus::warn));
  }
  if (entries.empty()) {
    entries.push_back(entry("spool capacity", "all spools within limits", CheckStatus::pass));
  }
  return entries;
}

}  // namespace

DoctorOutcome doctor_result(bool fix) { return doctor_result(Home::from_environment(), fix); }

DoctorOutcome doctor_result(const Home& home, bool fix) {
  std::vector<CheckEntry> entries;
  entries.push_back(check_layout(home));
  entries.push_back(check_env_vars());
  for (auto& e : check_stale_perches(home, fix)) entries.push_back(std::move(e));
  entries.push_back(check_registry(home, fix));
  for (auto& e : check_pid_files(home, fix)) entries.push_back(std::move(e));
  for (auto& e : check_spool_capacity(home)) entries.push_back(std::move(e));

  DoctorOutcome outcome{{}, 0, 0, 0};
  outcome.checks.reserve(entries.size());
  for (auto& e : entries) {
    switch (e.status) {
      case CheckStatus::pass: ++outcome.pass_count; break;
      case CheckStatus::warn: ++outcome.warn_count; break;
      case CheckStatus::fail: ++outcome.fail_count; break;
    }
    outcome.checks.push_back(
        DoctorCheck{std::move(e.name), status_text(e.status), std::move(e.detail)});
  }
  return outcome;
}

}  // namespace kelv
