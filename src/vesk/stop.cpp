#include "vesk/stop.h"

#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/process.h"
#include "common/tree.h"
#include "common/types.h"
#include "common/utf8_path.h"
#include "common/veskery.h"

namespace kelv {
namespace fs = std::filesystem;

namespace {

// Between the two termination passes. The second reads every record again,
// so a session that recorded a new pid meanwhile is caught as well.
constexpr auto kTerminationPause = std::chrono::milliseconds(500);

// Calls visit for every directory in veskery (links followed), in listing
// order. A veskery that cannot be listed visits nothing; entries that vanish
// or cannot be examined are skipped. The listing is complete before the
// first visit, since a visit may remove what it is given.
void for_each_perch_dir(const fs::path& veskery,
                        const std::function<void(const fs::path&)>& visit) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  fs::directory_iterator it(veskery, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // the listing cannot go on; visit what it found
    std::error_code dir_ec;
    if (fs::is_directory(it->path(), dir_ec) && !dir_ec) dirs.push_back(it->path());
  }
  for (const fs::path& dir : dirs) visit(dir);
}

void terminate_recorded(const fs::path& dir) {
  if (const auto pid = recorded_pid(dir)) terminate_process(*pid);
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

bool has_msg_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A leading dot alone starts a hidden name, not an extension.
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == names::kMsgExtension;
}

}  // namespace

Result<StopOutcome> stop_result(const std::optional<std::string>& id, bool all) {
  if (all) return stop_all();
  if (id) return stop_single(*id);
  return make_error("stop requires an ID or --all");
}

StopOutcome stop_single(std::string_view id) {
  StopOutcome outcome{{std::string(id)}, StopMode::single};
  const auto dir = perch_dir(id);
  if (!dir) return outcome;  // an invalid id names no perch: nothing to touch

  terminate_recorded(*dir);
  // A perch without a directory gets no poison; stop goes on all the same.
  (void)write_file(join(*dir, names::kPoison), "");
  remove_session_entries(id);
  remove_or_tidy(*dir);
  return outcome;
}

StopOutcome stop_all() {
  const fs::path veskery = veskery_dir();
  StopOutcome outcome{{}, StopMode::all};

  for_each_perch_dir(veskery, terminate_recorded);
  std::this_thread::sleep_for(kTerminationPause);
  for_each_perch_dir(veskery, terminate_recorded);

  // No session is left to keep a line for. A cache that cannot be removed
  // stays as it is; a directory of that name is no cache, and the tidy pass
  // takes it for a perch.
  (void)remove_non_directory(session_cache_path());

  for_each_perch_dir(veskery, [&outcome](const fs::path& dir) {
    outcome.stopped.push_back(utf8_filename(dir));
    remove_or_tidy(dir);
  });
  return outcome;
}

void clean_perch_dir(const fs::path& dir) {
  // Each removal fails alone when its file is missing, locked or a
  // directory; the rest go on regardless.
  for (std::string_view marker :
       {names::kReady, names::kPoison, names::kIdleReady, names::kHasMessages}) {
    (void)remove_non_directory(join(dir, marker));
  }

  // A linked inbox is listed where it leads; only the .msg entries in it go,
  // one name at a time, never a tree.
  std::error_code ec;
  fs::directory_iterator it(join(dir, names::kInbox), ec);
  if (ec) return;
  std::vector<fs::path> messages;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (has_msg_extension(utf8_filename(it->path()))) messages.push_back(it->path());
  }
  // A directory that happens to end in .msg stays.
  for (const fs::path& message : messages) (void)remove_non_directory(message);
}

void remove_session_entries(std::string_view id) {
  const fs::path cache = session_cache_path();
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

}  // namespace kelv
