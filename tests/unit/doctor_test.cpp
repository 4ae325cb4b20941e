/*
 * Runs the doctor through `doctor_result` against throwaway home directories and compares its
 * findings with exact expected text. The helpers reduce a run to `Finding` values and filter them
 * by `Step`, but a filtered call still executes the whole doctor, so side effects of the other
 * steps, such as created directories or repairs under `fix`, reach the home as well. Tests first
 * lay out files, databases, environment variables or listeners, then run the doctor, then look at
 * the findings and at what is left on disk. Tests that run it twice on one home depend on that
 * order, because the second run sees what the first one changed.
 */
#include "vesk/doctor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/process.h"
#include "platform/text.h"
#include "store/registry.h"
#include "store/spool.h"
#include "store/sqlite_db.h"
#include "support/blocked_removal.h"
#include "support/child_process.h"
#include "support/full_backlog_listener.h"
#include "support/loopback_listener.h"
#include "support/result_assertions.h"
#include "support/scoped_env.h"
#include "support/sqlite_files.h"
#include "support/temp_home.h"

namespace kelv {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::write_text;

// A finding in comparable form.
struct Finding {
  std::string name;
  std::string status;
  std::string detail;

  // Memberwise comparison in declaration order, so sorting goes by name first, then status, then
  // detail. Reordering the fields would change the order that the sorted expectations below are
  // written in.
  friend bool operator==(const Finding&, const Finding&) = default;
  friend auto operator<=>(const Finding&, const Finding&) = default;
  // GoogleTest picks this operator up to print both sides of a failed comparison; without it a
  // mismatch would show up as raw bytes.
  friend std::ostream& operator<<(std::ostream& out, const Finding& f) {
    return out << "{" << f.name << " | " << f.status << " | " << f.detail << "}";
  }
};

// The doctor's six steps, told apart by the names of their findings.
enum class Step { layout, env_vars, stale_perches, registry, pid_files, spool_capacity };

// Steps that report single problems use a prefixed name per item and a fixed name for their
// summary, hence the paired tests. For instance "pid:.psyche-wrapper-a.pid" and "pid files" both
// map to `pid_files`. Anything unrecognised falls through to `spool_capacity`, so a new kind of
// finding must get its own line here or it will turn up in the spool tests.
Step step_of(std::string_view name) {
  if (name == "kelv layout") return Step::layout;
  if (name == "env vars") return Step::env_vars;
  if (name.starts_with("perch:") || name == "stale perches") return Step::stale_perches;
  if (name == "registry") return Step::registry;
  if (name.starts_with("pid:") || name == "pid files") return Step::pid_files;
  return Step::spool_capacity;  // spool:<id>, spool capacity
}

// Runs the whole doctor on the home and keeps one step's findings, in the
// order the step yielded them.
std::vector<Finding> findings(const TempHome& home, Step step, bool fix = false) {
  std::vector<Finding> out;
  // The step filter applies to the results and not to the run: with `fix` set, asking for the pid
  // files also repairs perches and registry rows in the same home.
  for (const DoctorCheck& check : doctor_result(home.as_home(), fix).checks) {
    if (step_of(check.name) == step) out.push_back({check.name, check.status, check.detail});
  }
  return out;
}

// The single finding of a step that always yields one.
Finding finding(const TempHome& home, Step step, bool fix = false) {
  const std::vector<Finding> found = findings(home, step, fix);
  // A non-fatal check, because the fatal ASSERT macros need a function returning void. The empty
  // `Finding` returned for an empty list then fails the caller's comparison too, instead of
  // reading past the end of the vector.
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? Finding{} : found.front();
}

// Sorted: steps that walk a directory follow the listing's order.
std::vector<Finding> sorted(std::vector<Finding> out) {
  std::sort(out.begin(), out.end());
  return out;
}

// The test process itself is the one pid sure to be running while the doctor looks.
std::string live_pid() { return std::to_string(current_process_id()); }

// An info.json with the given JSON values for pid and parent_pid (none when
// empty).
std::string record(const std::string& pid, const std::string& parent_pid = "") {
  // Both pids are spliced in as raw JSON, so the caller decides their type: passing 12 gives a
  // number, passing 12 with its own quotes gives a string. That is how the text-pid perch below is
  // built.
  std::string text = R"({"vesk_id":"v","started":"2024-05-01T10:00:00Z","mode":"listen","pid":)" +
                     pid + R"(,"session_id":"s","state":"listener")";
  // An empty argument leaves the key out altogether, which differs from passing "0", where the key
  // is present with a dead pid.
  if (!parent_pid.empty()) text += R"(,"parent_pid":)" + parent_pid;
  return text + "}";
}

void touch(const fs::path& file) { write_text(file, ""); }

// Success is judged by the error code, since `create_directories` also returns false when the
// directory already exists. A failed ASSERT leaves just this helper; the calling test runs on and
// fails at its own checks.
void make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  ASSERT_FALSE(ec) << ec.message();
}

struct Agent {
  std::string id;
  std::string address;
  std::int64_t pid;
};

// Registers rows the way the agents do, through the store's own schema.
void register_agents(const fs::path& veskery, const std::vector<Agent>& agents) {
  // An empty agent list is meaningful: the registry is still opened, which leaves an agents table
  // without rows, as the "no rows" case below needs.
  make_dirs(veskery);
  auto db = open_registry(veskery);
  ASSERT_OK(db);
  for (const auto& a : agents) {
    auto stmt =
        db->prepare("INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 't')");
    ASSERT_OK(stmt);
    // SQLite parameters count from 1, matching ?1 to ?3 in the statement. The fourth column gets a
    // fixed text, as no expectation here depends on it.
    ASSERT_TRUE(stmt->bind(1, a.id) && stmt->bind(2, a.address) && stmt->bind(3, a.pid));
    ASSERT_TRUE(stmt->step());
  }
}

