// vesk as a user runs it: the built program in a separate process, against a
// fresh home per test.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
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
#include "support/scoped_env.h"
#include "support/sqlite_files.h"
#include "support/temp_home.h"

namespace kelv::testing {
namespace {
namespace fs = std::filesystem;

// Starts the built program once for each command and compares its exit status, standard output and
// standard error with exact text or patterns. Many tests then look past the output, at marker
// files, at the registry or straight into a perch's SQLite spool, so a command that prints the
// right words but stores the wrong thing still fails. The steps within a test often build on each
// other: one command queues a message, a later one takes it. Settings reach the program through
// the environment of the test process, so a test that changes a variable affects the runs that
// follow it.
class VeskCli : public ::testing::Test {
 protected:
  // VESK names the sender when --from is absent, so a value inherited from the shell that runs the
  // tests would turn up as from_id in the stored rows.
  void SetUp() override { unset_env("VESK"); }
  // Runs even when an ASSERT has ended the test early, so a VESK set half-way through does not
  // carry over to the next test in this process.
  void TearDown() override { unset_env("VESK"); }

  ProgramResult vesk(const std::vector<std::string>& args, std::string_view input = {}) {
    return run_program(vesk_program(), args, input);
  }

  // (from_id, body) of every spooled message of a perch, in order.
  std::vector<std::pair<std::string, std::string>> spooled(std::string_view id) {
    std::vector<std::pair<std::string, std::string>> rows;
    auto db = Database::open(home.perch(id) / "spool.db", Database::OpenMode::existing);
    // A spool that cannot be opened gives an empty list, not a failure here: the caller's
    // comparison with the rows it expects reports the loss.
    if (!db) return rows;
    auto stmt = db->prepare("SELECT from_id, body FROM messages ORDER BY id");
    if (!stmt) return rows;
    while (true) {
      auto step = stmt->step();
      // An error ends the loop just as the last row does. The rows read so far are returned, and
      // the missing ones show in the caller's comparison.
      if (!step || step.value() != Step::row) break;
      rows.emplace_back(stmt->column_text(0).value(), stmt->column_text(1).value());
    }
    return rows;
  }

