// prepared_home [ARGS...]: runs result_variants (with ARGS) on a home that
// holds online, offline and unlisted perches, the live ones backed by a
// sleeping child process, then checks that the run stopped no process and
// removed or changed nothing that was there before. KELV_HOME names the home,
// which is emptied and built afresh. Exits with result_variants' status, or 1
// when the home could not be built or the run disturbed it.
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/tree.h"
#include "store/home.h"
#include "store/spool.h"
#include "support/child_process.h"
#include "support/perches.h"
#include "vesk/list.h"

namespace {
namespace fs = std::filesystem;
using kelv::testing::ChildProcess;
using kelv::testing::perch_record;

int fail(const std::string& message) {
  std::fprintf(stderr, "prepared_home: %s\n", message.c_str());
  return 1;
}

struct Perch {
  std::string id;
  std::optional<std::string> record;
  bool ready;
};

std::vector<Perch> perches(std::uint32_t alive, std::uint32_t dead) {
  return {
      {"online-listener", perch_record("listener", alive), true},
      {"online-by-parent", perch_record("live", dead, alive), true},
      {"online-text-pid", perch_record("capsule", "\"1234\""), true},
      {"online-without-record", std::nullopt, true},
      {"offline-listener", perch_record("listener", dead, dead), true},
      {"offline-live", perch_record("live", alive), false},
      {"unlisted-psyche", perch_record("psyche", alive), true},
      {"unlisted-working", perch_record("working", alive), true},
      {"unlisted-without-record", std::nullopt, false},
  };
}

}  // namespace

int main(int argc, char** argv) {
  const auto home_text = kelv::env_utf8("KELV_HOME");
  if (!home_text || !home_text->has_value() || (*home_text)->empty()) {
    return fail("KELV_HOME must name the home to prepare");
  }
  const fs::path home = kelv::path_from_utf8(**home_text);
  if (auto removed = kelv::remove_tree(home); !removed) {
    return fail("cannot empty the home: " + removed.error().message);
  }

  auto sleeper = ChildProcess::start(kelv::testing::test_program(KELV_KELV_SLEEPER_EXE), {"600"});
  if (!sleeper) return fail("cannot start the sleeper: " + sleeper.error().message);
  // Pid 0 never names a live process. The id of an exited child would do for
  // a while only: Windows hands ids out again soon, to result_variants perhaps.
  const std::uint32_t dead = 0;

  const fs::path veskery = kelv::Home::from_environment().make_veskery();
  for (const Perch& p : perches(sleeper->pid(), dead)) {
    if (!kelv::testing::make_perch_dir(kelv::join(veskery, p.id), p.record, p.ready)) {
      return fail("cannot build perch " + p.id);
    }
  }
  if (!kelv::spool_message("online-listener", "someone", "waiting", veskery)) {
    return fail("cannot spool a message");
  }
  if (!kelv::write_file(kelv::Home::from_environment().session_cache(),
                        "x\tonline-listener\ny\toffline-live\n")) {
    return fail("cannot write the session cache");
  }
  const std::map<std::string, std::string> before = kelv::testing::snapshot(home);

  std::vector<std::string> args(argv + 1, argv + argc);
  auto checks = ChildProcess::start(kelv::testing::test_program(KELV_RESULT_VARIANTS_EXE), args);
  if (!checks) return fail("cannot run result_variants: " + checks.error().message);
  const int status = checks->wait().exit_code;

  // The checks may add (spools, the registry, the scratch perch) but never
  // take away, and never stop a session. Spool files are SQLite's to change.
  int disturbed = 0;
  const std::map<std::string, std::string> after = kelv::testing::snapshot(home);
  for (const auto& [name, content] : before) {
    if (name.find("spool.db") != std::string::npos) continue;
    const auto it = after.find(name);
    if (it == after.end()) {
      disturbed = fail(name + " was removed");
    } else if (it->second != content) {
      disturbed = fail(name + " was changed");
    }
  }
  if (!kelv::is_process_alive(sleeper->pid())) disturbed = fail("the live session was stopped");

  // The home must show what it was built to show, or the online-only check
  // proved nothing.
  const kelv::ListOutcome listed = kelv::list_result(false, false, false);
  std::string ids;
  for (const auto* list : {&listed.online, &listed.offline}) {
    for (const kelv::PerchInfo& perch : *list) ids += perch.id + " ";
    ids += "| ";
  }
  if (ids !=
      "online-by-parent online-listener online-text-pid online-without-record | "
      "offline-listener offline-live | ") {
    disturbed = fail("the listed perches are not the prepared ones: " + ids);
  }
  return status != 0 ? status : disturbed;
}
