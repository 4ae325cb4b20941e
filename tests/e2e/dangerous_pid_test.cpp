// Process ids that must never end a process they do not name: 0, 1,
// 2147483648 and 4294967295 (on POSIX: the caller's group, init, and values
// that turn into negative ids, -1 meaning every process) in perch records,
// registry rows and wrapper pid files, and the ids of running processes of
// other sessions that are only registered, named in a pid file or a perch's
// parent. vesk stop --all and vesk doctor --fix run for real, as programs; on
// POSIX the whole test runs inside a PID namespace of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/text.h"
#include "store/registry.h"
#include "support/child_process.h"
#include "support/loopback_listener.h"
#include "support/perches.h"
#include "support/pid_namespace.h"
#include "support/run_program.h"
#include "support/sqlite_files.h"
#include "support/temp_home.h"

namespace kelv::testing {
namespace {
namespace fs = std::filesystem;

constexpr std::uint32_t kDangerous[] = {0u, 1u, 2147483648u, 4294967295u};

std::vector<std::string> sorted_texts(const fs::path& db, std::string_view sql) {
  auto texts = query_texts(db, sql);
  std::sort(texts.begin(), texts.end());
  return texts;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(utf8_filename(entry.path()));
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DangerousPids, StopAllAndDoctorFixEndOnlyTheRecordedPerchProcesses) {
  std::string why;
  switch (isolate_pids(why)) {
    case PidIsolation::unavailable: GTEST_SKIP() << why;
    case PidIsolation::ran_elsewhere: return;
    case PidIsolation::run_here: break;
  }
  TempHome home{TempHome::Env::kelv_home};
  // Processes of other sessions, none of which either command may end.
  auto bystander = start_sleeper();   // recorded nowhere
  auto registered = start_sleeper();  // only in a registry row
  auto wrapped = start_sleeper();     // only in a wrapper pid file
  auto parent = start_sleeper();      // only as a perch's parent_pid
  auto text_pid = start_sleeper();    // only as a pid in text form
  // The one process the rules end: the recorded pid of a perch.
  auto session = start_sleeper();
  ASSERT_TRUE(bystander && registered && wrapped && parent && text_pid && session);
  // Inside the namespace this test is process 1, which stop must spare too.
  const bool one_alive = is_process_alive(1);

  std::vector<std::string> perches;
  for (const std::uint32_t pid : kDangerous) {
    const std::string id = "pid-" + std::to_string(pid);
    ASSERT_TRUE(make_perch_dir(home.perch(id), perch_record("listener", pid, pid), true));
    perches.push_back(id);
  }
  ASSERT_TRUE(make_perch_dir(home.perch("session"),
                             perch_record("listener", session->pid(), parent->pid()), true));
  // Built piecewise: GCC 12 at -O3 warns (-Wrestrict) on "\"" + s + "\"".
  std::string pid_text = "\"";
  pid_text += std::to_string(text_pid->pid());
  pid_text += '"';
  ASSERT_TRUE(make_perch_dir(home.perch("text"), perch_record("listener", pid_text), true));
  perches.insert(perches.end(), {"session", "text"});
  std::sort(perches.begin(), perches.end());

  const fs::path registry = home.veskery() / ".registry";
  ASSERT_TRUE(open_registry(home.veskery()).has_value());
  const std::string nobody = refused_address();
  for (const std::uint32_t pid : kDangerous) {
    exec_sql(registry, "INSERT INTO agents VALUES ('row-" + std::to_string(pid) + "', '" + nobody +
                           "', " + std::to_string(pid) + ", 't')");
  }
  exec_sql(registry, "INSERT INTO agents VALUES ('registered', '" + nobody + "', " +
                         std::to_string(registered->pid()) + ", 't')");

  const fs::path status = home.home() / "status";
  for (const std::uint32_t pid : kDangerous) {
    write_text(status / (".psyche-wrapper-" + std::to_string(pid) + ".pid"), std::to_string(pid));
  }
  write_text(status / ".psyche-wrapper-wrapped.pid", std::to_string(wrapped->pid()) + "\n");

  // The doctor ends nothing: it prunes the rows and removes the pid files
  // and ready markers whose processes are gone.
  ProgramResult r = run_program(vesk_program(), {"doctor", "--fix"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(
      r.out.find(R"({"name":"registry","status":"warn","detail":"0 alive, 5 stale -- cleaned"})"),
      std::string::npos)
      << r.out;
  for (auto* child : {&bystander, &registered, &wrapped, &parent, &text_pid, &session}) {
    EXPECT_FALSE((*child)->has_exited()) << "doctor --fix ended pid " << (*child)->pid();
  }
  std::vector<std::string> rows = {"registered"};
  std::vector<std::string> pid_files = {".psyche-wrapper-wrapped.pid"};
  std::vector<std::string> ready = {"session"};
  if (one_alive) {
    rows.push_back("row-1");
    pid_files.push_back(".psyche-wrapper-1.pid");
    ready.push_back("pid-1");
  }
  std::sort(rows.begin(), rows.end());
  std::sort(pid_files.begin(), pid_files.end());
  std::sort(ready.begin(), ready.end());
  EXPECT_EQ(sorted_texts(registry, "SELECT id FROM agents"), rows);
  EXPECT_EQ(names_in(status), pid_files);
  std::vector<std::string> still_ready;
  for (const auto& id : perches) {
    if (fs::exists(home.perch(id) / "ready")) still_ready.push_back(id);
  }
  EXPECT_EQ(still_ready, ready);

  // stop --all ends the recorded pid of each perch: of all these, only the
  // session's.
  r = run_program(vesk_program(), {"stop", "--all"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const ExitStatus ended = session->wait();
  EXPECT_EQ(ended.exit_code, terminated_status().exit_code);
  EXPECT_EQ(ended.signal, terminated_status().signal);
  for (auto* child : {&bystander, &registered, &wrapped, &parent, &text_pid}) {
    EXPECT_FALSE((*child)->has_exited()) << "stop --all ended pid " << (*child)->pid();
  }
  EXPECT_EQ(is_process_alive(1), one_alive);
  const std::size_t open = r.out.find('['), close = r.out.find(']');
  if (open == std::string::npos || close == std::string::npos) {
    ADD_FAILURE() << "no list of stopped perches: " << r.out;
    return;
  }
  std::vector<std::string> stopped;
  std::string_view list = std::string_view(r.out).substr(open + 1, close - open - 1);
  while (!list.empty()) {
    const std::size_t comma = std::min(list.find(','), list.size());
    stopped.emplace_back(list.substr(1, comma - 2));  // without the quotes
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  std::sort(stopped.begin(), stopped.end());
  EXPECT_EQ(stopped, perches);
}

}  // namespace
}  // namespace kelv::testing