  // GoogleTest builds a new fixture object for each test, so no perch outlives its test. The home
  // directory itself does not exist at first, which the tests that check that help and usage
  // errors create nothing depend on.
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

// Every command's help ends with examples of that command, and "vesk help
// COMMAND" is the same text; -h and -V are the short forms.
TEST_F(VeskCli, EveryCommandHasHelpWithExamples) {
  const auto listing = vesk({"help"});
  // Fatal, because every round of the loop below searches this listing.
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  for (const std::string command : {"send", "recv", "ring", "listen", "list", "whoami", "stop",
                                    "prune", "doctor", "help", "completion"}) {
    SCOPED_TRACE(command);
    // The space after the name matters: "  list " is not found in the line of listen, so each
    // command needs a line of its own.
    EXPECT_NE(listing.out.find("  " + command + " "), std::string::npos) << listing.out;
    const auto help = vesk({command, "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Examples:\n  vesk " + command), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Examples:\n  vesk " + command), std::string::npos) << help.out;
    EXPECT_EQ(vesk({"help", command}).out, help.out);
    EXPECT_EQ(vesk({command, "-h"}).out, help.out);
  }
  EXPECT_EQ(vesk({"-V"}).out, vesk({"--version"}).out);
  // --from takes a SENDER wherever it is.
  EXPECT_NE(vesk({"send", "--help"}).out.find("--from SENDER"), std::string::npos);
  EXPECT_NE(vesk({"ring", "--help"}).out.find("--from SENDER"), std::string::npos);
  EXPECT_FALSE(fs::exists(home.home())) << "help must not create the home";
}

// A typo gets the nearest command or option; a word that is nothing like
// one gets no guess.
TEST_F(VeskCli, TyposAreAnsweredWithTheNearestName) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the first line of standard error
  };
  // The first six get a guess, from two swapped letters (sned) to an option cut five characters
  // short (--online for --online-only). The last two must get none.
  const Case cases[] = {
      {{"sned", "bob", "hi"}, "vesk: unknown command 'sned' (did you mean 'send'?)"},
      {{"lsit"}, "vesk: unknown command 'lsit' (did you mean 'list'?)"},
      {{"help", "rcev"}, "vesk: unknown command 'rcev' (did you mean 'recv'?)"},
      {{"recv", "p", "--tiemout", "1"},
       "vesk recv: unknown option '--tiemout' (did you mean '--timeout'?)"},
      {{"list", "--online"},
       "vesk list: unknown option '--online' (did you mean '--online-only'?)"},
      {{"stop", "--al"}, "vesk stop: unknown option '--al' (did you mean '--all'?)"},
      {{"recv", "p", "--zzzzzz"}, "vesk recv: unknown option '--zzzzzz'"},
      {{"frobnicate"}, "vesk: unknown command 'frobnicate'"},
  };
  for (const auto& c : cases) {
    const auto r = vesk(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args[0];
    // The whole first line is compared, so a guess added to the frobnicate or --zzzzzz case would
    // fail. If there is no line break, find gives npos and substr takes all the text.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
  }
}

// On a terminal (here one that VESK_FORCE_TTY makes) each outcome is for a
// person; --json, or standard output that is no terminal, keeps the JSON.
TEST_F(VeskCli, ATerminalGetsTextForAPersonAndJsonOnRequest) {
  const ScopedEnv tty("VESK_FORCE_TTY", "1");
  // Without this the output could carry escape sequences, which the patterns below do not allow
  // for.
  const ScopedEnv plain("NO_COLOR", "1");
  // An offline perch, whose record names a process that has gone.
  ASSERT_TRUE(make_perch_dir(home.perch("bob"), perch_record("listener", 4'000'000'000u), false));
  struct Case {
    std::vector<std::string> args;
    std::string out;  // a pattern for the whole of standard output
  };
  const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
  // The order of the cases matters, as they share one perch. The first send leaves one message
  // pending and the blank one adds nothing, so list shows 1. The peek takes nothing, the first
  // recv takes the message, and the second finds none. --history still shows it, because a taken
  // message stays stored until prune deletes it, which is why prune counts exactly 1.
  const Case cases[] = {
      {{"send", "--from", "alice", "bob", "hello\nthere"},
       "queued for bob \\(not online; it waits in the spool until bob reads it\\)\n"},
      {{"send", "--from", "alice", "bob", "  "}, "not sent: the message is empty\n"},
      {{"list"},
       "ID +STATE +ONLINE +PENDING +PID +STARTED\nbob +listener +no +1 +4000000000 +" + time +
           "\n"},
      {{"recv", "bob", "--peek"},
       time + "  alice: hello\n    there\n\\(left pending: 1 shown, none taken\\)\n"},
      {{"recv", "bob"}, time + "  alice: hello\n    there\n"},
      {{"recv", "bob"}, "no messages for bob\n"},
      {{"recv", "bob", "--history"}, time + "  alice: hello\n    there\n"},
      {{"whoami", "--id", "bob"},
       "you are bob \\(no session of the perch is running; 'vesk listen' hosts it\\)\n"},
      {{"prune", "bob", "--taken-before", "0s"},
       "bob: deleted 1 taken message(, \\d+ KB given back)?\n"},
  };
  for (const auto& c : cases) {
    const auto r = vesk(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args[0] << ": " << r.err;
    // regex_match has to cover the whole output, so a stray line before or after the expected text
    // fails. The doctor checks below use regex_search, since they look for single lines in a
    // longer report.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << c.args[0] << ":\n" << r.out;
  }
  const auto doctor = vesk({"doctor"});
  // Bob's process is gone, yet this check passes: his perch was made without a ready marker. A
  // perch that has the marker and no process is the one doctor warns about, as the last test
  // shows.
  EXPECT_TRUE(std::regex_search(doctor.out, std::regex("\nok    stale perches +"))) << doctor.out;
  EXPECT_TRUE(std::regex_search(doctor.out, std::regex("\\d+ passed, \\d+ warned, \\d+ failed\n$")))
      << doctor.out;
  // A check that belongs to the agent host around vesk says so.
  EXPECT_TRUE(std::regex_search(doctor.out,
                                std::regex("FAIL  kelv layout .*\n +-> these directories belong "
                                           "to the agent host around vesk")))
      << doctor.out;

  // --json on a terminal is what a pipe gets.
  const auto on_terminal = vesk({"list", "--json"}).out;
  // rfind with position 0 can match only at the very start, so this is a test for a prefix.
  EXPECT_EQ(on_terminal.rfind("{\"online\":[", 0), 0u) << on_terminal;
  EXPECT_EQ(vesk({"--json", "list"}).out, on_terminal);
  {
    // Takes the variable away for this block only. Standard output is then no terminal, and plain
    // list must print the same bytes as list --json did.
    const ScopedEnv piped("VESK_FORCE_TTY", std::nullopt);
    EXPECT_EQ(vesk({"list"}).out, on_terminal);
  }
  // Besides checking the JSON, this gives bob a pending message again after the prune above, so
  // the two peeks below have something to print.
  const auto json = vesk({"send", "--json", "--from", "alice", "bob", "x"});
  EXPECT_EQ(json.out, "{\"target\":\"bob\",\"status\":\"queued\",\"queued\":true}\n");

  // Colour only where NO_COLOR is not set.
  EXPECT_EQ(vesk({"recv", "bob", "--peek"}).out.find('\x1b'), std::string::npos);
  unset_env("NO_COLOR");
  // The same peek as before, with only NO_COLOR gone, so the escape sequence can come from nothing
  // else. It works twice because --peek leaves the message pending.
  EXPECT_NE(vesk({"recv", "bob", "--peek"}).out.find("\x1b["), std::string::npos);
  const auto stopped = vesk({"stop", "bob"});
  // Code 32 turns the text green and code 0 resets it. Only the word is coloured, not the ID, and
  // the brackets are escaped because they are special in a pattern.
  EXPECT_TRUE(std::regex_match(stopped.out, std::regex("\x1b\\[32mstopped\x1b\\[0m bob\n")))
      << stopped.out;
}

// The completion scripts name every command and its options; bash and the
// manual page come from the same parser.
TEST_F(VeskCli, CompletionAndManualAreGeneratedFromTheCommands) {
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    SCOPED_TRACE(shell);
    const auto r = vesk({"completion", shell});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Option names are looked for without their dashes, because fish's complete command takes a
    // long option by its bare name.
    for (const char* word : {"send", "recv", "follow", "taken-before", "from", "completion"}) {
      EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
  }
  EXPECT_EQ(vesk({"completion", "tcsh"}).exit_code, 2);
  const auto manual = vesk({"help", "--man"});
  EXPECT_EQ(manual.out.rfind(".TH VESK 1 ", 0), 0u) << manual.out;
  for (const char* section :
       {"\n.SS vesk recv ", "\n.SS vesk prune ", "\n.SH ENVIRONMENT\n", "\n.SH EXIT STATUS\n"}) {
    EXPECT_NE(manual.out.find(section), std::string::npos) << section;
  }
  // The option works, as the run above shows, but the help text must not list it.
  EXPECT_EQ(vesk({"help", "--help"}).out.find("--man"), std::string::npos) << "for the build only";
}

TEST_F(VeskCli, UsageErrorsExitTwoAndTouchNothing) {
  // The cases cover a missing or unknown command, too few and too many arguments, unknown options
  // and a number with a decimal comma.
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
    // The error names the command, and the usage shown is that command's
    // alone (or the list of commands when there is none).
    const bool command = !args.empty() && args[0] != "bogus" && args[0][0] != '-';
    // For {"list", "extra"} the error must start with "vesk list: " and the usage with "usage:
    // vesk list ". For {"--bogus"}, which names no command, they are "vesk: " and "usage: vesk
    // COMMAND".
    EXPECT_EQ(r.err.rfind(command ? "vesk " + args[0] + ": " : "vesk: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(command ? "\nusage: vesk " + args[0] + " " : "\nusage: vesk COMMAND"),
              std::string::npos)
        << r.err;
    // The outer search starts one past the first usage line, so a second one fails. With no usage
    // line at all, npos + 1 wraps to 0 and this check passes; the one above it reports that case.
    EXPECT_EQ(r.err.find("usage: vesk", r.err.find("usage: vesk") + 1), std::string::npos) << r.err;
  }
  // The line break is part of the text, so this also shows that bogus gets no guess.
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
  // The two large values are each one past a limit: 18446744073709551616 is 2^64, and 4294967296
  // is 2^32. The prefix is made a std::string because two character pointers cannot be added.
  const Case cases[] = {
      {{"recv", "p", "--max", "-1"}, std::string("vesk recv: --max: '-1' is not ") + kMessages},
      {{"recv", "p", "--max", "0"}, std::string("vesk recv: --max: '0' is not ") + kMessages},
      {{"recv", "p", "--max", "abc"}, std::string("vesk recv: --max: 'abc' is not ") + kMessages},
      {{"recv", "p", "--max", "+3"}, std::string("vesk recv: --max: '+3' is not ") + kMessages},
      {{"recv", "p", "--max", " 3"}, std::string("vesk recv: --max: ' 3' is not ") + kMessages},
      {{"recv", "p", "--max", "1e3"}, std::string("vesk recv: --max: '1e3' is not ") + kMessages},
      {{"recv", "p", "--max", "18446744073709551616"},
       std::string("vesk recv: --max: '18446744073709551616' is not ") + kMessages},
      {{"listen", "p", "--max-bytes", "4294967296"},
       std::string("vesk listen: --max-bytes: '4294967296' is not ") + kBytes},
      {{"listen", "p", "--max-bytes", "-1"},
       std::string("vesk listen: --max-bytes: '-1' is not ") + kBytes},
      {{"listen", "p", "--max-bytes", ""},
       std::string("vesk listen: --max-bytes: '' is not ") + kBytes},
  };
  for (const auto& c : cases) {
    const auto r = vesk(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
  }
  // Has to come before make_perch below, which creates directories in the home.
  EXPECT_FALSE(fs::exists(home.home())) << "a usage error must not create the home";

  // The largest counts are taken as they are.
  home.make_perch("p");
  // This is 2^64 - 1, the largest value 64 bits hold. It must be accepted and not wrap round; the
  // perch is empty, so no message comes back.
  EXPECT_EQ(vesk({"recv", "p", "--max", "18446744073709551615"}).out,
            "{\"id\":\"p\",\"messages\":[]}\n");
}

TEST_F(VeskCli, OutcomesAreOneLineOfJson) {
  home.make_perch("offline");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // None of these sends stores anything, yet each exits 0 with nothing on standard error: a caller
  // has to read the status field to learn what happened. Likewise stop names the ID it was given
  // even where no such perch exists, and --online-only leaves the offline perch out of its list.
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
  // The outer blanks are there to be trimmed: the row checked at the end holds the body without
  // them, and the accented letters and the snowman unchanged.
  auto r = vesk({"send", "--from", "alice", "ünï-π", "  héllo ☃  "});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"target\":\"ünï-π\",\"status\":\"queued\",\"queued\":true}\n");

  set_env("VESK", "from-env");
  r = vesk({"send", "ünï-π", "second"});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // Set but empty counts as no sender: the message is still queued, with an empty from_id.
  set_env("VESK", "");
  r = vesk({"send", "ünï-π", "third"});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  unset_env("VESK");
  // A body of "-" is read from standard input. Its leading blanks and the final CR LF are trimmed,
  // while the line break inside stays.
  r = vesk({"send", "ünï-π", "-"}, "  from stdin\nline two\r\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // A body and a sender may begin with a slash.
  r = vesk({"send", "--from", "/me", "ünï-π", "/status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"target\":\"ünï-π\",\"status\":\"queued\",\"queued\":true}\n");

  using Row = std::pair<std::string, std::string>;
  // Reads all five sends back at once, in the order of their ids, so a message that is lost,
  // doubled or out of place fails here.
  EXPECT_EQ(spooled("ünï-π"), (std::vector<Row>{{"alice", "héllo ☃"},
                                                {"from-env", "second"},
                                                {"", "third"},
                                                {"", "from stdin\nline two"},
                                                {"/me", "/status"}}));
}

TEST_F(VeskCli, OperationErrorsGoToStandardError) {
  auto r = vesk({"stop"});
  // A missing ID is reported with 1 by the command itself, not with 2 as a usage error.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vesk stop: an ID or --all is required\n");
  EXPECT_FALSE(fs::exists(home.veskery()));

  // A spool that cannot be written: the message is lost, and vesk says so.
  fs::create_directories(home.perch("jammed") / "spool.db");
  // A directory stands where the database file belongs, so SQLite cannot open it. Unlike withheld
  // permissions, this also holds when the tests run as root.
  r = vesk({"send", "jammed", "hello"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("vesk send: message could not be delivered or stored: ", 0), 0u) << r.err;
}

TEST_F(VeskCli, FatalErrorsAreReportedWithoutOutput) {
  // No directory can be made beneath a regular file, whoever runs the test, so creating the home
  // is bound to fail.
  write_text(home.root() / "plain-file", "x");
  set_env("KELV_HOME", utf8_from_path(home.root() / "plain-file" / "home"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"doctor"}, {"stop", "--all"}, {"send", "a", "b"}}) {
    const auto r = vesk(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("vesk " + args[0] + ": Failed to create KELV_HOME directory: ", 0), 0u)
        << r.err;
    // The error names the home it could not make.
    EXPECT_NE(r.err.find(utf8_from_path(home.root() / "plain-file" / "home")), std::string::npos)
        << r.err;
  }
}

TEST_F(VeskCli, DoctorAndStopAllOnAFreshHome) {
  auto r = vesk({"doctor"});
  // A failed check is a finding in the report, not a failure of doctor, so the status is still 0.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\"checks\":[{\"name\":\"kelv layout\",\"status\":\"fail\"", 0), 0u)
      << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  // Lines end in a bare LF on every platform, where a Windows stream in text mode would write CR
  // LF.
  EXPECT_EQ(r.out.find('\r'), std::string::npos);

  write_text(home.veskery() / ".session-cache", "x\tgone\n");
  // With --all the ID is accepted but has no effect: the mode is "all" and the ID is not among the
  // stopped.
  r = vesk({"stop", "--all", "ignored-id"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"stopped\":[],\"mode\":\"all\"}\n");
  EXPECT_FALSE(fs::exists(home.veskery() / ".session-cache"));
}

TEST_F(VeskCli, LivePerchDeliveryListAndStop) {
  // The perch needs a live process of its own, because stop ends the process that the record
  // names; the pid of this test would end the test run.
  auto sleeper = start_sleeper();
  ASSERT_TRUE(sleeper.has_value());
  ASSERT_TRUE(make_perch_dir(home.perch("live"), perch_record("listener", sleeper->pid()), true));

  // Live, nobody listening: reported sent, kept in the spool.
  auto r = vesk({"send", "--from", "a", "live", "first"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"target\":\"live\",\"status\":\"sent\",\"queued\":false}\n");

  // A registered listener takes the next one directly, as one framed envelope.
  LoopbackListener listener;
  // Opening the registry first makes sure that the table exists before the row is inserted by
  // hand.
  ASSERT_TRUE(open_registry(home.veskery()).has_value());
  exec_sql(home.veskery() / ".registry", "INSERT INTO agents VALUES ('live', '" +
                                             listener.address() + "', " +
                                             std::to_string(sleeper->pid()) + ", 't')");
  r = vesk({"send", "--from", "a", "live", "hi"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"target\":\"live\",\"status\":\"sent\",\"queued\":false}\n");
  const auto frames = listener.finish();
  ASSERT_EQ(frames.size(), 1u);
  // The first four bytes are the length, highest byte first: 0x12 is 18, made up of 13 for the
  // prefix, 2 for "a" and its line break, and 3 for "hi" and its own. With the four length bytes
  // that is 22, which must be given because the string would otherwise end at its first zero byte.
  EXPECT_EQ(frames[0], std::string("\0\0\0\x12__REPLY_TO__:a\nhi\n", 22));
  // The message the listener took is not in the spool as well. Only the one sent before it was
  // registered is, hence the pending count of 1 in the list below.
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
  // How a stopped process ends differs between platforms, so the expected status comes from a
  // helper.
  EXPECT_EQ(ended.exit_code, terminated_status().exit_code);
  EXPECT_EQ(ended.signal, terminated_status().signal);
  EXPECT_FALSE(fs::exists(home.perch("live") / "ready"));
  EXPECT_FALSE(fs::exists(home.perch("live") / "poison"));
  // Stopping clears the ready marker and leaves no poison file, but the perch and its record
  // remain.
  EXPECT_TRUE(fs::exists(home.perch("live") / "info.json"));
}

TEST_F(VeskCli, DoctorFixRemovesStaleReadyMarkers) {
  ASSERT_TRUE(make_perch_dir(home.perch("stale"), perch_record("listener", 0u), true));
  auto r = vesk({"doctor"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The raw string needs the delimiter x, because its text contains a closing bracket followed by
  // a quote, which would end a plain one.
  EXPECT_NE(
      r.out.find(
          R"x({"name":"perch:stale","status":"warn","detail":"stale (pid + parent_pid dead)"})x"),
      std::string::npos)
      << r.out;
  // Without --fix doctor only reports, so the marker is still there for the second run.
  EXPECT_TRUE(fs::exists(home.perch("stale") / "ready"));

  r = vesk({"doctor", "--fix"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The repaired perch is still a warning in this run; only the detail tells that the marker was
  // removed.
  EXPECT_NE(
      r.out.find(
          R"x({"name":"perch:stale","status":"warn","detail":"stale -- removed ready file"})x"),
      std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(home.perch("stale") / "ready"));
}

}  // namespace
}  // namespace kelv::testing
