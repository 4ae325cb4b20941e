#include "vesk/stop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/timestamp.h"
#include "store/home.h"
#include "store/registry.h"
#include "support/child_process.h"
#include "support/perches.h"
#include "support/result_assertions.h"
#include "support/temp_home.h"

namespace kelv {
namespace {

StopOutcome stop_one(const testing::TempHome& home, std::string_view id) {
  return stop_result(home.as_home(), std::string(id), false).value();
}

StopOutcome stop_every(const testing::TempHome& home) {
  return stop_result(home.as_home(), std::nullopt, true).value();
}
namespace fs = std::filesystem;
using testing::make_perch_dir;
using testing::perch_record;
using testing::snapshot;
using testing::write_text;
using Snapshot = std::map<std::string, std::string>;

// Pid 0 never names a process that could be terminated, on either platform.
constexpr std::uint32_t kNoProcess = 0;

// A perch with every file stop knows about, and some it must leave alone.
void populate(const fs::path& dir, const std::optional<std::string>& record) {
  ASSERT_TRUE(make_perch_dir(dir, record, true));
  for (const char* name : {"poison", ".idle-ready", ".has-messages"}) write_text(dir / name, "m");
  write_text(dir / "spool.db", "db");
  write_text(dir / "notes.txt", "n");
  for (const char* name : {"a.msg", "b.tar.msg", "c.MSG", ".msg", "d.txt", "e.msg.txt"}) {
    write_text(dir / "inbox" / name, name);
  }
  fs::create_directories(dir / "inbox" / "dir.msg");
}

// What tidying leaves of a populated perch.
Snapshot tidied(const std::optional<std::string>& record) {
  Snapshot kept = {{"spool.db", "db"},
                   {"notes.txt", "n"},
                   {"inbox", "<dir>"},
                   {"inbox/c.MSG", "c.MSG"},
                   {"inbox/.msg", ".msg"},
                   {"inbox/d.txt", "d.txt"},
                   {"inbox/e.msg.txt", "e.msg.txt"},
                   {"inbox/dir.msg", "<dir>"}};
  if (record) kept["info.json"] = *record;
  return kept;
}

struct RecordCase {
  const char* id;
  std::optional<std::string> record;
  bool removed;  // the whole directory goes, rather than being tidied
};

// A listener's record with a key that an encoder cut inside an emoji.
std::string record_with_cut_key() {
  std::string text = perch_record("listener", kNoProcess);
  text.insert(1, R"("note \ud83d":"cut \ude00",)");
  return text;
}

std::vector<RecordCase> record_cases() {
  return {
      {"listener", perch_record("listener", kNoProcess), false},
      {"capsule", perch_record("capsule", kNoProcess), false},
      {"live", perch_record("live", kNoProcess), false},
      {"psyche", perch_record("psyche", kNoProcess), false},
      {"spine", perch_record("spine", kNoProcess), false},
      {"touch", perch_record("touch", kNoProcess), false},
      {"text-pid", perch_record("listener", "\"4242\""), false},
      {"lone-surrogate-in-unknown-key", record_with_cut_key(), false},
      {"working", perch_record("working", kNoProcess), true},
      {"no-record", std::nullopt, true},
      {"record-not-json", std::string("{\"state\":"), true},
      {"record-bad-state", perch_record("Live", kNoProcess), true},
  };
}

TEST(StopResult, DispatchesOnItsArguments) {
  testing::TempHome home;
  const auto none = stop_result(home.as_home(), std::nullopt, false);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "an ID or --all is required");
  EXPECT_FALSE(fs::exists(home.home())) << "nothing may be resolved without a mode";

  const auto single = stop_result(home.as_home(), std::string("ghost"), false);
  ASSERT_OK(single);
  EXPECT_EQ(single->stopped, std::vector<std::string>{"ghost"});
  EXPECT_EQ(single->mode, StopMode::single);
  EXPECT_FALSE(fs::exists(home.perch("ghost"))) << "stop creates no perch";