// Reads the table with its own query instead of asking the doctor, so pruning is confirmed
// independently of the findings. The query has no ORDER BY, hence the sort.
std::vector<std::string> agent_ids(const fs::path& veskery) {
  auto ids = testing::query_texts(join(veskery, ".registry"), "SELECT id FROM agents");
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Ends the environment warnings. The leading space belongs to the constant, so it is appended
// directly to the list of missing variables.
constexpr const char* kRestartHint = " (restart Claude Code to re-run the SessionStart hook)";

// ---- layout ---------------------------------------------------------------

TEST(DoctorLayout, ReportsMissingPathsInFixedOrderAndCountsFilesAsPresent) {
  // `missing` lists the absent paths in the doctor's fixed order, which does not follow the order
  // of `dirs` or `files`.
  struct Case {
    const char* label;
    std::vector<const char*> dirs;
    std::vector<const char*> files;
    const char* missing;  // nullptr: all present
  };
  const Case cases[] = {
      {"nothing", {}, {}, "veskery, psyches/tracked, pulses, status, logs_latest"},
      {"all directories",
       {"veskery", "psyches/tracked", "pulses", "status", "logs_latest"},
       {},
       nullptr},
      {"files count as present",
       {"veskery", "psyches", "status"},
       {"pulses", "logs_latest", "psyches/tracked"},
       nullptr},
      {"psyches without tracked",
       {"psyches", "pulses", "logs_latest"},
       {},
       "veskery, psyches/tracked, status"},
      {"only the managed ones", {"veskery", "status"}, {}, "psyches/tracked, pulses, logs_latest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempHome home;
    // Directories come before files because a case may place a file inside one of them: "psyches"
    // has to exist as a directory before "psyches/tracked" is written as a plain file.
    for (const char* d : c.dirs) make_dirs(home.home() / d);
    for (const char* f : c.files) touch(home.home() / f);
    const Finding expected =
        c.missing ? Finding{"kelv layout", "fail", std::string("missing: ") + c.missing}
                  : Finding{"kelv layout", "pass",
                            "all subdirectories present at " + utf8_from_path(home.home())};
    EXPECT_EQ(finding(home, Step::layout), expected);
    // The step only looks: on an empty home all that is there afterwards is
    // what the later steps make (veskery, status), which it reported missing.
    if (c.dirs.empty() && c.files.empty()) {
      std::vector<std::string> made;
      for (const auto& entry : fs::directory_iterator(home.home())) {
        made.push_back(utf8_filename(entry.path()));
      }
      // `directory_iterator` promises no order, so the names are sorted before being compared with
      // a fixed list.
      std::sort(made.begin(), made.end());
      EXPECT_EQ(made, (std::vector<std::string>{"status", "veskery"}));
    }
  }
}

// ---- environment ----------------------------------------------------------

TEST(DoctorEnvVars, PresentMeansSetEvenWhenEmpty) {
  TempHome home;
  using Value = std::optional<std::string>;
  // An absent value means the variable is unset, while an empty string means it is set to nothing;
  // the two must lead to different findings.
  struct Case {
    Value vesk, live;
    Finding expected;
  };
  const Case cases[] = {
      {"agent-1", "1", {"env vars", "pass", "$VESK and $LIVE both set"}},
      {"", "1", {"env vars", "pass", "$VESK and $LIVE both set"}},
      {"", "", {"env vars", "pass", "$VESK and $LIVE both set"}},
      {std::nullopt, "1", {"env vars", "warn", std::string("missing: $VESK") + kRestartHint}},
      {"agent-1", std::nullopt, {"env vars", "warn", std::string("missing: $LIVE") + kRestartHint}},
      {std::nullopt,
       std::nullopt,
       {"env vars", "warn", std::string("missing: $VESK, $LIVE") + kRestartHint}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.detail);
    // The doctor reads the real process environment, so both guards have to stay in scope until
    // the finding has been taken.
    testing::ScopedEnv vesk("VESK", c.vesk);
    testing::ScopedEnv live("LIVE", c.live);
    EXPECT_EQ(finding(home, Step::env_vars), c.expected);
  }
}

TEST(DoctorEnvVars, ValueThatIsNotUnicodeCountsAsMissing) {
  TempHome home;
  // The byte 0xFF cannot occur in UTF-8, so this value has no valid text form.
  testing::ScopedEnv vesk("VESK", std::string("agent\xFF"));
  testing::ScopedEnv live("LIVE", "1");
  // If the value reads back as text, the platform has converted it on the way in and the case
  // under test cannot arise, so the test is skipped instead of failed.
  if (env_utf8("VESK").has_value()) {
    GTEST_SKIP() << "this platform's environment cannot hold text that is not Unicode";
  }
  EXPECT_EQ(finding(home, Step::env_vars),
            (Finding{"env vars", "warn", std::string("missing: $VESK") + kRestartHint}));
}

// ---- wrapper pid files ----------------------------------------------------

TEST(DoctorPidFiles, NameAndContentRules) {
  const std::string live = live_pid();
  const std::string kName = ".psyche-wrapper-7f3a.pid";
  // A skipped file is left out of the total too: it yields "0 wrapper pid files", whereas a live
  // one yields "1 wrapper pid files".
  enum class Expect { skipped, alive, dead };
  struct Case {
    std::string name;
    std::optional<std::string> content;  // absent: a directory of that name
    Expect expect;
    // Used just by the dead cases. It is the parsed number and not the file's text, so "+0" is
    // expected to be reported as 0.
    std::string dead_pid = "";
  };
  // Content is trimmed of white space, may carry one plus sign, and must then be decimal digits
  // that fit 32 unsigned bits. So 4294967295 is accepted and found dead, while 4294967296 is
  // skipped; "-0" is skipped although its value would be 0. The name must begin with
  // ".psyche-wrapper-" and end with ".pid" in exactly that case, but the part between may be
  // empty. A dead pid is used in the name cases so that a wrongly accepted file would show up as a
  // warning.
  const Case cases[] = {
      // content
      {kName, "0\n", Expect::dead, "0"},
      {kName, "+0", Expect::dead, "0"},
      {kName, "4294967295", Expect::dead, "4294967295"},
      {kName, " " + live + " ", Expect::alive},
      {kName, "+" + live + "\r\n", Expect::alive},
      {kName, "000" + live, Expect::alive},
      {kName, "\t\xC2\xA0" + live + "\xE3\x80\x80\n", Expect::alive},  // Unicode white space
      {kName, "", Expect::skipped},
      {kName, "  \n", Expect::skipped},
      {kName, "+", Expect::skipped},
      {kName, "++1", Expect::skipped},
      {kName, "-1", Expect::skipped},
      {kName, "-0", Expect::skipped},
      {kName, "abc", Expect::skipped},
      {kName, "0x10", Expect::skipped},
      {kName, "1 2", Expect::skipped},
      {kName, live + "x", Expect::skipped},
      {kName, "4294967296", Expect::skipped},
      {kName, "99999999999999999999", Expect::skipped},
      {kName, "\xEF\xBC\x91", Expect::skipped},  // a full-width digit one
      {kName,
       "\xFF"
       "1",
       Expect::skipped},  // not UTF-8
      {kName, std::nullopt, Expect::skipped},
      // names
      {".psyche-wrapper-.pid", "0", Expect::dead, "0"},
      {"psyche-wrapper-1.pid", "0", Expect::skipped},
      {".psyche-wrapper-1.pid.bak", "0", Expect::skipped},
      {".Psyche-wrapper-1.pid", "0", Expect::skipped},
      {".psyche-wrapper-1.PID", "0", Expect::skipped},
      {".psyche-wrapper-1", "0", Expect::skipped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " holding " + c.content.value_or("<directory>"));
    // A new home for each case keeps the previous case's pid file out of the count.
    TempHome home;
    const fs::path file = home.home() / "status" / c.name;
    if (c.content) {
      // Nothing has made the status directory at this point, so the test relies on `write_text` to
      // create missing parent directories.
      write_text(file, *c.content);
    } else {
      // A directory with a matching name must be passed over as if it were not there, neither read
      // nor reported.
      make_dirs(file);
    }
    std::vector<Finding> expected;
    switch (c.expect) {
      case Expect::skipped:
        expected = {{"pid files", "pass", "0 wrapper pid files, all alive"}};
        break;
      case Expect::alive:
        expected = {{"pid files", "pass", "1 wrapper pid files, all alive"}};
        break;
      // A dead file yields its own finding and no summary line beside it, so the expected list
      // still has one element.
      case Expect::dead: expected = {{"pid:" + c.name, "warn", "dead pid " + c.dead_pid}}; break;
    }
    EXPECT_EQ(findings(home, Step::pid_files, false), expected);
  }
}

TEST(DoctorPidFiles, DeadFilesAreReportedAndRemovedOnlyWithFix) {
  TempHome home;
  const fs::path status = home.home() / "status";
  const std::uint32_t gone = testing::dead_pid();
  write_text(status / ".psyche-wrapper-a.pid", std::to_string(gone) + "\n");
  // Pid 0 counts as dead, which gives a second dead file without needing another ended process.
  write_text(status / ".psyche-wrapper-b.pid", "0");
  write_text(status / ".psyche-wrapper-c.pid", live_pid());
  // Holds a pid that counts as dead under a name that does not match, so its survival below shows
  // that the name decides what may be removed.
  write_text(status / "notes.txt", "0");

  // The live file c is absent here: once a dead file is found, the step names the dead ones and
  // omits the summary with the count.
  const std::vector<Finding> report = {
      {"pid:.psyche-wrapper-a.pid", "warn", "dead pid " + std::to_string(gone)},
      {"pid:.psyche-wrapper-b.pid", "warn", "dead pid 0"},
  };
  EXPECT_EQ(sorted(findings(home, Step::pid_files, false)), report);
  EXPECT_TRUE(fs::exists(status / ".psyche-wrapper-a.pid"));

  std::vector<Finding> repaired = report;
  // The repairing run reports the same names and the same "warn" status; a successful removal
  // shows only in the suffix of the detail.
  for (auto& f : repaired) f.detail += " -- removed";
  EXPECT_EQ(sorted(findings(home, Step::pid_files, true)), repaired);
  EXPECT_FALSE(fs::exists(status / ".psyche-wrapper-a.pid"));
  EXPECT_FALSE(fs::exists(status / ".psyche-wrapper-b.pid"));
  EXPECT_TRUE(fs::exists(status / ".psyche-wrapper-c.pid"));
  EXPECT_TRUE(fs::exists(status / "notes.txt"));

  // With a and b gone, c alone is counted, and the summary returns because nothing dead is left.
  EXPECT_EQ(findings(home, Step::pid_files, false),
            (std::vector<Finding>{{"pid files", "pass", "1 wrapper pid files, all alive"}}));
}

TEST(DoctorPidFiles, FileThatCannotBeRemovedIsReportedAsNotRemoved) {
  TempHome home;
  const std::string name = ".psyche-wrapper-held.pid";
  const fs::path file = home.home() / "status" / name;
  write_text(file, "0\n");
  std::vector<Finding> repaired;
  {
    // The block lasts until the end of this inner scope. It has to be lifted before the second run
    // below, which expects the same file to be removable again.
    testing::BlockedRemoval blocked(file);
    // A non-empty reason means removal could not be blocked in this environment, so the failure
    // path cannot be reached.
    if (!blocked.why_not().empty()) GTEST_SKIP() << blocked.why_not();
    repaired = findings(home, Step::pid_files, true);
  }
  // Fatal, since the lines below index the first element.
  ASSERT_EQ(repaired.size(), 1u);
  EXPECT_EQ(repaired[0].name, "pid:" + name);
  EXPECT_EQ(repaired[0].status, "warn");
  // The system's reason follows the prefix.
  const std::string prefix = "dead pid 0 -- not removed: ";
  EXPECT_TRUE(repaired[0].detail.starts_with(prefix) && repaired[0].detail.size() > prefix.size())
      << repaired[0].detail;
  // A failed removal must leave the file in place, so the next run finds it and can retry.
  EXPECT_TRUE(fs::exists(file));

  EXPECT_EQ(findings(home, Step::pid_files, true),
            (std::vector<Finding>{{"pid:" + name, "warn", "dead pid 0 -- removed"}}));
  EXPECT_FALSE(fs::exists(file));
}

// ---- stale perches --------------------------------------------------------

// Perches of every kind; "stale-*" are the stale ones.
void prepare_perches(const TempHome& home) {
  const std::string live = live_pid();
  const std::string gone = std::to_string(testing::dead_pid());
  // Builds one perch: `info` becomes its info.json when present, and `ready` decides whether the
  // marker exists. Without the marker a perch is neither active nor stale, whatever its pids say.
  const auto perch = [&](const char* id, std::optional<std::string> info, bool ready) {
    const fs::path dir = home.make_perch(id);
    if (info) write_text(dir / "info.json", *info);
    if (ready) touch(dir / "ready");
  };
  // Either living pid keeps a perch active, so "live-parent" survives with a dead pid of its own.
  // Of these first three, two count as active, and "live-without-ready" counts as nothing despite
  // its dead pid.
  perch("live", record(live), true);
  perch("live-parent", record(gone, live), true);
  perch("live-without-ready", record(gone), false);
  perch("stale-no-record", std::nullopt, true);
  // The pid is that of a running process but is written as a JSON string, so it does not count as
  // a pid and the perch is stale.
  perch("stale-text-pid", record("\"" + live + "\""), true);
  // A parent pid of 0 is taken as dead, not as a living parent.
  perch("stale-dead", record(gone, "0"), true);
  // Well-formed JSON with a live pid, but without the other fields that `record` writes. Such a
  // record is rejected as a whole, so its live pid does not save the perch.
  perch("stale-invalid-record", std::string("{\"pid\":") + live + "}", true);
  // A plain file among the perch directories, which must not be reported as a perch.
  touch(home.veskery() / ".session-cache");
}

TEST(DoctorStalePerches, StalePerchesAreReportedByName) {
  TempHome home;
  prepare_perches(home);
  EXPECT_EQ(sorted(findings(home, Step::stale_perches, false)),
            (std::vector<Finding>{
                {"perch:stale-dead", "warn", "stale (pid + parent_pid dead)"},
                {"perch:stale-invalid-record", "warn", "stale (pid + parent_pid dead)"},
                {"perch:stale-no-record", "warn", "stale (pid + parent_pid dead)"},
                {"perch:stale-text-pid", "warn", "stale (pid + parent_pid dead)"},
            }));
  // Without `fix` the step must leave the markers alone, on stale and live perches alike.
  for (const char* id : {"stale-dead", "stale-no-record", "live"}) {
    EXPECT_TRUE(fs::exists(home.perch(id) / "ready")) << id;
  }
}

TEST(DoctorStalePerches, FixRemovesOnlyTheReadyMarkersOfStalePerches) {
  TempHome home;
  prepare_perches(home);
  // A second marker with a similar name, there to show that the repair deletes "ready" by its
  // exact name.
  touch(home.perch("stale-dead") / ".idle-ready");
  // Despite its name, this holds the findings of the repairing run itself; the markers are already
  // gone when the loop below looks for them.
  const auto before = findings(home, Step::stale_perches, true);
  EXPECT_EQ(before.size(), 4u);
  for (const auto& f : before) {
    EXPECT_EQ(f.detail, "stale -- removed ready file") << f.name;
    // Dropping the first 6 characters removes the "perch:" prefix: "perch:stale-dead" becomes the
    // perch id "stale-dead".
    EXPECT_FALSE(fs::exists(home.perch(f.name.substr(6)) / "ready")) << f.name;
  }
  EXPECT_TRUE(fs::exists(home.perch("stale-dead") / "info.json"));
  EXPECT_TRUE(fs::exists(home.perch("stale-dead") / ".idle-ready"));
  EXPECT_TRUE(fs::exists(home.perch("live") / "ready"));
  EXPECT_TRUE(fs::exists(home.perch("live-parent") / "ready"));

  // What is left is counted, and the perches without ready are not.
  EXPECT_EQ(findings(home, Step::stale_perches, false),
            (std::vector<Finding>{{"stale perches", "pass", "2 active, 0 stale"}}));
}

TEST(DoctorStalePerches, EmptyVeskeryPasses) {
  TempHome home;
  EXPECT_EQ(findings(home, Step::stale_perches, false),
            (std::vector<Finding>{{"stale perches", "pass", "0 active, 0 stale"}}));
  // A new home has no veskery directory, so it was the run itself that made this one, even without
  // `fix`.
  EXPECT_TRUE(fs::is_directory(home.veskery()));
}

// ---- spool capacity -------------------------------------------------------

// Adds `count` messages of `chars` characters each to a perch's spool.
void add_messages(const fs::path& veskery, const std::string& id, int count, int chars) {
  // Opening comes before the count is considered, so a batch of 0 messages still leaves an empty
  // spool behind.
  auto db = open_spool(id, veskery);
  ASSERT_OK(db);
  // The recursive query counts from 1 to `count` and inserts one row per number. Each body is made
  // of zeros: hex writes two characters per byte, so the byte count is rounded up and substr cuts
  // the excess. For 2561 characters that is 1281 bytes, 2562 hex digits, cut to 2561.
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(count) +
      ") INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
      "SELECT 'f', substr(hex(zeroblob(" +
      std::to_string((chars + 1) / 2) + ")), 1, " + std::to_string(chars) + "), 0, 0, 0 FROM n";
  // The recursive query yields its first row before testing the limit, so running it with a count
  // of 0 would still insert one message.
  if (count > 0) {
    ASSERT_TRUE(db->exec(sql.c_str())) << sql;
  }
}

TEST(DoctorSpoolCapacity, StrictLimitsAndKilobyteRounding) {
  struct Batch {
    int count;
    int chars;
  };
  // The batches of a case go into the same spool and add up. A hundred empty messages beside one
  // sized message bring the count to 101, which forces a warning and so makes the rounding visible
  // at sizes far below the size limit.
  struct Case {
    std::vector<Batch> batches;
    const char* detail;  // nullptr: within limits
  };
  // A spool is over its limit above 100 messages or above 512000 characters, either one being
  // enough. The size shown is characters divided by 1024, with halves going to the even neighbour:
  // 1536 gives 1.5 and shows 2, 2560 gives 2.5 and also shows 2, and 2561 is just past the half
  // and shows 3.
  const Case cases[] = {
      {{{100, 5120}}, nullptr},                                           // exactly 100, 512000
      {{{0, 0}}, nullptr},                                                // empty spool
      {{{101, 0}}, "101 messages, 0KB -- consider draining"},             // one message too many
      {{{1, 512}, {100, 0}}, "101 messages, 0KB -- consider draining"},   // 0.5 rounds to 0
      {{{1, 1536}, {100, 0}}, "101 messages, 2KB -- consider draining"},  // 1.5 rounds to 2
      {{{1, 2560}, {100, 0}}, "101 messages, 2KB -- consider draining"},  // 2.5 rounds to 2
      {{{1, 2561}, {100, 0}}, "101 messages, 3KB -- consider draining"},
      {{{150, 4000}}, "150 messages, 586KB -- consider draining"},  // 585.9
      {{{1, 512001}}, "1 messages, 500KB -- consider draining"},    // one character too many
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail ? c.detail : "within limits");
    TempHome home;
    for (const auto& b : c.batches) add_messages(home.veskery(), "agent", b.count, b.chars);
    const std::vector<Finding> expected =
        c.detail ? std::vector<Finding>{{"spool:agent", "warn", c.detail}}
                 : std::vector<Finding>{{"spool capacity", "pass", "all spools within limits"}};
    EXPECT_EQ(findings(home, Step::spool_capacity), expected);
  }
}

TEST(DoctorSpoolCapacity, EveryPerchDirectoryIsMeasuredAndGetsASpool) {
  TempHome home;
  // Over the limit by count alone: 101 one-character messages are about 0.1 KB and show as 0KB.
  // The next spool is over by size alone, with 600000 / 1024 = 585.9 shown as 586KB.
  add_messages(home.veskery(), "busy-1", 101, 1);
  add_messages(home.veskery(), "busy-2", 1, 600000);
  add_messages(home.veskery(), "quiet", 3, 10);
  home.make_perch("bare");
  // A file lying beside the perches, which must not be measured as one.
  touch(home.veskery() / ".registry");
  EXPECT_EQ(sorted(findings(home, Step::spool_capacity)),
            (std::vector<Finding>{
                {"spool:busy-1", "warn", "101 messages, 0KB -- consider draining"},
                {"spool:busy-2", "warn", "1 messages, 586KB -- consider draining"},
            }));
  // The perch had no spool before the run; measuring it creates an empty one, which is within
  // limits and so yields no finding.
  EXPECT_TRUE(fs::exists(home.perch("bare") / "spool.db"));
}

// ---- names that are not Unicode -------------------------------------------

TEST(DoctorListing, NameThatIsNotUnicodeIsShownLossilyAndNamesNoSpool) {
  TempHome home;
  make_dirs(home.veskery());
  // A lone byte 0xFF on POSIX, a lone surrogate on Windows.
  fs::path::string_type raw = home.veskery().native();
  raw += fs::path::preferred_separator;
  raw += fs::path::string_type{'b', 'a', 'd'};
  raw += static_cast<fs::path::value_type>(sizeof(fs::path::value_type) == 1 ? 0xFF : 0xD800);
  const fs::path bad(raw);
  std::error_code ec;
  // The home is new, so a false result cannot mean that the directory was already there; some file
  // systems refuse such names.
  if (!fs::create_directory(bad, ec)) GTEST_SKIP() << "cannot create such a name: " << ec.message();
  // A ready marker without an info.json makes the perch stale, which brings its name into a
  // finding.
  touch(bad / "ready");

  // The invalid unit is shown as the replacement character U+FFFD, whose UTF-8 form is the three
  // bytes EF BF BD.
  EXPECT_EQ(
      findings(home, Step::stale_perches, false),
      (std::vector<Finding>{{"perch:bad\xEF\xBF\xBD", "warn", "stale (pid + parent_pid dead)"}}));
  // Its text names another directory, which must not be created.
  EXPECT_EQ(findings(home, Step::spool_capacity),
            (std::vector<Finding>{{"spool capacity", "pass", "all spools within limits"}}));
  EXPECT_FALSE(fs::exists(home.perch("bad\xEF\xBF\xBD")));
  EXPECT_FALSE(fs::exists(bad / "spool.db"));
}

// ---- registry -------------------------------------------------------------

TEST(DoctorRegistry, StatesOfTheDatabaseFile) {
  struct Case {
    const char* label;
    // A plain function pointer is enough because the lambdas below capture nothing. They return
    // void, which also allows the fatal assertions inside them.
    void (*prepare)(const fs::path& veskery);
    Finding expected;
  };
  const Case cases[] = {
      {"missing",
       [](const fs::path&) {},
       {"registry", "pass", "no registry database (normal if never used TCP)"}},
      {"not a database",
       [](const fs::path& v) {
         // SQLite examines the file's header on first read and not on opening. Foreign content
         // therefore ends in the same finding as a missing table, and not in the open failure that
         // the directory test below expects.
         write_text(v / ".registry", "just some text, long enough to be no header");
       },
       {"registry", "pass", "empty registry (no agents table)"}},
      {"empty file",
       [](const fs::path& v) { touch(v / ".registry"); },
       {"registry", "pass", "empty registry (no agents table)"}},
      {"no agents table",
       [](const fs::path& v) {
         auto db = Database::open(v / ".registry");
         ASSERT_TRUE(db && db->exec("CREATE TABLE other (x)"));
       },
       {"registry", "pass", "empty registry (no agents table)"}},
      {"no rows",
       [](const fs::path& v) { register_agents(v, {}); },
       {"registry", "pass", "no entries"}},
      {"only rows that cannot be read",
       [](const fs::path& v) {
         auto db = Database::open(v / ".registry");
         ASSERT_TRUE(db);
         // The columns are declared without types, so SQLite keeps each value as written instead
         // of converting it; an integer column would turn 12.0 into 12. A row is readable only
         // with a text id, a text address and an integer pid from 0 to 4294967295. Each row here
         // breaks one of these rules, and such rows are dropped without being counted as stale.
         ASSERT_TRUE(
             db->exec("CREATE TABLE agents (id, address, pid);"
                      "INSERT INTO agents VALUES ('a', '127.0.0.1:1', 'abc');"
                      "INSERT INTO agents VALUES ('b', '127.0.0.1:1', -1);"
                      "INSERT INTO agents VALUES ('c', '127.0.0.1:1', 4294967296);"
                      "INSERT INTO agents VALUES ('d', '127.0.0.1:1', 12.0);"
                      "INSERT INTO agents VALUES ('e', '127.0.0.1:1', NULL);"
                      "INSERT INTO agents VALUES (NULL, '127.0.0.1:1', 1);"
                      "INSERT INTO agents VALUES (7, '127.0.0.1:1', 1);"
                      "INSERT INTO agents VALUES ('f', 7000, 1);"
                      "INSERT INTO agents VALUES ('g', x'00', 1);"));
       },
       {"registry", "pass", "no entries"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempHome home;
    make_dirs(home.veskery());
    c.prepare(home.veskery());
    // Taken before the run, because SQLite creates a missing database on a default open; the
    // doctor must report it as missing without bringing it into being.
    const bool existed = fs::exists(home.veskery() / ".registry");
    EXPECT_EQ(finding(home, Step::registry, false), c.expected);
    EXPECT_EQ(fs::exists(home.veskery() / ".registry"), existed) << "the file was created";
    // Its own connection sets no journal mode.
    EXPECT_FALSE(fs::exists(home.veskery() / ".registry-wal"));
  }
}

TEST(DoctorRegistry, DirectoryInItsPlaceFailsWithTheDatabaseError) {
  TempHome home;
  // A directory at the database's path cannot be opened as a file, which gives an open error
  // without depending on permissions.
  make_dirs(home.veskery() / ".registry");
  const Finding f = finding(home, Step::registry, false);
  EXPECT_EQ(f.name, "registry");
  EXPECT_EQ(f.status, "fail");
  // What follows the prefix is the database's own wording, so the test asks only that there is
  // some.
  const std::string prefix = "cannot open registry: ";
  EXPECT_TRUE(f.detail.starts_with(prefix) && f.detail.size() > prefix.size()) << f.detail;
}

TEST(DoctorRegistry, RowIsHealthyOnlyWhenItsPidLivesAndItsAddressAnswers) {
  // Closing right after accepting is enough for this test: a row is healthy once the connection is
  // made, with no data exchanged. The listener must outlive every case that uses its address.
  testing::LoopbackListener listener(testing::LoopbackListener::Mode::close_at_once);
  const std::int64_t live = current_process_id();
  const std::int64_t gone = testing::dead_pid();
  // Keeps the colon: from an address ending in ":5000" this takes ":5000", ready to be put after a
  // host name.
  const std::string port = listener.address().substr(listener.address().rfind(':'));
  struct Case {
    const char* label;
    std::vector<Agent> agents;
    const char* status;
    const char* detail;
  };
  // Most stale rows break one condition while the other holds, so neither the pid nor the address
  // can be dropped from the check unnoticed. The localhost rows use the listener's real port and
  // would connect if the name were looked up; staying stale shows that only numeric addresses are
  // accepted.
  const Case cases[] = {
      {"one healthy row", {{"a", listener.address(), live}}, "pass", "1 entries, all healthy"},
      {"two healthy rows",
       {{"a", listener.address(), live}, {"b", listener.address(), live}},
       "pass",
       "2 entries, all healthy"},
      {"dead pid at a listening address",
       {{"a", listener.address(), gone}},
       "warn",
       "0 alive, 1 stale"},
      {"pid 0", {{"a", listener.address(), 0}}, "warn", "0 alive, 1 stale"},
      {"refused address", {{"a", testing::refused_address(), live}}, "warn", "0 alive, 1 stale"},
      {"host name is not resolved", {{"a", "localhost" + port, live}}, "warn", "0 alive, 1 stale"},
      {"unparsable address", {{"a", "nowhere", live}}, "warn", "0 alive, 1 stale"},
      {"mixed",
       {{"a", listener.address(), live},
        {"b", listener.address(), live},
        {"c", listener.address(), gone},
        {"d", "localhost" + port, live}},
       "warn",
       "2 alive, 2 stale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempHome home;
    register_agents(home.veskery(), c.agents);
    EXPECT_EQ(finding(home, Step::registry, false), (Finding{"registry", c.status, c.detail}));
    EXPECT_EQ(agent_ids(home.veskery()).size(), c.agents.size()) << "rows changed without fix";
  }
}

TEST(DoctorRegistry, FixPrunesDeadRowsAndKeepsLiveUnreachableOnes) {
  testing::LoopbackListener listener(testing::LoopbackListener::Mode::close_at_once);
  TempHome home;
  const std::int64_t live = current_process_id();
  const std::int64_t gone = testing::dead_pid();
  // Pruning looks at the pid alone. The two dead rows go, one with an answering address and one
  // with an address that does not parse, while "unreachable" stays because its process lives.
  register_agents(home.veskery(), {{"healthy", listener.address(), live},
                                   {"dead", listener.address(), gone},
                                   {"dead-zero", "nowhere", 0},
                                   {"unreachable", testing::refused_address(), live}});
  // The counts describe the table before pruning: 3 stale includes the unreachable row, although
  // just two rows are deleted.
  EXPECT_EQ(finding(home, Step::registry, true),
            (Finding{"registry", "warn", "1 alive, 3 stale -- cleaned"}));
  EXPECT_EQ(agent_ids(home.veskery()), (std::vector<std::string>{"healthy", "unreachable"}));
  // The live row that does not answer stays, and is still reported as cleaned.
  EXPECT_EQ(finding(home, Step::registry, true),
            (Finding{"registry", "warn", "1 alive, 1 stale -- cleaned"}));
  EXPECT_EQ(agent_ids(home.veskery()), (std::vector<std::string>{"healthy", "unreachable"}));
}

TEST(DoctorRegistry, ProbesAllRowsAtOnceWithTheFindingsOfOneByOne) {
  testing::FullBacklogListener silent;
  // The test needs connection attempts that neither succeed nor get refused. Where the system
  // answers them anyway, the waiting time measured below would mean nothing.
  if (!silent.silent())
    GTEST_SKIP() << "a full backlog does not leave connection attempts unanswered here";
  testing::LoopbackListener answering(testing::LoopbackListener::Mode::close_at_once);

  // Every kind of address, interleaved, probed together and one at a time.
  const std::vector<std::string> texts = {
      answering.address(), silent.address(),    testing::refused_address(),
      "127.0.0.1:0",       answering.address(), silent.address(),
      "[::1]:1",           answering.address(),
  };
  std::vector<SocketAddress> addresses;
  // Each text above is a well-formed numeric address, so taking the value without a check is fine
  // here.
  for (const auto& t : texts) addresses.push_back(parse_socket_address(t).value());
  std::vector<bool> one_by_one;
  for (const auto& a : addresses) one_by_one.push_back(probe(a, std::chrono::milliseconds(200)));
  // One result per address in input order. The kinds are interleaved so that a result stored at
  // the wrong index would change the pattern.
  EXPECT_EQ(one_by_one, (std::vector<bool>{true, false, false, false, true, false, false, true}));
  EXPECT_EQ(probe_all(addresses, std::chrono::milliseconds(200)), one_by_one);

  // 100 live rows that never answer: each waits its 200 ms, all at once.
  TempHome home;
  std::vector<Agent> agents;
  // The rows carry the live pid of this process, so their pids do not rule them out and the silent
  // address is what makes them stale.
  for (int i = 0; i < 100; ++i) {
    agents.push_back({"agent-" + std::to_string(i), silent.address(), current_process_id()});
  }
  register_agents(home.veskery(), agents);
  // Started after the rows are written, so the inserts are not timed. The measured span does cover
  // the whole doctor, since `finding` runs the other steps as well.
  const auto start = std::chrono::steady_clock::now();
  const Finding f = finding(home, Step::registry, false);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(f, (Finding{"registry", "warn", "0 alive, 100 stale"}));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  std::cout << "100 unanswered rows probed in " << ms << " ms\n";
  // One after another this takes 20 s; the bound is loose so a busy machine
  // does not fail it.
  EXPECT_LT(ms, 5000);
}

// ---- the whole doctor -----------------------------------------------------

TEST(DoctorResult, FreshHomeYieldsOneFindingPerStepInOrder) {
  TempHome home;
  // Fixed here so that the environment step passes whatever the variables are in the shell that
  // runs the tests.
  testing::ScopedEnv vesk("VESK", "agent-1");
  testing::ScopedEnv live("LIVE", "1");
  const DoctorOutcome outcome = doctor_result(home.as_home(), false);
  // The list is in the order in which the steps run and is compared without sorting, so moving a
  // step breaks this test.
  const std::vector<DoctorCheck> expected = {
      {"kelv layout", "fail", "missing: veskery, psyches/tracked, pulses, status, logs_latest"},
      {"env vars", "pass", "$VESK and $LIVE both set"},
      {"stale perches", "pass", "0 active, 0 stale"},
      {"registry", "pass", "no registry database (normal if never used TCP)"},
      {"pid files", "pass", "0 wrapper pid files, all alive"},
      {"spool capacity", "pass", "all spools within limits"},
  };
  // Fatal, because the loop indexes both lists up to the expected size.
  ASSERT_EQ(outcome.checks.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(outcome.checks[i].name, expected[i].name);
    EXPECT_EQ(outcome.checks[i].status, expected[i].status);
    EXPECT_EQ(outcome.checks[i].detail, expected[i].detail);
  }
  EXPECT_EQ(outcome.pass_count, 5u);
  EXPECT_EQ(outcome.warn_count, 0u);
  EXPECT_EQ(outcome.fail_count, 1u);
  // The later steps created what the layout step reported missing.
  EXPECT_EQ(finding(home, Step::layout),
            (Finding{"kelv layout", "fail", "missing: psyches/tracked, pulses, logs_latest"}));
}

TEST(DoctorResult, UnlistableDirectoriesGiveTheirFixedFindings) {
  TempHome home;
  testing::ScopedEnv vesk("VESK", std::nullopt);
  testing::ScopedEnv live("LIVE", "1");
  // Plain files take the place of both directories. The layout step counts them as present, but
  // listing them fails, which the later steps have to cope with.
  touch(home.home() / "veskery");
  touch(home.home() / "status");
  const DoctorOutcome outcome = doctor_result(home.as_home(), false);
  // The pid file and spool steps yield nothing at all when their directory cannot be listed, so
  // four findings remain instead of six.
  ASSERT_EQ(outcome.checks.size(), 4u);
  EXPECT_EQ(outcome.checks[0].name, "kelv layout");
  EXPECT_EQ(outcome.checks[1].name, "env vars");
  EXPECT_EQ(outcome.checks[2].name, "stale perches");
  EXPECT_EQ(outcome.checks[2].status, "warn");
  EXPECT_EQ(outcome.checks[2].detail, "could not read veskery directory");
  EXPECT_EQ(outcome.checks[3].name, "registry");
  // The one pass counted below belongs to the registry, as the layout fails and the other two
  // warn.
  EXPECT_EQ(outcome.pass_count, 1u);
  EXPECT_EQ(outcome.warn_count, 2u);
  EXPECT_EQ(outcome.fail_count, 1u);
}

TEST(DoctorResult, FixRepairsEveryStepAndCountsPartitionTheChecks) {
  testing::LoopbackListener listener(testing::LoopbackListener::Mode::close_at_once);
  TempHome home;
  testing::ScopedEnv vesk("VESK", std::nullopt);
  testing::ScopedEnv live("LIVE", std::nullopt);
  prepare_perches(home);
  // 101 messages of 10 characters exceed the count limit; their 1010 characters come to 0.99 KB,
  // shown as 1KB.
  add_messages(home.veskery(), "live", 101, 10);
  register_agents(home.veskery(), {{"healthy", listener.address(), current_process_id()},
                                   {"dead", listener.address(), 0}});
  write_text(home.home() / "status" / ".psyche-wrapper-x.pid", "0");

  // Recounts the statuses and compares them with the totals the doctor reports. The last check
  // fails if a finding carries a status other than these three.
  const auto counted = [](const DoctorOutcome& o) {
    std::uint32_t pass = 0, warn = 0, fail = 0;
    for (const auto& c : o.checks) {
      pass += c.status == "pass";
      warn += c.status == "warn";
      fail += c.status == "fail";
    }
    EXPECT_EQ(o.pass_count, pass);
    EXPECT_EQ(o.warn_count, warn);
    EXPECT_EQ(o.fail_count, fail);
    EXPECT_EQ(static_cast<std::size_t>(pass) + warn + fail, o.checks.size());
  };

  const DoctorOutcome fixed = doctor_result(home.as_home(), true);
  counted(fixed);
  // layout fail; env, 4 perches, registry, pid file, spool warn; nothing passes.
  EXPECT_EQ(fixed.fail_count, 1u);
  // One for the environment, four for stale perches, and one each for the registry, the pid file
  // and the spool: 1 + 4 + 3 = 8.
  EXPECT_EQ(fixed.warn_count, 8u);
  EXPECT_EQ(fixed.pass_count, 0u);
  EXPECT_FALSE(fs::exists(home.perch("stale-dead") / "ready"));
  EXPECT_EQ(agent_ids(home.veskery()), (std::vector<std::string>{"healthy"}));
  EXPECT_FALSE(fs::exists(home.home() / "status" / ".psyche-wrapper-x.pid"));

  // A plain second run shows what the repair left behind: missing layout directories, unset
  // variables and a full spool are reported again, since `fix` does not change them, while the
  // other three steps now pass.
  const DoctorOutcome after = doctor_result(home.as_home(), false);
  counted(after);
  std::vector<Finding> rest;
  for (const auto& c : after.checks) rest.push_back({c.name, c.status, c.detail});
  // No sorting is needed, because each step now yields a single finding and the order of directory
  // listings no longer matters.
  EXPECT_EQ(rest, (std::vector<Finding>{
                      {"kelv layout", "fail", "missing: psyches/tracked, pulses, logs_latest"},
                      {"env vars", "warn", std::string("missing: $VESK, $LIVE") + kRestartHint},
                      {"stale perches", "pass", "2 active, 0 stale"},
                      {"registry", "pass", "1 entries, all healthy"},
                      {"pid files", "pass", "0 wrapper pid files, all alive"},
                      {"spool:live", "warn", "101 messages, 1KB -- consider draining"},
                  }));
}

}  // namespace
}  // namespace kelv
