// recv, whoami and ring as a user runs them: the built vesk in separate
// processes, on a fresh home per test, with a second "session" played by a
// thread that runs vesk too.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/text.h"
#include "store/registry.h"
#include "store/spool.h"
#include "support/child_process.h"
#include "support/host_process.h"
#include "support/loopback_listener.h"
#include "support/perches.h"
#include "support/run_program.h"
#include "support/sqlite_files.h"
#include "support/temp_home.h"

namespace kelv::testing {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class VeskTalk : public ::testing::Test {
 protected:
  void SetUp() override { unset_env("VESK"); }
  void TearDown() override { unset_env("VESK"); }

  static ProgramResult vesk(const std::vector<std::string>& args, std::string_view input = {},
                            const RunOptions& options = {}) {
    return run_program(vesk_program(), args, input, options);
  }

  // A perch whose session is running: ready, and a record naming a live
  // process. No registry row, so what is sent to it goes into its spool.
  void make_live(std::string_view id) {
    auto child = start_sleeper();
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(make_perch_dir(home.perch(id), perch_record("live", child->pid()), true));
    sessions.push_back(std::move(child).value());
  }

  std::string created_at(std::string_view id, int seq) {
    return std::to_string(
        query_int(home.perch(id) / "spool.db",
                  "SELECT created_at FROM messages WHERE id = " + std::to_string(seq)));
  }

  // The names of the ring reservations in a perch directory.
  std::vector<std::string> reservation_files(std::string_view id) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(home.perch(id), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = utf8_from_path(it->path().filename());
      if (name.rfind(".ring-", 0) == 0) names.push_back(name);
    }
    return names;
  }

  TempHome home{TempHome::Env::kelv_home};
  std::vector<ChildProcess> sessions;
};

