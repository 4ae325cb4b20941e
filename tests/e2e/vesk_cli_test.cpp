// vesk as a user runs it: the built program in a separate process, against a
// fresh home per test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/text.h"
#include "store/registry.h"
#include "store/sqlite_db.h"
#include "support/child_process.h"
#include "support/loopback_listener.h"
#include "support/perches.h"
#include "support/run_program.h"
#include "support/sqlite_files.h"
#include "support/temp_home.h"

namespace kelv::testing {
namespace {
namespace fs = std::filesystem;

class VeskCli : public ::testing::Test {
 protected:
  void SetUp() override { unset_env("VESK"); }
  void TearDown() override { unset_env("VESK"); }

  ProgramResult vesk(const std::vector<std::string>& args, std::string_view input = {}) {
    return run_program(vesk_program(), args, input);
  }

  // (from_id, body) of every spooled message of a perch, in order.
  std::vector<std::pair<std::string, std::string>> spooled(std::string_view id) {
    std::vector<std::pair<std::string, std::string>> rows;
    auto db = Database::open(home.perch(id) / "spool.db", Database::OpenMode::existing);
    if (!db) return rows;
    auto stmt = db->prepare("SELECT from_id, body FROM messages ORDER BY id");
    if (!stmt) return rows;
    while (true) {
      auto step = stmt->step();
      if (!step || step.value() != Step::row) break;
      rows.emplace_back(stmt->column_text(0).value(), stmt->column_text(1).value());
    }
    return rows;
  }

  TempHome home{TempHome::Env::kelv_home};
};

TEST_F(VeskCli, HelpAndVersionGoToStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"--help"}, "send"},
      {{"--version"}, "vesk "},
      {{"send", "--help"}, "TARGET"},
      {{"list", "--help"}, "--online-only"},
      {{"stop", "--help"}, "--all"},
      {{"doctor", "--help"}, "--fix"},
      {{"recv", "--help"}, "--peek"},
      {{"whoami", "--help"}, "--id"},
      {{"ring", "--help"}, "SECONDS"},
  };
  for (const auto& c : cases) {
    const auto r = vesk(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args[0];
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(home.home())) << "help must not create the home";
}

TEST_F(VeskCli, UsageErrorsExitTwoAndTouchNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"send"},
      {"send", "target"},
      {"send", "target", "body", "extra"},
      {"send", "--bogus", "t", "b"},
      {"list", "--bogus"},
      {"list", "extra"},
      {"stop", "a", "b"},
      {"doctor", "--fix", "x"},
      {"recv", "--bogus"},
      {"whoami", "x"},
      {"ring", "target"},
      {"ring", "--timeout", "2,5", "target", "body"},
      {"--bogus"},
      // Options are spelled with dashes only: these are stray arguments.
      {"list", "/online-only"},
      {"doctor", "/fix"},
  };
  for (const auto& args : cases) {
    const auto r = vesk(args);
    EXPECT_EQ(r.exit_code, 2) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("vesk: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("usage: vesk send"), std::string::npos) << r.err;
  }
  EXPECT_EQ(vesk({"bogus"}).err.rfind("vesk: unknown command 'bogus'\n", 0), 0u);
  EXPECT_FALSE(fs::exists(home.home())) << "a usage error must not create the home";
}