  populate(home.perch("real"), perch_record("listener", kNoProcess));
  const auto all = stop_result(home.as_home(), std::string("ghost"), true);
  ASSERT_OK(all);
  EXPECT_EQ(all->stopped, std::vector<std::string>{"real"});
  EXPECT_EQ(all->mode, StopMode::all);
}

TEST(StopSingle, TidiesOrRemovesByRecord) {
  testing::TempHome home;
  for (const RecordCase& c : record_cases()) {
    SCOPED_TRACE(c.id);
    populate(home.perch(c.id), c.record);
    const StopOutcome outcome = stop_one(home, c.id);
    EXPECT_EQ(outcome.stopped, std::vector<std::string>{c.id});
    EXPECT_EQ(outcome.mode, StopMode::single);
    if (c.removed) {
      EXPECT_FALSE(fs::exists(home.perch(c.id)));
    } else {
      EXPECT_EQ(snapshot(home.perch(c.id)), tidied(c.record));
    }
  }
}

TEST(StopAll, TidiesOrRemovesEveryPerchAndDropsTheSessionCache) {
  testing::TempHome home;
  std::vector<std::string> ids;
  for (const RecordCase& c : record_cases()) {
    populate(home.perch(c.id), c.record);
    ids.push_back(c.id);
  }
  write_text(home.veskery() / ".session-cache", "x\tlistener\n");
  write_text(home.veskery() / ".registry", "kept");

  const auto started = std::chrono::steady_clock::now();
  StopOutcome outcome = stop_every(home);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));

  EXPECT_EQ(outcome.mode, StopMode::all);
  std::sort(outcome.stopped.begin(), outcome.stopped.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(outcome.stopped, ids);
  for (const RecordCase& c : record_cases()) {
    SCOPED_TRACE(c.id);
    if (c.removed) {
      EXPECT_FALSE(fs::exists(home.perch(c.id)));
    } else {
      EXPECT_EQ(snapshot(home.perch(c.id)), tidied(c.record)) << "no poison is written";
    }
  }
  EXPECT_FALSE(fs::exists(home.veskery() / ".session-cache"));
  EXPECT_TRUE(fs::exists(home.veskery() / ".registry"));
}

TEST(StopAll, EmptyVeskery) {
  testing::TempHome home;
  write_text(home.veskery() / ".session-cache", "x\ty\n");
  const auto started = std::chrono::steady_clock::now();
  const StopOutcome outcome = stop_every(home);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_TRUE(outcome.stopped.empty());
  EXPECT_EQ(outcome.mode, StopMode::all);
  EXPECT_FALSE(fs::exists(home.veskery() / ".session-cache"));
}

TEST(Stop, TerminatesTheRecordedPidOnly) {
  testing::TempHome home;
  auto victim = testing::start_sleeper();
  auto parent = testing::start_sleeper();
  auto working = testing::start_sleeper();
  auto text_pid_parent = testing::start_sleeper();
  ASSERT_TRUE(victim && parent && working && text_pid_parent);

  populate(home.perch("one"), perch_record("listener", victim->pid(), parent->pid()));
  stop_one(home, "one");
  const testing::ExitStatus ended = victim->wait();
  EXPECT_EQ(ended.exit_code, testing::terminated_status().exit_code);
  EXPECT_EQ(ended.signal, testing::terminated_status().signal);
  EXPECT_TRUE(is_process_alive(parent->pid())) << "the parent pid is never terminated";

  // Its pid is free again now: no later pass may find it.
  fs::remove_all(home.perch("one"));
  populate(home.perch("busy"), perch_record("working", working->pid()));
  populate(home.perch("text"),
           perch_record("listener", "\"" + std::to_string(text_pid_parent->pid()) + "\""));
  stop_every(home);
  const testing::ExitStatus busy_ended = working->wait();
  EXPECT_EQ(busy_ended.exit_code, testing::terminated_status().exit_code);
  EXPECT_EQ(busy_ended.signal, testing::terminated_status().signal);
  EXPECT_TRUE(is_process_alive(text_pid_parent->pid())) << "a pid in text form is not a pid";
  EXPECT_TRUE(is_process_alive(parent->pid()));
}

// The record's text with another `started` time.
std::string started_at(std::string record, std::string_view started) {
  const std::string key = R"("started":")";
  const std::size_t from = record.find(key) + key.size();
  return record.replace(from, record.find('"', from) - from, started);
}

