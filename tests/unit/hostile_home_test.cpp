// Damaged and hostile homes: what crashed sessions, half-finished writes and
// careless or hostile neighbours can leave below the home. Each case runs
// list, send, stop (one perch and all) and the doctor (with and without
// --fix), each on a fresh copy of the damaged home, and checks the exact
// outcome, that nothing throws or crashes, and what changes outside the home:
// a directory beside the home, which the links of some cases point into, is
// compared before and after every command. A linked perch is the perch it
// leads to, so the commands work there as in any perch; nothing else outside
// changes, and nothing is ever removed or written through a link that stands
// in a file's place.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/files.h"
#include "platform/tree.h"
#include "store/sqlite_db.h"
#include "support/perches.h"
#include "support/scoped_env.h"
#include "support/sqlite_files.h"
#include "support/temp_home.h"
#include "vesk/doctor.h"
#include "vesk/list.h"
#include "vesk/send.h"
#include "vesk/stop.h"

namespace kelv::testing {
namespace {
namespace fs = std::filesystem;

constexpr bool kWindows = std::is_same_v<fs::path::value_type, wchar_t>;
constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

enum class Command { list, send, stop_one, stop_all, doctor, doctor_fix };

const char* command_name(Command c) {
  switch (c) {
    case Command::list: return "list";
    case Command::send: return "send";
    case Command::stop_one: return "stop one";
    case Command::stop_all: return "stop --all";
    case Command::doctor: return "doctor";
    case Command::doctor_fix: return "doctor --fix";
  }
  return "";
}

constexpr Command kCommands[] = {Command::list,     Command::send,   Command::stop_one,
                                 Command::stop_all, Command::doctor, Command::doctor_fix};

// ---- the homes ------------------------------------------------------------

fs::path outside(const TempHome& home) { return home.root() / "outside"; }

// The full layout, so that the doctor's layout step passes, and beside the
// home a directory the commands must never change.
void base_home(const TempHome& home) {
  for (const char* dir : {"veskery", "psyches/tracked", "pulses", "status", "logs_latest"}) {
    fs::create_directories(home.home() / dir);
  }
  write_text(outside(home) / "keep.txt", "k");
  write_text(outside(home) / "sub" / "deep.txt", "d");
}

// The perch p in good order: offline, listed offline and queued to.
void ordinary_perch(const TempHome& home) {
  ASSERT_TRUE(make_perch_dir(home.perch("p"), perch_record("listener", 0u), false));
}

// perch p with a ready marker and this in place of its info.json.
std::function<std::string(const TempHome&)> unreadable_record(
    std::function<void(const fs::path&)> make) {
  return [make](const TempHome& home) {
    EXPECT_TRUE(make_perch_dir(home.perch("p"), std::nullopt, true));
    make(home.perch("p") / "info.json");
    return std::string();
  };
}

// A symbolic link, or the reason why this system cannot make one.
std::string link(const fs::path& target, const fs::path& at, bool directory) {
  std::error_code ec;
  if (directory) {
    fs::create_directory_symlink(target, at, ec);
  } else {
    fs::create_symlink(target, at, ec);
  }
  return ec ? "no symbolic links here: " + ec.message() : std::string();
}

// A name that is not valid Unicode: a byte that is not UTF-8 on POSIX.
fs::path non_unicode(const std::string& stem, const std::string& tail = "") {
  std::string name = stem;
  name += '\xFF';
  name += tail;
  return fs::path(name);
}

using Snapshot = std::map<std::string, std::string>;

// What lies beside the home, with long contents shortened for the messages
// and a spool (which list and the doctor make in a linked perch) by its name.
Snapshot outside_state(const TempHome& home) {
  auto state = snapshot(outside(home));
  for (auto& [name, content] : state) {
    if (name.find("spool.db") != std::string::npos) {
      content = "<spool>";
    } else if (content.size() > 40) {
      content = "<" + std::to_string(content.size()) + " bytes>";
    }
  }
  return state;
}

// The reason a single-name removal gives for a directory of that name.
std::string is_a_directory() { return std::make_error_code(std::errc::is_a_directory).message(); }

// ---- expected outcomes ----------------------------------------------------

const std::string kOfflineP =
    R"({"id":"p","pending":0,"state":"listener","online":false,"is_live":false})";
const std::string kListP = R"({"online":[],"offline":[)" + kOfflineP + "]}";
const std::string kListUnknownP =
    R"({"online":[{"id":"p","pending":0,"state":"unknown","online":true,"is_live":false}],"offline":[]})";
const std::string kQueuedP = R"({"target":"p","status":"queued","queued":true})";
const std::string kSentP = R"({"target":"p","status":"sent","queued":false})";
const std::string kStopP = R"({"stopped":["p"],"mode":"single"})";
const std::string kStopAllP = R"({"stopped":["p"],"mode":"all"})";
const std::string kNotStored = "error: message could not be delivered or stored: ";

const std::string kNoStale = "pass stale perches: 0 active, 0 stale";
const std::string kStaleP = "warn perch:p: stale (pid + parent_pid dead)";
const std::string kStaleFixedP = "warn perch:p: stale -- removed ready file";
const std::string kNoRegistry = "pass registry: no registry database (normal if never used TCP)";
const std::string kPidFiles = "pass pid files: 0 wrapper pid files, all alive";
const std::string kSpools = "pass spool capacity: all spools within limits";
const std::vector<std::string> kHealthy = {kNoStale, kNoRegistry, kPidFiles, kSpools};

struct HostileCase {
  const char* name;
  // Damages a home with the base layout; returns why this platform cannot
  // build the case, or nothing.
  std::function<std::string(const TempHome&)> damage;
  std::string list;  // list with no filter
  std::string send;  // "hi" from "me" to send_to, or "error: " and the message
  std::string stop_one;
  std::string stop_all;                 // stopped ids sorted: the listing order is the system's
  std::vector<std::string> doctor;      // the findings after layout and environment,
  std::vector<std::string> doctor_fix;  // as "status name: detail"
  std::string send_to = "p";
  std::string stop_id = "p";
  // What a command changes outside the home, through a linked perch or
  // inbox: applied to the state before to give the state expected after.
  std::function<void(Command, Snapshot&)> outside_changes = {};
  // Further checks of the home after a command.
  std::function<void(const TempHome&, Command)> check = {};
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

std::string render(const Result<std::string>& json) {
  return json ? *json : "cannot render: " + json.error().message;
}

// Runs one command on the home and returns its outcome in the form the table
// uses.
std::string run(const Home& home, Command command, const HostileCase& c) {
  auto findings = [](const DoctorOutcome& o) {
    std::vector<std::string> lines;
    EXPECT_EQ(o.pass_count + o.warn_count + o.fail_count, o.checks.size());
    EXPECT_GE(o.checks.size(), 2u);
    for (std::size_t i = 0; i < o.checks.size(); ++i) {
      const DoctorCheck& check = o.checks[i];
      if (i < 2) {
        EXPECT_EQ(check.status, "pass") << check.name << ": " << check.detail;
        continue;
      }
      lines.push_back(check.status + " " + check.name + ": " + check.detail);
    }
    return joined(lines);
  };
  switch (command) {
    case Command::list: return render(to_json(list_result(home, false, false, false)));
    case Command::send: {
      const auto sent = send_result(home, c.send_to, "me", "hi");
      return sent ? render(to_json(*sent)) : "error: " + sent.error().message;
    }
    case Command::stop_one: return render(to_json(stop_result(home, c.stop_id, false).value()));
    case Command::stop_all: {
      StopOutcome outcome = stop_result(home, std::nullopt, true).value();
      std::sort(outcome.stopped.begin(), outcome.stopped.end());
      return render(to_json(outcome));
    }
    case Command::doctor: return findings(doctor_result(home, false));
    case Command::doctor_fix: return findings(doctor_result(home, true));
  }
  return "";
}

std::string expected(Command command, const HostileCase& c) {
  switch (command) {
    case Command::list: return c.list;
    case Command::send: return c.send;
    case Command::stop_one: return c.stop_one;
    case Command::stop_all: return c.stop_all;
    case Command::doctor: return joined(c.doctor);
    case Command::doctor_fix: return joined(c.doctor_fix);
  }
  return "";
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// A perch p whose ready, poison and .has-messages are links to files
// outside, a session cache and a wrapper pid file that are links to files
// outside: stop, send and the doctor write or remove those names, and must
// not write or remove through them.
std::string marker_links(const TempHome& home) {
  ordinary_perch(home);
  write_text(outside(home) / "r.txt", "precious r");
  write_text(outside(home) / "a.txt", "precious a");
  write_text(outside(home) / "b.txt", "precious b");
  write_text(outside(home) / "cache.txt", "x\tp\ny\tq\n");
  write_text(outside(home) / "pid.txt", "0\n");
  for (const auto& [target, at] :
       {std::pair{"r.txt", home.perch("p") / "ready"},
        std::pair{"a.txt", home.perch("p") / "poison"},
        std::pair{"b.txt", home.perch("p") / ".has-messages"},
        std::pair{"cache.txt", home.veskery() / ".session-cache"},
        std::pair{"pid.txt", home.home() / "status" / ".psyche-wrapper-l.pid"}}) {
    if (auto why = link(outside(home) / target, at, false); !why.empty()) return why;
  }
  return {};
}

std::vector<HostileCase> hostile_cases() {
  return {
      {.name = "a file named veskery",
       .damage =
           [](const TempHome& home) {
             fs::remove(home.veskery());
             write_text(home.veskery(), "not a directory");
             return std::string();
           },
       .list = R"({"online":[],"offline":[]})",
       .send = R"({"target":"p","status":"no_perch","queued":false})",
       .stop_one = kStopP,
       .stop_all = R"({"stopped":[],"mode":"all"})",
       .doctor = {"warn stale perches: could not read veskery directory", kNoRegistry, kPidFiles},
       .doctor_fix = {"warn stale perches: could not read veskery directory", kNoRegistry,
                      kPidFiles},
       .check = [](const TempHome& home,
                   Command) { EXPECT_EQ(read_text(home.veskery()), "not a directory"); }},
      {.name = "a file named status",
       .damage =
           [](const TempHome& home) {
             ordinary_perch(home);
             fs::remove(home.home() / "status");
             write_text(home.home() / "status", "not a directory");
             return std::string();
           },
       .list = kListP,
       .send = kQueuedP,
       .stop_one = kStopP,
       .stop_all = kStopAllP,
       .doctor = {kNoStale, kNoRegistry, kSpools},
       .doctor_fix = {kNoStale, kNoRegistry, kSpools},
       .check = [](const TempHome& home,
                   Command) { EXPECT_EQ(read_text(home.home() / "status"), "not a directory"); }},
      {.name = "info.json that is a directory",
       .damage = unreadable_record([](const fs::path& p) { write_text(p / "inside", "i"); }),
       .list = kListUnknownP,
       .send = kSentP,
       .stop_one = kStopP,
       .stop_all = kStopAllP,
       .doctor = {kStaleP, kNoRegistry, kPidFiles, kSpools},
       .doctor_fix = {kStaleFixedP, kNoRegistry, kPidFiles, kSpools}},
      {.name = "info.json that is empty",
       .damage = unreadable_record([](const fs::path& p) { write_text(p, ""); }),
       .list = kListUnknownP,
       .send = kSentP,
       .stop_one = kStopP,
       .stop_all = kStopAllP,
       .doctor = {kStaleP, kNoRegistry, kPidFiles, kSpools},
       .doctor_fix = {kStaleFixedP, kNoRegistry, kPidFiles, kSpools}},
      {.name = "info.json that is not UTF-8",
       .damage = unreadable_record([](const fs::path& p) {
         std::string text = perch_record("listener", 0u);
         text.insert(text.find("\"v\"") + 2, "\xC0\xAF");
         write_text(p, text);
       }),
       .list = kListUnknownP,
       .send = kSentP,
       .stop_one = kStopP,
       .stop_all = kStopAllP,
       .doctor = {kStaleP, kNoRegistry, kPidFiles, kSpools},
       .doctor_fix = {kStaleFixedP, kNoRegistry, kPidFiles, kSpools}},
      {.name = "info.json half-written",
       .damage = unreadable_record([](const fs::path& p) {
         const std::string text = perch_record("listener", 0u);
         write_text(p, text.substr(0, text.size() / 2));
       }),
       .list = kListUnknownP,
       .send = kSentP,
       .stop_one = kStopP,
       .stop_all = kStopAllP,
       .doctor = {kStaleP, kNoRegistry, kPidFiles, kSpools},
       .doctor_fix = {kStaleFixedP, kNoRegistry, kPidFiles, kSpools}},
      {.name = "info.json of 32 MB",
       .damage =
           [](const TempHome& home) {
             const std::string huge_padding(32 << 20, 'x');
             std::string text = perch_record("listener", 0u);
             text.insert(1, "\"padding\":[\"" + huge_padding + "\",{}],");
             EXPECT_TRUE(make_perch_dir(home.perch("p"), text, false));
             return std::string();
           },
       .list = kListP,
       .send = kQueuedP,
       .stop_one = kStopP,
       .stop_all = kStopAllP,
       .doctor = kHealthy,
       .doctor_fix = kHealthy,
       .check =
           [](const TempHome& home, Command) {
             std::error_code ec;
             EXPECT_GT(fs::file_size(home.perch("p") / "info.json", ec), 32u << 20);
           }},
      {.name = "marker names that are directories",
       .damage =
           [](const TempHome& home) {
             // A pid in text form: the marker alone says the perch is up.
             EXPECT_TRUE(make_perch_dir(home.perch("p"), perch_record("listener", "\"x\""), false));
             write_text(home.perch("p") / "ready" / "inside", "i");
             for (const char* name : {"poison", ".idle-ready", ".has-messages", "inbox/d.msg"}) {
               fs::create_directories(home.perch("p") / name);
             }
             return std::string();
           },
       .list =
           R"({"online":[{"id":"p","pending":0,"state":"listener","online":true,"is_live":false}],"offline":[]})",
       .send = kSentP,
       .stop_one = kStopP,
       .stop_all = kStopAllP,
       .doctor = {kStaleP, kNoRegistry, kPidFiles, kSpools},
       .doctor_fix = {"warn perch:p: stale -- ready file not removed: " + is_a_directory(),
                      kNoRegistry, kPidFiles, kSpools},
       .check =
           [](const TempHome& home, Command) {
             // Only files of those names are removed: a directory stays, empty
             // or not, and the doctor says its repair did not happen.
             EXPECT_EQ(read_text(home.perch("p") / "ready" / "inside"), "i");
             for (const char* name : {"poison", ".idle-ready", ".has-messages", "inbox/d.msg"}) {
               EXPECT_TRUE(fs::is_directory(home.perch("p") / name)) << name;
             }
           }},
      {.name = "spool.db that is a directory",
       .damage =
           [](const TempHome& home) {
             ordinary_perch(home);
             write_text(home.perch("p") / "spool.db" / "inside", "i");
             return std::string();
           },
       .list = kListP,
       .send = kNotStored + "unable to open database file",
       .stop_one = kStopP,
       .stop_all = kStopAllP,
       .doctor = kHealthy,
       .doctor_fix = kHealthy,
       .check =
           [](const TempHome& home, Command) {
             EXPECT_EQ(read_text(home.perch("p") / "spool.db" / "inside"), "i");
           }},
      {.name = "spool.db that is not a database",
       .damage =
           [](const TempHome& home) {
             ordinary_perch(home);
             write_text(home.perch("p") / "spool.db", std::string(4096, 'n'));
             return std::string();
           },
       .list = kListP,
       .send = kNotStored + "file is not a database",
       .stop_one = kStopP,
       .stop_all = kStopAllP,
       .doctor = kHealthy,
       .doctor_fix = kHealthy,
       .check =
           [](const TempHome& home, Command) {
             EXPECT_EQ(read_text(home.perch("p") / "spool.db"), std::string(4096, 'n'));
           }},
      {.name = "spool.db whose messages table has other columns",
       .damage =
           [](const TempHome& home) {
             ordinary_perch(home);
             const fs::path spool = home.perch("p") / "spool.db";
             EXPECT_TRUE(Database::open(spool).has_value());
             exec_sql(spool,
                      "CREATE TABLE messages (id INTEGER PRIMARY KEY, sender TEXT, text TEXT);"
                      "INSERT INTO messages (sender, text) VALUES ('x', 'old');");
             return std::string();
           },
       .list = kListP,
       .send = kNotStored + "table messages has no column named from_id",
       .stop_one = kStopP,
       .stop_all = kStopAllP,
       .doctor = kHealthy,
       .doctor_fix = kHealthy,
       .check =
           [](const TempHome& home, Command) {
             EXPECT_EQ(query_text(home.perch("p") / "spool.db", "SELECT text FROM messages"),
                       "old");
           }},
      {.name = "spool.db whose messages table has a further required column",
       .damage =
           [](const TempHome& home) {
             ordinary_perch(home);
             const fs::path spool = home.perch("p") / "spool.db";
             EXPECT_TRUE(Database::open(spool).has_value());
             exec_sql(
                 spool,
                 "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT "
                 "NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT "
                 "NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT "
                 "NULL DEFAULT 0, priority INTEGER NOT NULL);"
                 "INSERT INTO messages (from_id, body, created_at, priority) "
                 "VALUES ('x', 'old', 1, 1);");
             return std::string();
           },
       .list =
           R"({"online":[],"offline":[{"id":"p","pending":1,"state":"listener","online":false,"is_live":false}]})",
       .send = kNotStored + "NOT NULL constraint failed: messages.priority",
       .stop_one = kStopP,
       .stop_all = kStopAllP,
       .doctor = kHealthy,
       .doctor_fix = kHealthy,
       .check =
           [](const TempHome& home, Command) {
             EXPECT_EQ(query_int(home.perch("p") / "spool.db", "SELECT COUNT(*) FROM messages"), 1);
           }},
      {.name = ".registry that is a directory",
       .damage =
           [](const TempHome& home) {
             ordinary_perch(home);
             fs::create_directories(home.veskery() / ".registry");
             return std::string();
           },
       .list =  // A directory in veskery is a perch to stop --all, which removes it
       // whole since it holds no record.
       kListP,
       .send = kQueuedP,
       .stop_one = kStopP,
       .stop_all = R"({"stopped":[".registry","p"],"mode":"all"})",
       .doctor = {kNoStale, "fail registry: cannot open registry: unable to open database file",
                  kPidFiles, kSpools},
       .doctor_fix = {kNoStale, "fail registry: cannot open registry: unable to open database file",
                      kPidFiles, kSpools}},
      {.name = ".session-cache that is a directory",
       .damage =
           [](const TempHome& home) {
             ordinary_perch(home);
             fs::create_directories(home.veskery() / ".session-cache");
             return std::string();
           },
       .list =  // stop --all removes the file .session-cache only; the tidy pass then
       // takes the directory for a perch without a record and removes it.
       kListP,
       .send = kQueuedP,
       .stop_one = kStopP,
       .stop_all = R"({"stopped":[".session-cache","p"],"mode":"all"})",
       .doctor = kHealthy,
       .doctor_fix = kHealthy,
       .check =
           [](const TempHome& home, Command command) {
             EXPECT_EQ(exists_no_follow(home.veskery() / ".session-cache"),
                       command != Command::stop_all);
           }},
      {.name = ".registry that is not a database",
       .damage =
           [](const TempHome& home) {
             ordinary_perch(home);
             write_text(home.veskery() / ".registry", std::string(4096, 'n'));
             return std::string();
           },
       .list = kListP,
       .send = kQueuedP,
       .stop_one = kStopP,
       .stop_all = kStopAllP,
       .doctor = {kNoStale, "pass registry: empty registry (no agents table)", kPidFiles, kSpools},
       .doctor_fix = {kNoStale, "pass registry: empty registry (no agents table)", kPidFiles,
                      kSpools},
       .check =
           [](const TempHome& home, Command) {
             EXPECT_EQ(read_text(home.veskery() / ".registry"), std::string(4096, 'n'));
           }},
      {.name = "symbolic link loops in veskery",
       .damage =
           [](const TempHome& home) {
             ordinary_perch(home);
             if (auto why = link(home.perch("loop"), home.perch("loop"), true); !why.empty()) {
               return why;
             }
             if (auto why = link(home.perch("b"), home.perch("a"), true); !why.empty()) return why;
             return link(home.perch("a"), home.perch("b"), true);
           },
       .list = kListP,
       .send = kQueuedP,
       .stop_one = R"({"stopped":["loop"],"mode":"single"})",
       .stop_all = kStopAllP,
       .doctor = kHealthy,
       .doctor_fix = kHealthy,
       .stop_id = "loop",
       .check =
           [](const TempHome& home, Command command) {
             EXPECT_EQ(exists_no_follow(home.perch("loop")), command != Command::stop_one);
             EXPECT_TRUE(exists_no_follow(home.perch("a")) && exists_no_follow(home.perch("b")));
           }},
      {.name = "symbolic link in veskery to a directory outside the home",
       .damage =
           [](const TempHome& home) {
             ordinary_perch(home);
             for (const char* name : {"ready", ".has-messages", ".idle-ready"}) {
               write_text(outside(home) / name, "");
             }
             write_text(outside(home) / "inbox" / "x.msg", "m");
             return link(outside(home), home.perch("out"), true);
           },
       // Links are followed: a directory with a ready marker and no record is
       // a perch that is up, and a stale one to the doctor.
       .list =
           R"({"online":[{"id":"out","pending":0,"state":"unknown","online":true,"is_live":false}],"offline":[)" +
           kOfflineP + "]}",
       .send = kQueuedP,
       .stop_one = R"({"stopped":["out"],"mode":"single"})",
       .stop_all = R"({"stopped":["out","p"],"mode":"all"})",
       .doctor = {"warn perch:out: stale (pid + parent_pid dead)", kNoRegistry, kPidFiles, kSpools},
       .doctor_fix = {"warn perch:out: stale -- removed ready file", kNoRegistry, kPidFiles,
                      kSpools},
       .stop_id = "out",
       .outside_changes =
           [](Command command, Snapshot& outside) {
             // list reports it and the doctor measures it: each makes its spool.
             if (command == Command::list || command == Command::doctor ||
                 command == Command::doctor_fix) {
               outside["spool.db"] = "<spool>";
             }
             if (command == Command::doctor_fix) outside.erase("ready");
             // stop writes poison into the perch, then removes the link alone.
             if (command == Command::stop_one) outside["poison"] = "";
           },
       .check =
           [](const TempHome& home, Command command) {
             // Without a record it is removed whole by stop: that is the link.
             const bool stopped = command == Command::stop_one || command == Command::stop_all;
             EXPECT_EQ(exists_no_follow(home.perch("out")), !stopped);
           }},
      {.name = "symbolic link in veskery to a perch outside the home",
       .damage =
           [](const TempHome& home) {
             ordinary_perch(home);
             EXPECT_TRUE(make_perch_dir(outside(home), perch_record("listener", 0u), true));
             for (const char* name : {".has-messages", ".idle-ready"}) {
               write_text(outside(home) / name, "");
             }
             write_text(outside(home) / "inbox" / "x.msg", "m");
             return link(outside(home), home.perch("ext"), true);
           },
       .list =
           R"({"online":[],"offline":[{"id":"ext","pending":0,"state":"listener","online":false,"is_live":false},)" +
           kOfflineP + "]}",
       .send = kQueuedP,
       .stop_one = R"({"stopped":["ext"],"mode":"single"})",
       .stop_all = R"({"stopped":["ext","p"],"mode":"all"})",
       .doctor = {"warn perch:ext: stale (pid + parent_pid dead)", kNoRegistry, kPidFiles, kSpools},
       .doctor_fix = {"warn perch:ext: stale -- removed ready file", kNoRegistry, kPidFiles,
                      kSpools},
       .stop_id = "ext",
       .outside_changes =
           [](Command command, Snapshot& outside) {
             if (command == Command::list || command == Command::doctor ||
                 command == Command::doctor_fix) {
               outside["spool.db"] = "<spool>";
             }
             if (command == Command::doctor_fix) outside.erase("ready");
             // Tidied like any perch: the markers and the inbox messages go, the
             // record and the rest stay.
             if (command == Command::stop_one || command == Command::stop_all) {
               for (const char* name : {"ready", ".has-messages", ".idle-ready", "inbox/x.msg"}) {
                 outside.erase(name);
               }
             }
           },
       .check = [](const TempHome& home,
                   Command) { EXPECT_TRUE(exists_no_follow(home.perch("ext"))); }},
      {.name = "inbox that is a link to a directory outside the home",
       .damage =
           [](const TempHome& home) {
             ordinary_perch(home);
             write_text(outside(home) / "x.msg", "m");
             write_text(outside(home) / "dir.msg" / "inner.msg", "i");
             return link(outside(home), home.perch("p") / "inbox", true);
           },
       .list = kListP,
       .send = kQueuedP,
       .stop_one = kStopP,
       .stop_all = kStopAllP,
       .doctor = kHealthy,
       .doctor_fix = kHealthy,
       .outside_changes =
           [](Command command, Snapshot& outside) {
             // Its messages go one by one; a directory named like one stays, with
             // everything in it.
             if (command == Command::stop_one || command == Command::stop_all)
               outside.erase("x.msg");
           }},
      {.name = "marker files, the session cache and a pid file as links to files outside the home",
       .damage = marker_links,
       .list = kListP,
       .send = kQueuedP,
       .stop_one = kStopP,
       .stop_all = kStopAllP,
       .doctor = {kStaleP, kNoRegistry, "warn pid:.psyche-wrapper-l.pid: dead pid 0", kSpools},
       .doctor_fix = {kStaleFixedP, kNoRegistry,
                      "warn pid:.psyche-wrapper-l.pid: dead pid 0 -- removed", kSpools},
       .check =
           [](const TempHome& home, Command command) {
             if (command == Command::stop_one) {
               // The perch's lines are gone from the cache, which is now a file
               // of its own.
               EXPECT_EQ(read_text(home.veskery() / ".session-cache"), "y\tq\n");
             }
             // The links that were removed went as links.
             const bool tidied = command == Command::stop_one || command == Command::stop_all;
             EXPECT_EQ(exists_no_follow(home.perch("p") / "ready"),
                       !tidied && command != Command::doctor_fix);
             EXPECT_EQ(exists_no_follow(home.home() / "status" / ".psyche-wrapper-l.pid"),
                       command != Command::doctor_fix);
           }},
      {.name = "names that are not valid UTF-8",
       .damage =
           [](const TempHome& home) {
             if (kWindows) return std::string("Windows names are UTF-16; this case is for POSIX");
             ordinary_perch(home);
             const fs::path bad = home.veskery() / non_unicode("bad");
             std::error_code ec;
             if (!fs::create_directories(bad, ec) || ec)
               return "cannot create such a name: " + ec.message();
             EXPECT_TRUE(make_perch_dir(bad, perch_record("listener", 0u), true));
             write_text(bad / "inbox" / non_unicode("m", ".msg"), "m");
             write_text(home.home() / "status" / non_unicode(".psyche-wrapper-", ".pid"), "0\n");
             return std::string();
           },
       .list = std::string(R"({"online":[],"offline":[{"id":"bad)") + kReplacement +
               R"(","pending":0,"state":"listener","online":false,"is_live":false},)" + kOfflineP +
               "]}",
       .send = std::string(R"({"target":"bad)") + kReplacement +
               R"(","status":"queued","queued":true})",
       .stop_one = std::string(R"({"stopped":["bad)") + kReplacement + R"("],"mode":"single"})",
       .stop_all = std::string(R"({"stopped":["bad)") + kReplacement + R"(","p"],"mode":"all"})",
       .doctor = {std::string("warn perch:bad") + kReplacement + ": stale (pid + parent_pid dead)",
                  kNoRegistry,
                  std::string("warn pid:.psyche-wrapper-") + kReplacement + ".pid: dead pid 0",
                  kSpools},
       .doctor_fix = {std::string("warn perch:bad") + kReplacement +
                          ": stale -- removed ready file",
                      kNoRegistry,
                      std::string("warn pid:.psyche-wrapper-") + kReplacement +
                          ".pid: dead pid 0 -- removed",
                      kSpools},
       .send_to = std::string("bad\xFF"),
       .stop_id = std::string("bad\xFF"),
       .check =
           [](const TempHome& home, Command command) {
             const fs::path bad = home.veskery() / non_unicode("bad");
             const bool tidied = command == Command::stop_one || command == Command::stop_all;
             EXPECT_EQ(exists_no_follow(bad / "ready"), !tidied && command != Command::doctor_fix);
             EXPECT_EQ(exists_no_follow(bad / "inbox" / non_unicode("m", ".msg")), !tidied);
             EXPECT_EQ(
                 exists_no_follow(home.home() / "status" / non_unicode(".psyche-wrapper-", ".pid")),
                 command != Command::doctor_fix);
             // No perch or spool appears under the replaced name.
             EXPECT_FALSE(exists_no_follow(home.perch(std::string("bad") + kReplacement)));
             EXPECT_EQ(exists_no_follow(bad / "spool.db"), command == Command::send);
           }},
  };
}

// A failing case shows its name, not its bytes.
void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileHomes : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileHomes, EveryCommandKeepsToItsOutcomeAndToTheHome) {
  const HostileCase& c = GetParam();
  ScopedEnv vesk("VESK", "me");
  ScopedEnv live("LIVE", "1");
  for (const Command command : kCommands) {
    SCOPED_TRACE(command_name(command));
    TempHome home;
    base_home(home);
    const std::string unbuildable = c.damage(home);
    if (!unbuildable.empty()) GTEST_SKIP() << "not on this system: " << unbuildable;
    if (HasFatalFailure()) return;
    const auto outside_before = outside_state(home);

    std::string outcome;
    try {
      outcome = run(home.as_home(), command, c);
    } catch (const std::exception& e) {
      outcome = std::string("threw: ") + e.what();
    }
    EXPECT_EQ(outcome, expected(command, c));

    auto outside_expected = outside_before;
    if (c.outside_changes) c.outside_changes(command, outside_expected);
    EXPECT_EQ(outside_state(home), outside_expected) << "outside the home, through a link";
    if (c.check) c.check(home, command);
  }
}

// Each case is a test of its own, named after it.
std::string case_name(const ::testing::TestParamInfo<HostileCase>& info) {
  std::string name;
  for (const char ch : std::string_view(info.param.name)) {
    const bool word =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (word) {
      name.push_back(ch);
    } else if (!name.empty() && name.back() != '_') {
      name.push_back('_');
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileHomes, ::testing::ValuesIn(hostile_cases()), case_name);

// Perches come and go while list, stop --all and the doctor walk veskery:
// entries that vanish between the listing and a look at them are skipped,
// and the perches that stay are never missed.
TEST(HostileHome, PerchesRemovedWhileCommandsWalkTheHome) {
  constexpr int kChurned = 8;  // perches made and removed again in each round
  constexpr int kWalks = 4;    // of each command
  TempHome home;
  ScopedEnv vesk("VESK", "me");
  ScopedEnv live("LIVE", "1");
  base_home(home);
  ASSERT_TRUE(make_perch_dir(home.perch("steady"), perch_record("listener", "\"x\""), true));

  std::atomic<bool> done{false};
  std::atomic<int> churned{0};
  std::thread churn([&] {
    const std::string record = perch_record("listener", "\"x\"");
    while (!done) {
      for (int i = 0; i < kChurned; ++i) {
        const fs::path dir = home.perch("churn-" + std::to_string(i));
        std::error_code ec;
        fs::create_directories(dir / "inbox", ec);
        (void)write_file(dir / "info.json", record);
        (void)write_file(dir / "ready", "");
        (void)write_file(dir / "inbox" / "m.msg", "");
      }
      // The library's removal: mingw's remove_all can spin for ever under
      // Wine on a directory that another thread is looking into.
      for (int i = 0; i < kChurned; ++i)
        (void)remove_tree(home.perch("churn-" + std::to_string(i)));
      ++churned;
    }
  });

  int walks = 0;
  try {
    for (; walks < kWalks; ++walks) {
      const ListOutcome listed = list_result(home.as_home(), false, false, false);
      const bool steady_listed = std::any_of(listed.online.begin(), listed.online.end(),
                                             [](const PerchInfo& p) { return p.id == "steady"; });
      EXPECT_TRUE(steady_listed) << "a perch that stayed was missed";
      for (const auto& p : listed.online) {
        EXPECT_TRUE(p.id == "steady" || p.id.starts_with("churn-")) << p.id;
      }

      const DoctorOutcome doctor = doctor_result(home.as_home(), false);
      EXPECT_EQ(doctor.pass_count + doctor.warn_count + doctor.fail_count, doctor.checks.size());

      // The steady perch's ready marker is removed by the tidy; put it back.
      const StopOutcome stopped = stop_result(home.as_home(), std::nullopt, true).value();
      EXPECT_NE(std::find(stopped.stopped.begin(), stopped.stopped.end(), "steady"),
                stopped.stopped.end());
      write_text(home.perch("steady") / "ready", "");
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "threw: " << e.what();
  }
  done = true;
  churn.join();
  EXPECT_GT(churned.load(), 0);
  EXPECT_EQ(outside_state(home).size(), 3u);
  std::cout << walks << " walks of each command while " << churned.load() << " rounds of "
            << kChurned << " perches came and went\n";
}

}  // namespace
}  // namespace kelv::testing