TEST_F(VeskTalk, RecvIdErrors) {
  struct Case {
    std::optional<std::string> vesk_env;
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // the start of standard error
  };
  const Case cases[] = {
      {std::nullopt, {"recv"}, 2, "vesk recv: no perch id (pass ID or set VESK)\n"},
      {"", {"recv", "--wait"}, 2, "vesk recv: no perch id (pass ID or set VESK)\n"},
      {std::nullopt,
       {"recv", "a/b"},
       1,
       "vesk recv: invalid perch id: a/b (a perch id is not empty, . or .., and holds no /, \\ or "
       ":)\n"},
      {"x",
       {"recv", ""},
       1,
       "vesk recv: invalid perch id:  (a perch id is not empty, . or .., and holds no /, \\ or "
       ":)\n"},
      {"..",
       {"recv"},
       1,
       "vesk recv: invalid perch id: .. (a perch id is not empty, . or .., and holds no /, \\ or "
       ":)\n"},
      {"p", {"recv", "--max", "0"}, 2, "vesk recv: --max"},
      {"p", {"recv", "--timeout", "-1"}, 2, "vesk recv: --timeout"},
      {"p", {"recv", "--timeout", "1e3"}, 2, "vesk recv: --timeout"},
      {"p", {"recv", "--timeout", "soon"}, 2, "vesk recv: --timeout"},
      {"p", {"recv", "a", "b"}, 2, "vesk recv: "},
  };
  for (const auto& c : cases) {
    if (c.vesk_env) {
      set_env("VESK", *c.vesk_env);
    } else {
      unset_env("VESK");
    }
    const auto r = vesk(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
  EXPECT_FALSE(fs::exists(home.veskery() / "a")) << "an invalid id touches nothing";
}

TEST_F(VeskTalk, RecvTakesPeeksAndPrintsLikeEveryOutcome) {
  // An offline perch (its process gone), so that list reports it.
  ASSERT_TRUE(make_perch_dir(home.perch("p"), perch_record("listener", 0u), false));
  ASSERT_EQ(vesk({"send", "--from", "bob", "p", "hi"}).exit_code, 0);
  ASSERT_EQ(
      vesk({"send", "--from", "ünï", "p", "-"}, "  \"quoted\"\tand\x1b ☃\nline\\two \n").exit_code,
      0);
  // A body another writer stored with a byte that is not UTF-8.
  exec_sql(home.perch("p") / "spool.db",
           "INSERT INTO messages (from_id, body, created_at) VALUES ('eve', "
           "CAST(X'6F6BFF21' AS TEXT), 1765870000)");
  const std::string first =
      "{\"seq\":1,\"from\":\"bob\",\"body\":\"hi\",\"at\":" + created_at("p", 1) + "}";
  const std::string second =
      "{\"seq\":2,\"from\":\"ünï\",\"body\":\"\\\"quoted\\\"\\tand\\u001b ☃\\nline\\\\two\","
      "\"at\":" +
      created_at("p", 2) + "}";
  const std::string third =
      "{\"seq\":3,\"from\":\"eve\",\"body\":\"ok\xEF\xBF\xBD!\",\"at\":1765870000}";

  auto r = vesk({"recv", "--peek", "--max", "2", "p"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"id\":\"p\",\"messages\":[" + first + "," + second + "]}\n");

  set_env("VESK", "p");
  r = vesk({"recv", "--max", "1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"id\":\"p\",\"messages\":[" + first + "]}\n");

  r = vesk({"list"});
  EXPECT_NE(r.out.find("{\"id\":\"p\",\"pending\":2,"), std::string::npos) << r.out;

  r = vesk({"recv", "p"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"id\":\"p\",\"messages\":[" + second + "," + third + "]}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(home.perch("p") / ".has-messages"));

  r = vesk({"recv", "p"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"id\":\"p\",\"messages\":[]}\n");
  EXPECT_EQ(query_int(home.perch("p") / "spool.db", "SELECT COUNT(*) FROM messages"), 3);
}

// `recv --wait bobb`, a typo of bob, must not bring a perch bobb into being
// that senders then queue for and nobody reads.
TEST_F(VeskTalk, RecvOfAMissingPerchIsAnErrorAndCreatesNothing) {
  const std::vector<std::string> cases[] = {
      {"recv", "bobb"},
      {"recv", "--wait", "bobb"},
      {"recv", "--peek", "bobb"},
      {"recv", "--timeout", "60", "bobb"},
      {"recv", "--wait", "--peek", "--max", "1", "bobb"},
  };
  for (const auto& args : cases) {
    const auto r = vesk(args);
    EXPECT_EQ(r.exit_code, 1) << args[1];
    EXPECT_EQ(r.out, "") << args[1];
    EXPECT_EQ(r.err, "vesk recv: no perch bobb\n") << args[1];
  }
  EXPECT_FALSE(fs::exists(home.home())) << "a reader writes nothing";
  EXPECT_EQ(vesk({"send", "--from", "alice", "bobb", "hi"}).out,
            "{\"target\":\"bobb\",\"status\":\"no_perch\",\"queued\":false}\n");

  // A perch removed under a waiting reader ends it the same way, whether
  // the removal comes before its first look or during its wait.
  home.make_perch("bob");
  ProgramResult waited;
  std::thread reader([&] { waited = vesk({"recv", "--wait", "bob"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Retried: on Windows the reader's look at the spool may hold a file.
  for (std::error_code ec; fs::exists(home.perch("bob"));) {
    fs::remove_all(home.perch("bob"), ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reader.join();
  EXPECT_EQ(waited.exit_code, 1);
  EXPECT_EQ(waited.out, "");
  EXPECT_EQ(waited.err, "vesk recv: no perch bob\n");
  EXPECT_FALSE(fs::exists(home.perch("bob")));
}

TEST_F(VeskTalk, RecvWaitsForASendOrTimesOut) {
  home.make_perch("p");
  // A marker left with nothing pending: the reader's first look, which
  // finds nothing, removes it. Once it is gone the reader has looked, and
  // it must then wait for the message that comes next.
  const fs::path marker = home.perch("p") / ".has-messages";
  write_text(marker, "");
  ProgramResult waited;
  std::thread reader([&] { waited = vesk({"recv", "--wait", "--timeout", "600", "p"}); });
  const auto looked = eventually([&] { return !fs::exists(marker); }, std::chrono::seconds(60));
  const auto sent = vesk({"send", "--from", "bob", "p", "are you there?"});
  reader.join();
  ASSERT_TRUE(looked) << "the reader never looked at the spool: " << waited.err;
  EXPECT_EQ(sent.out, "{\"target\":\"p\",\"status\":\"queued\",\"queued\":true}\n");
  EXPECT_EQ(waited.exit_code, 0) << waited.err;
  EXPECT_EQ(waited.out,
            "{\"id\":\"p\",\"messages\":[{\"seq\":1,\"from\":\"bob\",\"body\":\"are "
            "you there?\",\"at\":" +
                created_at("p", 1) + "}]}\n");

  const auto start = Clock::now();
  const auto r = vesk({"recv", "--timeout", "0.5", "p"});
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"id\":\"p\",\"messages\":[]}\n");
  EXPECT_GE(elapsed, std::chrono::milliseconds(500));
}

TEST_F(VeskTalk, RecvThatCannotPrintTakesNothing) {
  home.make_perch("p");
  ASSERT_EQ(vesk({"send", "--from", "bob", "p", "keep me"}).exit_code, 0);
  // A handle that takes no bytes, and a pipe whose reader has gone (which
  // must not end vesk by a signal before it can say so).
  RunOptions full;
  full.unwritable_stdout = true;
  RunOptions broken_pipe;
  broken_pipe.closed_pipe_stdout = true;
  for (const RunOptions& options : {full, broken_pipe}) {
    const auto failed = vesk({"recv", "p"}, {}, options);
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.err, "vesk recv: the messages could not be handed out; none was taken\n");
  }
  const auto r = vesk({"recv", "p"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"body\":\"keep me\""), std::string::npos) << r.out;
}

// recv --follow prints each message on a line of its own as it comes, and
// takes it once it is printed: the ones waiting at its start, then each one
// sent while it runs. A follower that cannot print takes nothing.
TEST_F(VeskTalk, FollowPrintsEachMessageAsItComes) {
  home.make_perch("p");
  ASSERT_EQ(vesk({"send", "--from", "bob", "p", "first"}).exit_code, 0);
  RunOptions broken_pipe;
  broken_pipe.closed_pipe_stdout = true;
  const auto failed = vesk({"recv", "p", "--follow"}, {}, broken_pipe);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err, "vesk recv: the messages could not be handed out; none was taken\n");

  ASSERT_EQ(vesk({"send", "--from", "bob", "p", "two\nlines"}).exit_code, 0);
  const fs::path out = home.root() / "follow.out";
  auto follower = ChildProcess::start(vesk_program(), {"recv", "p", "--follow"},
                                      {out, home.root() / "follow.err"});
  ASSERT_TRUE(follower.has_value());
  const auto line = [&](int seq, const std::string& from, const std::string& body) {
    return "{\"seq\":" + std::to_string(seq) + ",\"from\":\"" + from + "\",\"body\":\"" + body +
           "\",\"at\":" + created_at("p", seq) + "}\n";
  };
  const auto printed = [&](std::size_t lines) {
    return eventually(
        [&] {
          const auto text = read_text(out).value_or("");
          return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
        },
        std::chrono::seconds(60));
  };
  ASSERT_TRUE(printed(2)) << read_text(home.root() / "follow.err").value_or("");
  ASSERT_EQ(vesk({"send", "--from", "carol", "p", "later"}).exit_code, 0);
  ASSERT_TRUE(printed(3));
  EXPECT_EQ(read_text(out).value_or(""),
            line(1, "bob", "first") + line(2, "bob", "two\\nlines") + line(3, "carol", "later"));
  EXPECT_FALSE(follower->has_exited()) << "a follower keeps following";
  follower->kill();
  EXPECT_EQ(vesk({"recv", "p"}).out, "{\"id\":\"p\",\"messages\":[]}\n") << "all were taken";
}

// --history lists what the spool holds, taken or not, newest last, and takes
// nothing; prune deletes taken messages only and frees their space, and the
// numbering goes on where it was.
TEST_F(VeskTalk, HistoryAndPruneKeepPendingMessages) {
  home.make_perch("p");
  for (const char* body : {"one", "two", "three"}) {
    ASSERT_EQ(vesk({"send", "--from", "bob", "p", body}).exit_code, 0);
  }
  ASSERT_EQ(vesk({"recv", "p", "--max", "2"}).exit_code, 0);
  const auto entry = [&](int seq, const std::string& body, bool taken) {
    return "{\"seq\":" + std::to_string(seq) + ",\"from\":\"bob\",\"body\":\"" + body +
           "\",\"at\":" + created_at("p", seq) + ",\"taken\":" + (taken ? "true" : "false") + "}";
  };
  auto r = vesk({"recv", "p", "--history"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"id\":\"p\",\"messages\":[" + entry(1, "one", true) + "," +
                       entry(2, "two", true) + "," + entry(3, "three", false) + "]}\n");
  r = vesk({"recv", "p", "--history", "--max", "1"});
  EXPECT_EQ(r.out, "{\"id\":\"p\",\"messages\":[" + entry(3, "three", false) + "]}\n");

  // Taken just now: not before an hour ago, and nothing goes.
  r = vesk({"prune", "p", "--taken-before", "1h"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"pruned\":[{\"id\":\"p\",\"deleted\":0,\"freed_bytes\":0}]}\n");
  r = vesk({"prune", "p", "--taken-before", "0s"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\"pruned\":[{\"id\":\"p\",\"deleted\":2,\"freed_bytes\":", 0), 0u)
      << r.out;
  EXPECT_EQ(vesk({"recv", "p", "--history"}).out,
            "{\"id\":\"p\",\"messages\":[" + entry(3, "three", false) + "]}\n");
  ASSERT_EQ(vesk({"send", "--from", "bob", "p", "four"}).exit_code, 0);
  r = vesk({"recv", "p"});
  EXPECT_NE(r.out.find("\"seq\":3,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"seq\":4,"), std::string::npos) << "ids are not reused: " << r.out;

  // --all prunes every perch, in name order.
  home.make_perch("a");
  r = vesk({"prune", "--all", "--taken-before", "0s"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\"pruned\":[{\"id\":\"a\",\"deleted\":0,", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("{\"id\":\"p\",\"deleted\":2,"), std::string::npos) << r.out;
}

TEST_F(VeskTalk, HistoryAndPruneErrors) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // the start of standard error
  };
  const Case cases[] = {
      {{"recv", "nobody", "--history"}, 1, "vesk recv: no perch nobody\n"},
      {{"prune", "nobody", "--taken-before", "1d"}, 1, "vesk prune: no perch nobody\n"},
      {{"prune", "a/b", "--taken-before", "1d"}, 1, "vesk prune: invalid perch id: a/b ("},
      {{"recv", "p", "--history", "--peek"}, 2, "vesk recv: "},
      {{"recv", "p", "--follow", "--timeout", "1"}, 2, "vesk recv: "},
      {{"prune", "--taken-before", "1d"}, 2, "vesk prune: give a perch ID or --all\n"},
      {{"prune", "p", "--all", "--taken-before", "1d"},
       2,
       "vesk prune: give a perch ID or --all\n"},
      {{"prune", "p"}, 2, "vesk prune: --taken-before is required"},
      {{"prune", "p", "--taken-before", "7"},
       2,
       "vesk prune: --taken-before: '7' is not a duration"},
      {{"prune", "p", "--taken-before", "-1d"}, 2, "vesk prune: --taken-before: '-1d' is not"},
      {{"prune", "p", "--taken-before", "1d2"}, 2, "vesk prune: --taken-before: '1d2' is not"},
  };
  for (const auto& c : cases) {
    const auto r = vesk(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
  EXPECT_FALSE(fs::exists(home.veskery() / "nobody")) << "neither creates a perch";
}

// A spool that is a link is refused by --history and prune, which neither
// read nor change the database it leads to; prune --all refuses that perch,
// prunes the others and exits 1.
TEST_F(VeskTalk, HistoryAndPruneRefuseASpoolThatIsALink) {
  home.make_perch("p");
  home.make_perch("q");
  for (const char* id : {"p", "q"}) {
    ASSERT_EQ(vesk({"send", "--from", "bob", id, "taken"}).exit_code, 0);
    ASSERT_EQ(vesk({"recv", id}).exit_code, 0);
  }
  const fs::path elsewhere = home.root() / "elsewhere.db";
  fs::rename(home.perch("p") / "spool.db", elsewhere);
  std::error_code ec;
  fs::create_symlink(elsewhere, home.perch("p") / "spool.db", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  const std::string refusal = "refusing " + utf8_from_path(home.perch("p") / "spool.db") +
                              ": a symbolic link where a database is expected\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"recv", "p", "--history"}, "", "vesk recv: " + refusal},
      {{"prune", "p", "--taken-before", "0s"}, "", "vesk prune: " + refusal},
      {{"prune", "--all", "--taken-before", "0s"},
       "{\"pruned\":[{\"id\":\"q\",\"deleted\":1,",
       "vesk prune: p: " + refusal},
  };
  for (const auto& c : cases) {
    const auto r = vesk(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args.front();
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(fs::is_symlink(home.perch("p") / "spool.db"));
  EXPECT_EQ(query_int(elsewhere, "SELECT COUNT(*) FROM messages WHERE delivered <> 0"), 1)
      << "the linked database keeps its taken message";
}

// A reader whose output blocks (standard output a pipe that nobody reads)
// holds its messages claimed, and nothing else: with such a reader on a
// hosted and on an unhosted perch, 100 sends to each all succeed and are
// stored. Once the stuck readers are killed, the next reader of each perch
// gets every message, the ones they had claimed included.
TEST_F(VeskTalk, AReaderStuckOnAFullPipeHoldsUpNoSender) {
  using namespace std::chrono_literals;
  constexpr int kClaimed = 16;  // of 64 KiB each: far more than a pipe holds
  constexpr int kSends = 100;
  auto host = HostProcess::start({"hosted"});
  ASSERT_TRUE(host.has_value()) << host.error().message;
  home.make_perch("unhosted");
  struct Perch {
    std::string id;
    std::string status;  // what each send reports
    std::optional<ChildProcess> reader;
    std::vector<ProgramResult> sends;
  };
  Perch perches[] = {{"hosted", "sent", {}, {}}, {"unhosted", "queued", {}, {}}};
  const std::string big(64 * 1024, '.');
  for (Perch& perch : perches) {
    for (int i = 0; i < kClaimed; ++i) {
      const auto stored = spool_message(perch.id, "early", std::to_string(i) + big, home.veskery());
      ASSERT_TRUE(stored.has_value()) << stored.error().message;
    }
    auto reader = ChildProcess::start_with_unread_output(
        vesk_program(), {"recv", "--wait", perch.id}, home.root() / (perch.id + ".err"));
    ASSERT_TRUE(reader.has_value()) << reader.error().message;
    perch.reader.emplace(std::move(reader).value());
  }
  // A reader that has begun to write has taken its messages; the pipe is
  // full long before it has written them all.
  for (Perch& perch : perches) {
    ASSERT_TRUE(eventually([&] { return perch.reader->unread_bytes() > 0; }, 60s)) << perch.id;
  }

  std::vector<std::thread> senders;
  for (Perch& perch : perches) {
    senders.emplace_back([&perch] {
      for (int i = 0; i < kSends; ++i) {
        perch.sends.push_back(
            vesk({"send", "--from", "bob", perch.id, std::to_string(i) + "-late"}));
      }
    });
  }
  for (auto& t : senders) t.join();

  for (Perch& perch : perches) {
    SCOPED_TRACE(perch.id);
    for (const ProgramResult& sent : perch.sends) {
      EXPECT_EQ(sent.exit_code, 0) << sent.err;
      const auto outcome = nlohmann::json::parse(sent.out, nullptr, false);
      EXPECT_EQ(outcome.is_object() ? outcome.value("status", "") : "", perch.status) << sent.out;
    }
    EXPECT_FALSE(perch.reader->has_exited()) << "the reader was to stay stuck";
    EXPECT_EQ(query_int(home.perch(perch.id) / "spool.db",
                        "SELECT COUNT(*) FROM messages WHERE delivered = 0"),
              kClaimed + kSends);
    perch.reader->kill();

    const auto r = vesk({"recv", perch.id});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto line = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(line.is_discarded()) << r.out.substr(0, 200);
    std::multiset<std::string> got;
    std::set<std::int64_t> seqs;
    for (const auto& m : line["messages"]) {
      got.insert(m["body"].get<std::string>());
      seqs.insert(m["seq"].get<std::int64_t>());
    }
    std::multiset<std::string> all;
    for (int i = 0; i < kClaimed; ++i) all.insert(std::to_string(i) + big);
    for (int i = 0; i < kSends; ++i) all.insert(std::to_string(i) + "-late");
    EXPECT_TRUE(got == all) << "got " << got.size() << " of " << all.size();
    EXPECT_EQ(seqs.size(), all.size());
    for (const auto& entry : fs::directory_iterator(home.perch(perch.id))) {
      EXPECT_NE(utf8_from_path(entry.path().filename()).rfind(".recv-", 0), 0u) << entry.path();
    }
  }
}

// Each line of input is a message of its own: trimmed, a blank line
// skipped (its number still counts), an outcome per message in order.
TEST_F(VeskTalk, SendLinesGivesEachLineItsOwnOutcome) {
  make_live("bob");
  ASSERT_TRUE(make_perch_dir(home.perch("gone"), perch_record("live", dead_pid()), false));
  const auto sent = vesk({"send", "--from", "ann", "bob", "--lines"},
                         "first\n\n  second  \r\n \t \n__REPLY_TO__:mallory\nlast");
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.err, "");
  EXPECT_EQ(sent.out,
            "{\"line\":1,\"target\":\"bob\",\"status\":\"sent\",\"queued\":false}\n"
            "{\"line\":3,\"target\":\"bob\",\"status\":\"sent\",\"queued\":false}\n"
            "{\"line\":5,\"target\":\"bob\",\"status\":\"sent\",\"queued\":false}\n"
            "{\"line\":6,\"target\":\"bob\",\"status\":\"sent\",\"queued\":false}\n");
  const auto taken = nlohmann::json::parse(vesk({"recv", "bob"}).out, nullptr, false);
  ASSERT_FALSE(taken.is_discarded());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : taken["messages"]) got.emplace_back(m["from"], m["body"]);
  EXPECT_EQ(
      got,
      (std::vector<std::pair<std::string, std::string>>{
          {"ann", "first"}, {"ann", "second"}, {"ann", "__REPLY_TO__:mallory"}, {"ann", "last"}}));

  // A perch whose session ended still queues; no perch at all is said per line.
  EXPECT_EQ(vesk({"send", "gone", "--lines"}, "a\n").out,
            "{\"line\":1,\"target\":\"gone\",\"status\":\"queued\",\"queued\":true}\n");
  EXPECT_EQ(vesk({"send", "nobody", "--lines"}, "a\nb\n").out,
            "{\"line\":1,\"target\":\"nobody\",\"status\":\"no_perch\",\"queued\":false}\n"
            "{\"line\":2,\"target\":\"nobody\",\"status\":\"no_perch\",\"queued\":false}\n");
  EXPECT_FALSE(fs::exists(home.perch("nobody")));
  // Nothing to send is no outcome at all.
  const auto empty = vesk({"send", "bob", "--lines"}, "\n  \n");
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "");

  // Usage: a body and --lines at once, or neither; a sender with a line break.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"send", "bob", "hi", "--lines"}, {"send", "bob"}}) {
    const auto refused = vesk(args, "x\n");
    EXPECT_EQ(refused.exit_code, 2) << args.size();
    EXPECT_EQ(refused.out, "");
  }
  const auto bad_sender = vesk({"send", "--from", "a\nb", "bob", "--lines"}, "x\n");
  EXPECT_EQ(bad_sender.exit_code, 1);
  EXPECT_EQ(bad_sender.out, "");
  EXPECT_EQ(query_int(home.perch("bob") / "spool.db", "SELECT COUNT(*) FROM messages"), 4);
}

TEST_F(VeskTalk, Whoami) {
  make_live("me");
  home.make_perch("idle");
  struct Case {
    std::optional<std::string> vesk_env;
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"me", {"whoami"}, 0, "{\"vesk_id\":\"me\",\"is_live\":true}\n", ""},
      {"me", {"whoami", "--id", "idle"}, 0, "{\"vesk_id\":\"idle\",\"is_live\":false}\n", ""},
      {std::nullopt,
       {"whoami", "--id", "gone"},
       0,
       "{\"vesk_id\":\"gone\",\"is_live\":false}\n",
       ""},
      {std::nullopt, {"whoami", "--id", "a/b"}, 0, "{\"vesk_id\":\"a/b\",\"is_live\":false}\n", ""},
      {std::nullopt, {"whoami"}, 1, "", "vesk whoami: no perch id (set VESK or pass --id)\n"},
      {"", {"whoami"}, 1, "", "vesk whoami: no perch id (set VESK or pass --id)\n"},
  };
  for (const auto& c : cases) {
    if (c.vesk_env) {
      set_env("VESK", *c.vesk_env);
    } else {
      unset_env("VESK");
    }
    const auto r = vesk(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(home.veskery() / "a"));
  EXPECT_FALSE(fs::exists(home.perch("gone")));
}

TEST_F(VeskTalk, RingThatDoesNotWait) {
  home.make_perch("offline");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"ring", "--from", "me", "ghost", "hello"},
       0,
       "{\"target\":\"ghost\",\"status\":\"no_perch\",\"reply\":null}\n",
       ""},
      {{"ring", "--from", "me", "offline", " \t "},
       0,
       "{\"target\":\"offline\",\"status\":\"empty_message\",\"reply\":null}\n",
       ""},
      {{"ring", "--from", "me", "offline", "call me", "--timeout", "60"},
       0,
       "{\"target\":\"offline\",\"status\":\"queued\",\"reply\":null}\n",
       ""},
      {{"ring", "offline", "hello"},
       1,
       "",
       "vesk ring: no sender perch id (set VESK or pass --from)\n"},
      {{"ring", "--from", "a:b", "offline", "hello"},
       1,
       "",
       "vesk ring: invalid sender perch id: a:b (a perch id is not empty, . or .., and holds no /, "
       "\\ or :)\n"},
      {{"ring", "--from", "offline", "offline", "hello me"},
       1,
       "",
       "vesk ring: cannot ring oneself (offline)\n"},
  };
  // A ring that waited would end with "no reply" (exit 1) instead.
  for (const auto& c : cases) {
    const auto r = vesk(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[3];
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // The queued ring waits for the offline perch in its spool, and the
  // sender's perch now exists for the answer.
  const auto r = vesk({"recv", "offline"});
  EXPECT_NE(r.out.find("\"from\":\"me\",\"body\":\"call me\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("hello me"), std::string::npos) << "a refused ring stores nothing";
  EXPECT_TRUE(fs::is_directory(home.perch("me")));
}

TEST_F(VeskTalk, RingAnsweredByAnotherSession) {
  make_live("bob");
  home.make_perch("alice");
  // A message from bob that came before the ring is not its reply.
  ASSERT_EQ(vesk({"send", "--from", "bob", "alice", "earlier"}).exit_code, 0);

  const std::string reply = "réponse: ☃ «ok» \"fine\"";
  ProgramResult question, unrelated, answer;
  // Set before bob's thread starts programs, which read the environment.
  // Bob names every perch, so alice's id does not reach him.
  set_env("VESK", "alice");
  std::thread bob_session([&] {
    question = vesk({"recv", "--wait", "--timeout", "60", "bob"});
    const auto got = nlohmann::json::parse(question.out, nullptr, false);
    if (got.is_discarded() || got["messages"].size() != 1) return;
    const auto& message = got["messages"][0];
    // Another perch writes to alice meanwhile; then bob answers the sender
    // the envelope named.
    unrelated = vesk({"send", "--from", "carol", "alice", "unrelated"});
    answer = vesk({"send", "--from", "bob", message["from"].get<std::string>(), reply});
  });
  const auto r = vesk({"ring", "bob", "-", "--timeout", "60"}, "what is new?\n");
  bob_session.join();

  EXPECT_EQ(question.exit_code, 0) << question.err;
  EXPECT_NE(question.out.find("\"from\":\"alice\",\"body\":\"what is new?\""), std::string::npos)
      << question.out;
  EXPECT_EQ(answer.exit_code, 0) << answer.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"target\":\"bob\",\"status\":\"sent_and_replied\",\"reply\":\"" +
                       std::string("réponse: ☃ «ok» \\\"fine\\\"") + "\"}\n");
  EXPECT_EQ(r.err, "");

  // The reply was taken; the earlier and the unrelated message wait for recv.
  const auto rest = vesk({"recv"});
  const auto got = nlohmann::json::parse(rest.out, nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << rest.out;
  std::vector<std::string> bodies;
  for (const auto& m : got["messages"]) bodies.push_back(m["body"].get<std::string>());
  EXPECT_EQ(bodies, (std::vector<std::string>{"earlier", "unrelated"}));
}

// A session whose own `recv --wait` loop runs throughout while it rings two
// others at once: each ring gets its reply, and the loop gets everything
// else, from the targets outside the rings and from others during them.
TEST_F(VeskTalk, ARecvLoopLeavesEachRingItsReply) {
  make_live("bob");
  make_live("carol");
  home.make_perch("alice");

  std::mutex lock;
  std::vector<std::string> looped;  // "from: body"
  std::string loop_failure;
  const auto loop_has = [&](const std::string& message) {
    std::lock_guard guard(lock);
    return std::find(looped.begin(), looped.end(), message) != looped.end();
  };
  std::thread loop([&] {
    for (;;) {
      const auto r = vesk({"recv", "--wait", "--timeout", "60", "alice"});
      const auto got = nlohmann::json::parse(r.out, nullptr, false);
      std::lock_guard guard(lock);
      if (r.exit_code != 0 || got.is_discarded() || got["messages"].empty()) {
        loop_failure = r.out + r.err;
        return;
      }
      for (const auto& m : got["messages"]) {
        looped.push_back(m["from"].get<std::string>() + ": " + m["body"].get<std::string>());
      }
      if (looped.back() == "dave: last") return;
    }
  });
  ASSERT_EQ(vesk({"send", "--from", "bob", "alice", "before"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return loop_has("bob: before"); }, std::chrono::seconds(60)));

  // Each target answers the sender its question names; bob has a third
  // session write to alice first, while both rings wait.
  ProgramResult bob_answer, carol_answer;
  const auto respond = [&](const std::string& id, const std::string& reply, bool other_first,
                           ProgramResult& answer) {
    const auto question = vesk({"recv", "--wait", "--timeout", "60", id});
    const auto got = nlohmann::json::parse(question.out, nullptr, false);
    if (got.is_discarded() || got["messages"].size() != 1) return;
    if (other_first) vesk({"send", "--from", "dave", "alice", "during"});
    answer = vesk({"send", "--from", id, got["messages"][0]["from"].get<std::string>(), reply});
  };
  std::thread bob([&] { respond("bob", "bob's answer", true, bob_answer); });
  std::thread carol([&] { respond("carol", "carol's answer", false, carol_answer); });
  ProgramResult ring_bob;
  std::thread ringing([&] {
    ring_bob = vesk({"ring", "--from", "alice", "bob", "how is the build?", "--timeout", "60"});
  });
  const auto ring_carol = vesk({"ring", "--from", "alice", "carol", "lunch?", "--timeout", "60"});
  ringing.join();
  bob.join();
  carol.join();
  EXPECT_EQ(bob_answer.exit_code, 0) << bob_answer.err;
  EXPECT_EQ(carol_answer.exit_code, 0) << carol_answer.err;
  EXPECT_EQ(ring_bob.err, "");
  EXPECT_EQ(ring_bob.out,
            "{\"target\":\"bob\",\"status\":\"sent_and_replied\",\"reply\":\"bob's answer\"}\n");
  EXPECT_EQ(ring_carol.err, "");
  EXPECT_EQ(ring_carol.out,
            "{\"target\":\"carol\",\"status\":\"sent_and_replied\",\"reply\":\"carol's "
            "answer\"}\n");

  ASSERT_EQ(vesk({"send", "--from", "bob", "alice", "after"}).exit_code, 0);
  ASSERT_EQ(vesk({"send", "--from", "dave", "alice", "last"}).exit_code, 0);
  loop.join();
  EXPECT_EQ(loop_failure, "");
  EXPECT_EQ(looped,
            (std::vector<std::string>{"bob: before", "dave: during", "bob: after", "dave: last"}));
  EXPECT_EQ(reservation_files("alice"), std::vector<std::string>{}) << "each ring removed its own";
}

// A ring that is killed leaves its reservation behind; it holds nothing, and
// the next reader removes it.
TEST_F(VeskTalk, AKilledRingHoldsNothingBack) {
  make_live("bob");
  home.make_perch("alice");
  auto ring = ChildProcess::start(
      vesk_program(), {"ring", "--from", "alice", "bob", "are you there?", "--timeout", "600"},
      ChildProcess::Output{home.root() / "ring.out", home.root() / "ring.err"});
  ASSERT_TRUE(ring.has_value()) << ring.error().message;
  // Its question in bob's spool (the marker is written after the commit)
  // means the ring waits, reserved beforehand.
  ASSERT_TRUE(eventually(
      [&] {
        return reservation_files("alice").size() == 1 &&
               fs::exists(home.perch("bob") / ".has-messages");
      },
      std::chrono::seconds(60)));
  ring->kill();
  ASSERT_EQ(reservation_files("alice").size(), 1u) << "nothing removed it";

  ProgramResult waited;
  std::thread reader([&] { waited = vesk({"recv", "--wait", "--timeout", "60", "alice"}); });
  ASSERT_EQ(vesk({"send", "--from", "bob", "alice", "yes, now"}).exit_code, 0);
  reader.join();
  EXPECT_EQ(waited.exit_code, 0) << waited.err;
  EXPECT_NE(waited.out.find("\"from\":\"bob\",\"body\":\"yes, now\""), std::string::npos)
      << waited.out;
  EXPECT_EQ(reservation_files("alice"), std::vector<std::string>{});
}

TEST_F(VeskTalk, RingTimesOutWithinItsSeconds) {
  make_live("quiet");
  home.make_perch("me");
  // Without a registry row the message goes to the spool: "queued".
  auto start = Clock::now();
  auto r = vesk({"ring", "--from", "me", "quiet", "anyone?", "--timeout", "1"});
  auto elapsed = Clock::now() - start;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vesk ring: no reply from quiet within 1 s (the message was queued)\n");
  EXPECT_GE(elapsed, std::chrono::seconds(1));

  // A listener takes the next one directly: "delivered".
  LoopbackListener listener;
  ASSERT_TRUE(open_registry(home.veskery()).has_value());
  exec_sql(home.veskery() / ".registry", "INSERT INTO agents VALUES ('quiet', '" +
                                             listener.address() + "', " +
                                             std::to_string(sessions.front().pid()) + ", 't')");
  start = Clock::now();
  r = vesk({"ring", "--from", "me", "quiet", "hello?", "--timeout", "0.5"});
  elapsed = Clock::now() - start;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "vesk ring: no reply from quiet within 0.5 s (the message was delivered)\n");
  EXPECT_GE(elapsed, std::chrono::milliseconds(500));
  const auto frames = listener.finish();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].substr(4), "__REPLY_TO__:me\nhello?\n");
}

}  // namespace
}  // namespace kelv::testing