// Ids are reused: a process created after the record was written has the
// recorded pid by chance and is not the perch's. Stop tidies the perch as
// for a process that has ended, and terminates nothing.
TEST(Stop, NeverTerminatesAProcessYoungerThanItsRecord) {
  testing::TempHome home;
  auto newcomer = testing::start_sleeper();
  auto vague = testing::start_sleeper();
  ASSERT_TRUE(newcomer && vague);
  const auto hour_ago = std::chrono::system_clock::now() - std::chrono::hours(1);
  for (const std::string& started :
       {rfc3339_utc(hour_ago), rfc3339_utc(hour_ago).substr(0, 19) + ".5+00:00"}) {
    SCOPED_TRACE(started);
    const std::string reused = started_at(perch_record("listener", newcomer->pid()), started);
    populate(home.perch("old"), reused);
    stop_one(home, "old");
    EXPECT_EQ(snapshot(home.perch("old")), tidied(reused));
    populate(home.perch("old"), reused);
    stop_every(home);
    EXPECT_EQ(snapshot(home.perch("old")), tidied(reused));
    EXPECT_FALSE(newcomer->has_exited());
  }

  // A `started` that is no time proves nothing: the recorded pid goes.
  populate(home.perch("vague"), started_at(perch_record("listener", vague->pid()), "yesterday"));
  stop_one(home, "vague");
  EXPECT_EQ(vague->wait().exit_code, testing::terminated_status().exit_code);
}

// A host (its lock file names the recorded pid) is asked to finish first; one
// that does not is terminated after the wait, and its registry row goes while
// it still names that pid.
TEST(Stop, AHostThatDoesNotFinishIsTerminatedAndItsRowGoes) {
  testing::TempHome home;
  auto deaf = testing::start_sleeper();
  auto newer = testing::start_sleeper();
  ASSERT_TRUE(deaf && newer);
  const fs::path veskery = home.as_home().make_veskery();
  for (const auto& [id, pid] :
       {std::pair<std::string, std::uint32_t>{"deaf", deaf->pid()}, {"taken", deaf->pid()}}) {
    populate(home.perch(id), perch_record("listener", pid));
    write_text(home.perch(id) / ".host-lock", std::to_string(pid) + "\n");
  }
  ASSERT_OK(registry_register("deaf", "127.0.0.1:9", deaf->pid(), "s", veskery));
  ASSERT_OK(registry_register("taken", "127.0.0.1:9", newer->pid(), "s", veskery));

  stop_one(home, "deaf");
  EXPECT_EQ(deaf->wait().exit_code, testing::terminated_status().exit_code);
  EXPECT_EQ(registry_address("deaf", veskery), std::nullopt);
  stop_one(home, "taken");
  EXPECT_EQ(registry_pid("taken", veskery), newer->pid()) << "a newer host's row stays";
  EXPECT_FALSE(newer->has_exited());

  // Without a registry, stop does not create one.
  testing::TempHome bare;
  populate(bare.perch("p"), perch_record("listener", kNoProcess));
  stop_one(bare, "p");
  stop_every(bare);
  EXPECT_FALSE(fs::exists(bare.veskery() / ".registry"));
}

TEST(RemoveSessionEntries, DropsLinesEndingInTabAndId) {
  testing::TempHome home;
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const std::string kept = "x\tagent10\nagent1\nx\tagent1 \n";
  const Case cases[] = {
      {"line feeds", "x\tagent1\ny\tz\tagent1\nx\tagent10\nagent1\nx\tagent1 \n", kept},
      {"carriage returns too",
       "x\tagent1\r\ny\tz\tagent1\r\nx\tagent10\r\nagent1\r\nx\tagent1 \r\n", kept},
      {"no final line feed", "a\tb\nx\tagent1", "a\tb\n"},
      {"last line kept without final line feed", "x\tagent1\na\tb", "a\tb\n"},
      {"carriage return not before a line feed", "a\rb\n\r\nx\tagent1\r", "a\rb\n\nx\tagent1\r\n"},
      {"empty lines stay", "\n\nx\tagent1\n", "\n\n"},
      {"every line goes", "x\tagent1\n\tagent1\n", ""},
      {"empty file", "", ""},
  };
  const fs::path cache = home.veskery() / ".session-cache";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(cache, c.before);
    stop_one(home, "agent1");  // no perch directory: only the cache changes
    EXPECT_EQ(testing::read_text(cache), c.after);
  }

  // A cache that is not UTF-8 is left as it is; a missing one stays missing.
  write_text(cache, "x\tagent1\n\xFF\n");
  stop_one(home, "agent1");
  EXPECT_EQ(testing::read_text(cache), "x\tagent1\n\xFF\n");
  fs::remove(cache);
  stop_one(home, "agent1");
  EXPECT_FALSE(fs::exists(cache));

  // Stopping a perch that has no directory still edits the cache.
  write_text(cache, "x\tagent1\nx\tagent2\n");
  stop_one(home, "agent1");
  EXPECT_EQ(testing::read_text(cache), "x\tagent2\n");
}