// Counts and sizes take decimal digits in their range and nothing else: a
// sign, a word or an overflow is a usage error naming the option.
TEST_F(VeskCli, CountOptionsTakeWholeNumbersInTheirRange) {
  const char* const kMessages = "a number of messages (a whole number, 1 or more)";
  const char* const kBytes = "a number of bytes (a whole number, from 1 to 4294967295)";
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the first line of standard error
  };
  const Case cases[] = {
      {{"recv", "p", "--max", "-1"}, std::string("vesk: --max: '-1' is not ") + kMessages},
      {{"recv", "p", "--max", "0"}, std::string("vesk: --max: '0' is not ") + kMessages},
      {{"recv", "p", "--max", "abc"}, std::string("vesk: --max: 'abc' is not ") + kMessages},
      {{"recv", "p", "--max", "+3"}, std::string("vesk: --max: '+3' is not ") + kMessages},
      {{"recv", "p", "--max", " 3"}, std::string("vesk: --max: ' 3' is not ") + kMessages},
      {{"recv", "p", "--max", "1e3"}, std::string("vesk: --max: '1e3' is not ") + kMessages},
      {{"recv", "p", "--max", "18446744073709551616"},
       std::string("vesk: --max: '18446744073709551616' is not ") + kMessages},
      {{"listen", "p", "--max-bytes", "4294967296"},
       std::string("vesk: --max-bytes: '4294967296' is not ") + kBytes},
      {{"listen", "p", "--max-bytes", "-1"},
       std::string("vesk: --max-bytes: '-1' is not ") + kBytes},
      {{"listen", "p", "--max-bytes", ""}, std::string("vesk: --max-bytes: '' is not ") + kBytes},
  };
  for (const auto& c : cases) {
    const auto r = vesk(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
  }
  EXPECT_FALSE(fs::exists(home.home())) << "a usage error must not create the home";

  // The largest counts are taken as they are.
  home.make_perch("p");
  EXPECT_EQ(vesk({"recv", "p", "--max", "18446744073709551615"}).out,
            "{\"id\":\"p\",\"messages\":[]}\n");
}

