#include "vesk/stop.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/tree.h"
#include "store/home.h"
#include "store/perch.h"
#include "store/perch_record.h"
#include "store/registry.h"

namespace kelv {
namespace fs = std::filesystem;

namespace {

// Between the two termination passes. The second reads every record again,
// so a session that recorded a new pid meanwhile is caught as well.
constexpr auto kTerminationPause = std::chrono::milliseconds(500);

// How long a host asked to finish gets before it is terminated: it stores
// and confirms the frames in flight, which takes milliseconds, and gives up
// on any after 2 s itself.
constexpr auto kFinishWait = std::chrono::seconds(2);

// Whether the process is the perch's host (vesk listen), which can be asked
// to finish: the host lock's file names it. A host that finishes confirms
// every frame it stored, where one terminated mid-way would leave their
// senders to store them a second time.
bool is_host_of(const fs::path& dir, std::uint32_t pid) {
  return read_lock_holder(PerchPaths(dir).host_lock()) == pid;
}

// Removes the perch's registry row while it names the pid that was stopped;
// a registry that does not exist is not created for it.
void forget_registration(const Home& home, std::string_view id, std::uint32_t pid) {
  if (!path_exists(home.registry())) return;
  (void)registry_unregister(id, pid, home.make_veskery());
}

// Terminates the perch's recorded process, if it may (pid_to_terminate), and
// forgets the registration of the perch `id` names, if any.
void terminate_recorded(const Home& home, std::optional<std::string_view> id, const fs::path& dir) {
  const auto pid = pid_to_terminate(dir);
  if (!pid) return;
  terminate_process(*pid);
  if (id) forget_registration(home, *id, *pid);
}

void terminate_all_recorded(const Home& home, const fs::path& veskery) {
  if (const auto dirs = perch_dirs(veskery)) {
    for (const PerchDir& perch : *dirs) {
      // A name that is no id has no registry row of its own either.
      terminate_recorded(
          home, perch.id_names_dir ? std::optional<std::string_view>(perch.id) : std::nullopt,
          perch.dir);
    }
  }
}

// Asks every host among the perches to finish (poison) and waits for them,
// together at most kFinishWait; those still running are terminated after.
void let_hosts_finish(const fs::path& veskery) {
  std::vector<std::uint32_t> hosts;
  if (const auto dirs = perch_dirs(veskery)) {
    for (const PerchDir& perch : *dirs) {
      const auto pid = pid_to_terminate(perch.dir);
      if (!pid || !is_host_of(perch.dir, *pid)) continue;
      if (write_file(PerchPaths(perch.dir).poison(), "")) hosts.push_back(*pid);
    }
  }
  const auto give_up = std::chrono::steady_clock::now() + kFinishWait;
  for (const std::uint32_t pid : hosts) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    (void)wait_for_exit(pid, std::max(left, std::chrono::milliseconds(0)));
  }
}

bool has_msg_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A leading dot alone starts a hidden name, not an extension.
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == names::kMsgExtension;
}

// Removes the perch's marker files and the .msg entries of its inbox, each
// as a single name: a directory of such a name stays, and a link is removed
// as the link.
void clean_perch_dir(const fs::path& dir) {
  // Each removal fails alone when its file is missing, locked or a
  // directory; the rest go on regardless.
  const PerchPaths paths(dir);
  for (const fs::path& marker :
       {paths.ready(), paths.poison(), paths.idle_ready(), paths.has_messages()}) {
    (void)remove_non_directory(marker);
  }

  // A linked inbox is listed where it leads; only the .msg entries in it go,
  // one name at a time, never a tree. A directory that happens to end in
  // .msg stays.
  const auto entries = list_directory(paths.inbox());
  if (!entries) return;
  for (const fs::directory_entry& entry : *entries) {
    if (has_msg_extension(utf8_filename(entry.path()))) (void)remove_non_directory(entry.path());
  }
}

// A perch without a readable record, or in the working state, goes whole;
// every other perch keeps its record and spool and loses its markers and
// inbox messages. A linked perch is the perch the link leads to (links in the
// private home are the owner's own), so it is tidied like any other; only its
// removal stops at the link.
void remove_or_tidy(const fs::path& dir) {
  const auto record = read_perch_record(dir);
  if (!record || record->state == PerchState::Working) {
    // Only a perch directory goes, or a link in its place: a plain file that
    // an id happens to name (.registry, .session-cache) is no perch. Best
    // effort: what cannot be removed stays.
    std::error_code ec;
    if (is_link(dir) || fs::is_directory(dir, ec)) (void)remove_tree(dir);
  } else {
    clean_perch_dir(dir);
  }
}

// Drops the session-cache lines that end in a tab and id.
void remove_session_entries(const Home& home, std::string_view id) {
  const fs::path cache = home.session_cache();
  const auto text = read_utf8_file(cache);
  if (!text) return;

  std::string suffix(1, '\t');
  suffix.append(id);
  std::string kept;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= suffix.size() && line.substr(line.size() - suffix.size()) == suffix) {
      continue;
    }
    kept.append(line);
    kept.push_back('\n');
  }
  // A cache that cannot be rewritten keeps its old lines; stop goes on.
  (void)write_file(cache, kept);
}

StopOutcome stop_single(const Home& home, std::string_view id) {
  StopOutcome outcome{{std::string(id)}, StopMode::single};
  if (!is_valid_perch_id(id)) return outcome;  // an invalid id names no perch: nothing to touch
  home.make_veskery();
  const fs::path dir = *home.perch(id);

  // A host is asked to finish first, and terminated only when it has not
  // within the wait.
  if (const auto pid = pid_to_terminate(dir); pid && is_host_of(dir, *pid)) {
    if (write_file(PerchPaths(dir).poison(), "")) (void)wait_for_exit(*pid, kFinishWait);
  }
  terminate_recorded(home, id, dir);
  // A perch without a directory gets no poison; stop goes on all the same.
  (void)write_file(PerchPaths(dir).poison(), "");
  remove_session_entries(home, id);
  remove_or_tidy(dir);
  return outcome;
}

StopOutcome stop_all(const Home& home) {
  const fs::path veskery = home.make_veskery();
  StopOutcome outcome{{}, StopMode::all};

  let_hosts_finish(veskery);
  terminate_all_recorded(home, veskery);
  std::this_thread::sleep_for(kTerminationPause);
  terminate_all_recorded(home, veskery);

  // No session is left to keep a line for. A cache that cannot be removed
  // stays as it is; a directory of that name is no cache, and the tidy pass
  // takes it for a perch.
  (void)remove_non_directory(home.session_cache());

  if (const auto dirs = perch_dirs(veskery)) {
    for (const PerchDir& perch : *dirs) {
      outcome.stopped.push_back(perch.id);
      remove_or_tidy(perch.dir);
    }
  }
  return outcome;
}

}  // namespace

Result<StopOutcome> stop_result(const std::optional<std::string>& id, bool all) {
  if (!all && !id) return Error{"an ID or --all is required"};
  return stop_result(Home::from_environment(), id, all);
}

Result<StopOutcome> stop_result(const Home& home, const std::optional<std::string>& id, bool all) {
  if (!all && !id) return Error{"an ID or --all is required"};
  if (all) return stop_all(home);
  return stop_single(home, *id);
}

}  // namespace kelv