TEST(StopSingle, InvalidIdTouchesNothing) {
  testing::TempHome home;
  populate(home.perch("victim"), std::nullopt);
  std::string cache;
  for (const char* id : {"", ".", "..", "a/b", "a\\b", "c:d", "../victim", "..\\victim"}) {
    cache += std::string("x\t") + id + "\n";
  }
  write_text(home.veskery() / ".session-cache", cache);
  write_text(home.home() / "victim" / "info.json", "{}");
  const Snapshot before = snapshot(home.root());

  for (const char* id : {"", ".", "..", "a/b", "a\\b", "c:d", "../victim", "..\\victim"}) {
    SCOPED_TRACE(id);
    const StopOutcome outcome = stop_one(home, id);
    EXPECT_EQ(outcome.stopped, std::vector<std::string>{id});
    EXPECT_EQ(outcome.mode, StopMode::single);
    EXPECT_EQ(snapshot(home.root()), before);
  }
}

// An id may name a plain file in veskery: it is no perch, and stop leaves it
// where it is (the session cache still loses the id's lines).
TEST(StopSingle, LeavesAPlainFileItsIdNames) {
  testing::TempHome home;
  write_text(home.veskery() / ".registry", "agents");
  write_text(home.veskery() / ".session-cache", "x\t.session-cache\ny\tq\n");
  for (const char* id : {".registry", ".session-cache"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(stop_one(home, id).stopped, std::vector<std::string>{id});
  }
  EXPECT_EQ(testing::read_text(home.veskery() / ".registry"), "agents");
  EXPECT_EQ(testing::read_text(home.veskery() / ".session-cache"), "y\tq\n");
  EXPECT_EQ(snapshot(home.veskery()).size(), 2u) << "no poison or perch appeared";
}

// A linked perch is the perch it leads to (links in the private home are the
// owner's own): both modes tidy it there exactly like any other.
TEST(Stop, LinkedPerchIsTidiedWhereItLeads) {
  testing::TempHome home;
  const fs::path elsewhere = home.root() / "elsewhere";
  const std::string record = perch_record("listener", kNoProcess);
  fs::create_directories(home.veskery());
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "stop --all" : "stop linked");
    populate(elsewhere, record);
    std::error_code ec;
    fs::create_directory_symlink(elsewhere, home.perch("linked"), ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    const StopOutcome outcome = all ? stop_every(home) : stop_one(home, "linked");
    EXPECT_EQ(outcome.stopped, std::vector<std::string>{"linked"});
    EXPECT_EQ(snapshot(elsewhere), tidied(record));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(home.perch("linked"))));
    fs::remove(home.perch("linked"));
  }
}

TEST(Stop, NeverRemovesThroughALink) {
  testing::TempHome home;
  const fs::path outside = home.root() / "outside";
  write_text(outside / "keep.txt", "k");
  write_text(outside / "sub" / "deep.txt", "d");
  fs::create_directories(home.veskery());
  std::error_code ec;
  fs::create_directory_symlink(outside, home.perch("linked"), ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  // A perch without a record is removed whole; its own links go with it.
  populate(home.perch("holder"), std::nullopt);
  fs::create_directory_symlink(outside, home.perch("holder") / "to-outside", ec);
  ASSERT_FALSE(ec) << ec.message();
  const Snapshot outside_before = snapshot(outside);

  stop_one(home, "linked");
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.perch("linked"))));
  // The poison written through the link stays: it is the perch's own signal.
  Snapshot poisoned = outside_before;
  poisoned["poison"] = "";
  EXPECT_EQ(snapshot(outside), poisoned);

  fs::remove(outside / "poison");
  fs::create_directory_symlink(outside, home.perch("linked"), ec);
  ASSERT_FALSE(ec) << ec.message();
  const StopOutcome outcome = stop_every(home);
  EXPECT_EQ(outcome.stopped.size(), 2u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.perch("linked"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.perch("holder"))));
  EXPECT_EQ(snapshot(outside), outside_before);

  // A link to a file in a perch's place is no perch either, but it goes: as
  // the link, leaving the file.
  fs::create_symlink(outside / "keep.txt", home.perch("file-link"), ec);
  ASSERT_FALSE(ec) << ec.message();
  stop_one(home, "file-link");
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.perch("file-link"))));
  EXPECT_EQ(snapshot(outside), outside_before);
}

}  // namespace
}  // namespace kelv