TEST_F(VeskCli, OutcomesAreOneLineOfJson) {
  home.make_perch("offline");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"send", "--from", "me", "ghost", "hi"},
       "{\"target\":\"ghost\",\"status\":\"no_perch\",\"queued\":false}\n"},
      {{"send", "", "hi"}, "{\"target\":\"\",\"status\":\"no_perch\",\"queued\":false}\n"},
      {{"send", "offline", " \t\n"},
       "{\"target\":\"offline\",\"status\":\"empty_message\",\"queued\":false}\n"},
      {{"list", "--online-only"}, "{\"online\":[],\"offline\":[]}\n"},
      {{"stop", ".."}, "{\"stopped\":[\"..\"],\"mode\":\"single\"}\n"},
      // A leading slash is part of an argument on every platform, never an
      // option in the Windows style.
      {{"send", "/abs", "hi"}, "{\"target\":\"/abs\",\"status\":\"no_perch\",\"queued\":false}\n"},
      {{"stop", "/abs"}, "{\"stopped\":[\"/abs\"],\"mode\":\"single\"}\n"},
  };
  for (const auto& c : cases) {
    const auto r = vesk(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(VeskCli, SendQueuesWithSenderFromOptionOrEnvironment) {
  home.make_perch("ünï-π");
  auto r = vesk({"send", "--from", "alice", "ünï-π", "  héllo ☃  "});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"target\":\"ünï-π\",\"status\":\"queued\",\"queued\":true}\n");

  set_env("VESK", "from-env");
  r = vesk({"send", "ünï-π", "second"});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  set_env("VESK", "");
  r = vesk({"send", "ünï-π", "third"});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  unset_env("VESK");
  r = vesk({"send", "ünï-π", "-"}, "  from stdin\nline two\r\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // A body and a sender may begin with a slash.
  r = vesk({"send", "--from", "/me", "ünï-π", "/status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"target\":\"ünï-π\",\"status\":\"queued\",\"queued\":true}\n");

  using Row = std::pair<std::string, std::string>;
  EXPECT_EQ(spooled("ünï-π"), (std::vector<Row>{{"alice", "héllo ☃"},
                                                {"from-env", "second"},
                                                {"", "third"},
                                                {"", "from stdin\nline two"},
                                                {"/me", "/status"}}));
}

TEST_F(VeskCli, OperationErrorsGoToStandardError) {
  auto r = vesk({"stop"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "stop requires an ID or --all\n");
  EXPECT_FALSE(fs::exists(home.veskery()));

  // A spool that cannot be written: the message is lost, and vesk says so.
  fs::create_directories(home.perch("jammed") / "spool.db");
  r = vesk({"send", "jammed", "hello"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("message could not be delivered or stored: ", 0), 0u) << r.err;
}

TEST_F(VeskCli, FatalErrorsAreReportedWithoutOutput) {
  write_text(home.root() / "plain-file", "x");
  set_env("KELV_HOME", utf8_from_path(home.root() / "plain-file" / "home"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"doctor"}, {"stop", "--all"}, {"send", "a", "b"}}) {
    const auto r = vesk(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("vesk: Failed to create KELV_HOME directory: ", 0), 0u) << r.err;
  }
}

TEST_F(VeskCli, DoctorAndStopAllOnAFreshHome) {
  auto r = vesk({"doctor"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\"checks\":[{\"name\":\"kelv layout\",\"status\":\"fail\"", 0), 0u)
      << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\r'), std::string::npos);

  write_text(home.veskery() / ".session-cache", "x\tgone\n");
  r = vesk({"stop", "--all", "ignored-id"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"stopped\":[],\"mode\":\"all\"}\n");
  EXPECT_FALSE(fs::exists(home.veskery() / ".session-cache"));
}

TEST_F(VeskCli, LivePerchDeliveryListAndStop) {
  auto sleeper = start_sleeper();
  ASSERT_TRUE(sleeper.has_value());
  ASSERT_TRUE(make_perch_dir(home.perch("live"), perch_record("listener", sleeper->pid()), true));

  // Live, nobody listening: reported sent, kept in the spool.
  auto r = vesk({"send", "--from", "a", "live", "first"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"target\":\"live\",\"status\":\"sent\",\"queued\":false}\n");

  // A registered listener takes the next one directly, as one framed envelope.
  LoopbackListener listener;
  ASSERT_TRUE(open_registry(home.veskery()).has_value());
  exec_sql(home.veskery() / ".registry", "INSERT INTO agents VALUES ('live', '" +
                                             listener.address() + "', " +
                                             std::to_string(sleeper->pid()) + ", 't')");
  r = vesk({"send", "--from", "a", "live", "hi"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"target\":\"live\",\"status\":\"sent\",\"queued\":false}\n");
  const auto frames = listener.finish();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], std::string("\0\0\0\x12__REPLY_TO__:a\nhi\n", 22));
  EXPECT_EQ(spooled("live"), (std::vector<std::pair<std::string, std::string>>{{"a", "first"}}));

  r = vesk({"list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"online\":[{\"id\":\"live\",\"pending\":1,\"state\":\"listener\",\"online\":true,"
            "\"is_live\":false}],\"offline\":[]}\n");

  r = vesk({"stop", "live"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"stopped\":[\"live\"],\"mode\":\"single\"}\n");
  const ExitStatus ended = sleeper->wait();
  EXPECT_EQ(ended.exit_code, terminated_status().exit_code);
  EXPECT_EQ(ended.signal, terminated_status().signal);
  EXPECT_FALSE(fs::exists(home.perch("live") / "ready"));
  EXPECT_FALSE(fs::exists(home.perch("live") / "poison"));
  EXPECT_TRUE(fs::exists(home.perch("live") / "info.json"));
}

TEST_F(VeskCli, DoctorFixRemovesStaleReadyMarkers) {
  ASSERT_TRUE(make_perch_dir(home.perch("stale"), perch_record("listener", 0u), true));
  auto r = vesk({"doctor"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(
      r.out.find(
          R"x({"name":"perch:stale","status":"warn","detail":"stale (pid + parent_pid dead)"})x"),
      std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::exists(home.perch("stale") / "ready"));

  r = vesk({"doctor", "--fix"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(
      r.out.find(
          R"x({"name":"perch:stale","status":"warn","detail":"stale -- removed ready file"})x"),
      std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(home.perch("stale") / "ready"));
}

}  // namespace
}  // namespace kelv::testing
