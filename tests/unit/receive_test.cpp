#include "store/receive.h"
#include "vesk/outcomes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#ifdef __linux__
#include <fcntl.h>
#include <stdio.h>
#endif

#include "platform/process.h"
#include "platform/text.h"
#include "store/home.h"
#include "store/reader_claim.h"
#include "store/reply_reservation.h"
#include "store/spool.h"
#include "support/child_process.h"
#include "support/host_process.h"
#include "support/result_assertions.h"
#include "support/sqlite_files.h"
#include "support/temp_home.h"

namespace kelv {
namespace {
namespace fs = std::filesystem;
using testing::exec_sql;
using testing::query_int;
using testing::query_texts;

class ReceiveTest : public testing::HomeTest {
 protected:
  // Its tests run programs, which find the home in the environment.
  ReceiveTest() : HomeTest(testing::TempHome::Env::kelv_home) {}

  fs::path marker(std::string_view id) const { return home_.perch(id) / ".has-messages"; }

  void store(std::string_view id, std::string_view from, std::string_view body) {
    ASSERT_OK(spool_message(id, from, body, veskery_));
  }

  // The bodies of what a receive handed out, in order.
  static std::vector<std::string> bodies(const std::vector<ReceivedMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.body);
    return out;
  }

  std::vector<std::string> take(std::string_view id, ReceiveOptions options = {}) {
    auto taken = receive(home_.as_home(), id, options);
    EXPECT_OK(taken);
    return taken ? bodies(*taken) : std::vector<std::string>{};
  }

  std::vector<std::string> undelivered(std::string_view id) const {
    return query_texts(spool_file(id), "SELECT body FROM messages WHERE delivered = 0 ORDER BY id");
  }
};

TEST_F(ReceiveTest, TakesExactlyThePendingRowsOldestFirstAndDeletesNone) {
  store("p", "x", "seed");  // creates the spool; taken below like the rest
  const std::int64_t now = unix_now();
  // Rows as other writers may leave them, each against the pending rule. The
  // clock keeps running during the test, so no row sits on the boundary.
  struct Row {
    const char* body;
    std::int64_t created_at;
    std::int64_t ttl;
    std::int64_t delivered;
    bool pending;
  };
  const Row rows[] = {
      {"no ttl", now - 100000, 0, 0, true},
      {"ttl not yet run out", now - 10, 3600, 0, true},
      {"ttl run out", now - 3700, 3600, 0, false},
      {"negative ttl never runs out", now - 100000, -5, 0, true},
      {"delivered", now, 0, 1, false},
      {"delivered with another value", now, 0, -7, false},
  };
  for (const auto& r : rows) {
    exec_sql(spool_file("p"),
             "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES "
             "('bob', '" +
                 std::string(r.body) + "', " + std::to_string(r.created_at) + ", " +
                 std::to_string(r.ttl) + ", " + std::to_string(r.delivered) + ")");
  }
  std::vector<std::string> expected{"seed"};
  for (const auto& r : rows) {
    if (r.pending) expected.push_back(r.body);
  }
  ASSERT_EQ(pending_count("p", veskery_).value(), static_cast<std::int64_t>(expected.size()));

  auto taken = receive(home_.as_home(), "p", {});
  ASSERT_OK(taken);
  EXPECT_EQ(bodies(*taken), expected);
  const auto& second = taken->at(1);
  EXPECT_EQ(second.seq, 2);
  EXPECT_EQ(second.from, "bob");
  EXPECT_EQ(second.at, now - 100000);

  EXPECT_EQ(pending_count("p", veskery_).value(), 0);
  EXPECT_EQ(query_int(spool_file("p"), "SELECT COUNT(*) FROM messages"), 7);
  // Taken rows carry the second they were taken; the others are untouched.
  EXPECT_EQ(query_int(spool_file("p"),
                      "SELECT COUNT(*) FROM messages WHERE delivered >= " + std::to_string(now)),
            static_cast<std::int64_t>(expected.size()));
  EXPECT_EQ(undelivered("p"), std::vector<std::string>{"ttl run out"});
  EXPECT_EQ(take("p"), std::vector<std::string>{});
}

TEST_F(ReceiveTest, MaxAndPeek) {
  for (const char* body : {"one", "two", "three", "four"}) store("p", "a", body);
  ReceiveOptions peek;
  peek.peek = true;
  peek.max = 3;
  EXPECT_EQ(take("p", peek), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(undelivered("p").size(), 4u) << "peeking takes nothing";
  EXPECT_TRUE(fs::exists(marker("p"))) << "peeking leaves the marker";

  ReceiveOptions two;
  two.max = 2;
  EXPECT_EQ(take("p", two), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(undelivered("p"), (std::vector<std::string>{"three", "four"}));
  EXPECT_TRUE(fs::exists(marker("p"))) << "messages are left";

  EXPECT_EQ(take("p"), (std::vector<std::string>{"three", "four"}));
  EXPECT_FALSE(fs::exists(marker("p"))) << "none is left";

  ReceiveOptions none;
  none.max = 0;
  none.wait = true;  // takes nothing and does not wait either
  store("p", "a", "five");
  EXPECT_EQ(take("p", none), std::vector<std::string>{});
  EXPECT_EQ(undelivered("p"), std::vector<std::string>{"five"});
}

TEST_F(ReceiveTest, FilterBySenderAndSeqTakesOnlyTheMatch) {
  store("p", "bob", "before");
  const std::int64_t since = last_message_seq("p", veskery_).value();
  store("p", "carol", "unrelated");
  store("p", "bob", "reply");
  store("p", "bob", "second reply");
  ReceiveOptions options;
  options.from = "bob";
  options.after_seq = since;
  options.max = 1;
  EXPECT_EQ(take("p", options), std::vector<std::string>{"reply"});
  EXPECT_EQ(undelivered("p"), (std::vector<std::string>{"before", "unrelated", "second reply"}));
  EXPECT_TRUE(fs::exists(marker("p")));
}

TEST_F(ReceiveTest, AFailedHandOutTakesNothing) {
  store("p", "a", "kept");
  store("p", "a", "kept too");
  int calls = 0;
  const auto refused =
      receive(home_.as_home(), "p", {}, [&](const std::vector<ReceivedMessage>& messages) {
        ++calls;
        EXPECT_EQ(bodies(messages), (std::vector<std::string>{"kept", "kept too"}));
        return false;
      });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "the messages could not be handed out; none was taken");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(undelivered("p"), (std::vector<std::string>{"kept", "kept too"}));
  EXPECT_TRUE(fs::exists(marker("p")));
  EXPECT_EQ(take("p"), (std::vector<std::string>{"kept", "kept too"}));
}

TEST_F(ReceiveTest, WritersAndReadersGoOnWhileAHandOutRuns) {
  store("p", "a", "first");
  store("p", "a", "second");
  for (const bool handed_out : {true, false}) {
    SCOPED_TRACE(handed_out ? "handed out" : "hand-out failed");
    const std::string late = handed_out ? "late" : "later";
    const auto r = receive(home_.as_home(), "p", {}, [&](const std::vector<ReceivedMessage>&) {
      // Inside the hand-out: a store does not wait for it, a reader passes
      // over its claimed messages, a peek and the count still see them.
      EXPECT_OK(spool_message("p", "a", late, veskery_));
      EXPECT_EQ(take("p"), std::vector<std::string>{late});
      ReceiveOptions peek;
      peek.peek = true;
      EXPECT_EQ(take("p", peek), (std::vector<std::string>{"first", "second"}));
      EXPECT_EQ(pending_count("p", veskery_).value(), 2);
      return handed_out;
    });
    EXPECT_EQ(r.has_value(), handed_out);
    EXPECT_EQ(undelivered("p"), handed_out ? std::vector<std::string>{}
                                           : (std::vector<std::string>{"first", "second"}));
    if (handed_out) {
      store("p", "a", "first");
      store("p", "a", "second");
    }
  }
  EXPECT_EQ(take("p"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(query_int(spool_file("p"), "SELECT COUNT(*) FROM messages WHERE deferred <> 0"), 0);
}

// A claim is live only while its reader holds the lock on its file; the next
// reader gives back the rows of any other and removes its file.
TEST_F(ReceiveTest, AClaimNobodyHoldsIsGivenBack) {
  struct Case {
    const char* name;
    bool rows_claimed;
    bool file;  // a .recv- file nobody locks
  };
  const Case cases[] = {
      {"rows of a claim whose file is gone", true, false},
      {"rows of a claim whose file nobody locks", true, true},
      {"a file left after its rows were settled", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("p") + std::to_string(&c - cases);
    for (const char* body : {"a", "b", "c"}) store(id, "x", body);
    const fs::path file = home_.perch(id) / ".recv-77";
    if (c.rows_claimed) exec_sql(spool_file(id), "UPDATE messages SET deferred = 77 WHERE id < 3");
    if (c.file) testing::write_text(file, "1\n");
    EXPECT_EQ(take(id), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(fs::exists(file));
  }

  // One a live reader holds keeps its rows until it ends.
  for (const char* body : {"a", "b", "c"}) store("held", "x", body);
  auto made = ReaderClaim::make(home_.perch("held"));
  ASSERT_OK(made);
  std::optional<ReaderClaim> claim(std::move(made).value());
  exec_sql(spool_file("held"),
           "UPDATE messages SET deferred = " + std::to_string(claim->number()) + " WHERE id < 3");
  EXPECT_EQ(take("held"), std::vector<std::string>{"c"});
  EXPECT_EQ(take("held"), std::vector<std::string>{});
  claim.reset();  // the reader ends, settling nothing
  EXPECT_EQ(take("held"), (std::vector<std::string>{"a", "b"}));
  for (const auto& entry : fs::directory_iterator(home_.perch("held"))) {
    EXPECT_NE(utf8_from_path(entry.path().filename()).rfind(".recv-", 0), 0u) << entry.path();
  }
}

TEST_F(ReceiveTest, RowsOfOtherTypesComeOutAsText) {
  store("p", "a", "first");
  exec_sql(spool_file("p"),
           "INSERT INTO messages (from_id, body, created_at) VALUES "
           "(42, X'68C3A9FF', 1700000000.0)");
  auto taken = receive(home_.as_home(), "p", {});
  ASSERT_OK(taken);
  ASSERT_EQ(taken->size(), 2u);
  EXPECT_EQ(taken->at(1).from, "42");
  EXPECT_EQ(taken->at(1).body, "h\xC3\xA9\xFF");  // the bytes as stored
  EXPECT_EQ(taken->at(1).at, 1700000000);
  EXPECT_EQ(
      to_json(RecvOutcome{"p", {taken->at(1)}}).value(),
      "{\"id\":\"p\",\"messages\":[{\"seq\":2,\"from\":\"42\",\"body\":\"h\xC3\xA9\xEF\xBF\xBD\","
      "\"at\":1700000000}]}");
}

// A reader never creates a perch, however it reads: a mistyped id would
// otherwise turn into a perch that senders queue for and nobody reads.
TEST_F(ReceiveTest, MissingPerchIsAnErrorAndIsNotCreated) {
  struct Case {
    const char* name;
    ReceiveOptions options;
  };
  ReceiveOptions peek, wait, timeout, from;
  peek.peek = true;
  wait.wait = true;
  timeout.wait = true;
  timeout.timeout = std::chrono::seconds(60);
  from.wait = true;
  from.from = "bob";
  const Case cases[] = {{"take", {}},
                        {"peek", peek},
                        {"wait", wait},
                        {"timeout", timeout},
                        {"wait from one sender", from}};
  for (const auto& c : cases) {
    bool handed_out = false;
    const auto taken =
        receive(home_.as_home(), "nobody", c.options, [&](const std::vector<ReceivedMessage>&) {
          handed_out = true;
          return true;
        });
    ASSERT_FALSE(taken.has_value()) << c.name;
    EXPECT_EQ(taken.error().message, "no perch nobody") << c.name;
    EXPECT_FALSE(handed_out) << c.name;
    EXPECT_FALSE(fs::exists(home_.perch("nobody"))) << c.name;
  }
  // A file in a perch's place is no perch either, and stays as it was.
  testing::write_text(home_.perch("plain"), "x");
  const auto plain = receive(home_.as_home(), "plain", {});
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message, "no perch plain");
  EXPECT_EQ(testing::read_text(home_.perch("plain")), "x");

  for (const char* id : {"", ".", "..", "a/b", "a\\b", "c:x"}) {
    const auto invalid = receive(home_.as_home(), id, {});
    ASSERT_FALSE(invalid.has_value()) << id;
    EXPECT_EQ(invalid.error().message, invalid_perch_id_message(id));
  }
}

// A ring's reservation keeps its target's later messages from readers that
// name no sender, for as long as the ring's process lives and its time has
// not run out; a stale one holds nothing and is removed.
TEST_F(ReceiveTest, ReservationsHoldBackOnlyWhileTheirRingLives) {
  auto sleeper = testing::start_sleeper();
  ASSERT_OK(sleeper);
  const std::uint32_t live = sleeper->pid();
  const std::uint32_t dead = testing::dead_pid();
  const std::int64_t now = unix_now();
  struct Case {
    const char* name;
    std::uint32_t pid;
    std::int64_t expires_at;
    ReceiveOptions options;
    std::vector<std::string> taken;
    bool file_stays;
  };
  ReceiveOptions peek, from_bob;
  peek.peek = true;
  from_bob.from = "bob";
  const std::int64_t later = now + 3600;
  const Case cases[] = {
      {"live ring", live, later, {}, {"bob before", "carol during"}, true},
      {"peek shows all", live, later, peek, {"bob before", "bob reply", "carol during"}, true},
      {"a reader of the target's messages",
       live,
       later,
       from_bob,
       {"bob before", "bob reply"},
       true},
      {"dead ring", dead, later, {}, {"bob before", "bob reply", "carol during"}, false},
      {"ring whose time ran out",
       live,
       now - 1,
       {},
       {"bob before", "bob reply", "carol during"},
       false},
  };
  for (const auto& c : cases) {
    const std::string id = std::string("p-") + std::to_string(&c - cases);
    store(id, "bob", "bob before");
    const std::int64_t since = last_message_seq(id, veskery_).value();
    auto held =
        HeldReservation::write(home_.perch(id), Reservation{c.pid, "bob", since, c.expires_at});
    ASSERT_OK(held);
    store(id, "bob", "bob reply");
    store(id, "carol", "carol during");
    EXPECT_EQ(take(id, c.options), c.taken) << c.name;
    EXPECT_EQ(fs::exists(held->file()), c.file_stays) << c.name;
    held->release();
    EXPECT_FALSE(fs::exists(held->file())) << c.name;
  }

  // Several rings of one perch at once, and files that are no reservation.
  store("q", "bob", "bob before");
  store("q", "carol", "carol before");
  const std::int64_t since = last_message_seq("q", veskery_).value();
  auto to_bob = HeldReservation::write(home_.perch("q"), Reservation{live, "bob", since, later});
  auto to_carol =
      HeldReservation::write(home_.perch("q"), Reservation{live, "carol", since, later});
  ASSERT_OK(to_bob);
  ASSERT_OK(to_carol);
  testing::write_text(home_.perch("q") / ".ring-1-0-0", "not a reservation");
  testing::write_text(home_.perch("q") / ".ring-2-0-0.tmp-2",
                      std::to_string(live) + "\n0\n" + std::to_string(later) + "\ndave");
  for (const char* from : {"bob", "carol", "dave", "erin"}) store("q", from, from);
  EXPECT_EQ(take("q"), (std::vector<std::string>{"bob before", "carol before", "dave", "erin"}));
  EXPECT_TRUE(fs::exists(home_.perch("q") / ".ring-1-0-0")) << "not ours to remove";
  to_bob->release();
  EXPECT_EQ(take("q"), std::vector<std::string>{"bob"});
  EXPECT_EQ(undelivered("q"), std::vector<std::string>{"carol"});
}

// A waiting reader takes what a ring held back once the ring is gone, though
// nothing is written then that its watch could see.
TEST_F(ReceiveTest, AWaitingReaderTakesWhatADeadRingHeldBack) {
  auto sleeper = testing::start_sleeper();
  ASSERT_OK(sleeper);
  store("r", "carol", "before");
  ASSERT_EQ(take("r"), std::vector<std::string>{"before"});
  const std::int64_t since = last_message_seq("r", veskery_).value();
  auto held = HeldReservation::write(home_.perch("r"),
                                     Reservation{sleeper->pid(), "bob", since, unix_now() + 3600});
  ASSERT_OK(held);
  store("r", "bob", "bob reply");
  ReceiveOptions wait;
  wait.wait = true;
  wait.timeout = std::chrono::seconds(120);
  auto reader = std::async(std::launch::async, [&] { return receive(home_.as_home(), "r", wait); });
  // Held back while the ring lives (and by now, most likely, waiting).
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  sleeper->kill();  // the ring dies without a word
  const auto got = reader.get();
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].body, "bob reply");
}

TEST_F(ReceiveTest, ConcurrentReadersNeverShareAMessage) {
  constexpr int kBefore = 150, kDuring = 150, kReaders = 4;
  for (int i = 0; i < kBefore; ++i) store("p", "a", std::to_string(i));
  std::mutex lock;
  std::vector<std::int64_t> seen;
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int i = kBefore; i < kBefore + kDuring; ++i) {
      if (!spool_message("p", "a", std::to_string(i), veskery_)) ++failures;
    }
    writing = false;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      ReceiveOptions options;
      options.max = 7;
      for (;;) {
        const bool last_round = !writing;
        auto taken = receive(home_.as_home(), "p", options);
        if (!taken) {
          ++failures;
          return;
        }
        {
          std::lock_guard guard(lock);
          for (const auto& m : *taken) seen.push_back(m.seq);
        }
        if (taken->empty() && last_round) return;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures, 0);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a message came twice";
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kBefore + kDuring));
  EXPECT_EQ(pending_count("p", veskery_).value(), 0);
}

TEST_F(ReceiveTest, AReaderKilledWhileHandingOutLosesNothing) {
  for (const char* body : {"a", "b", "c"}) store("p", "x", body);
  const fs::path signal = home_.root() / "handed-out";
  auto reader = testing::ChildProcess::start(testing::test_program(KELV_KELV_READER_EXE),
                                             {"p", utf8_from_path(signal)});
  ASSERT_OK(reader);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(signal) && !reader->has_exited() &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(signal)) << "the reader never handed out";
  // Its messages are claimed now, and the spool is free: a writer stores, and
  // a second reader takes what is not claimed.
  store("p", "x", "d");
  EXPECT_EQ(take("p"), std::vector<std::string>{"d"});
  EXPECT_EQ(pending_count("p", veskery_).value(), 3) << "claimed, not yet taken";
  // Killed between its claim and its settle, it takes nothing.
  terminate_process(reader->pid());
  reader->wait();
  auto again = receive(home_.as_home(), "p", {});
  ASSERT_OK(again);
  EXPECT_EQ(bodies(*again), (std::vector<std::string>{"a", "b", "c"}));
  std::string seqs;
  for (const auto& m : *again) seqs += std::to_string(m.seq) + "\n";
  EXPECT_EQ(testing::read_text(signal).value_or(""), seqs) << "the same seqs come again";
}

TEST_F(ReceiveTest, MarkerGoesOnlyWhenNothingIsPending) {
  home_.make_perch("p");
  const fs::path dir = home_.perch("p");
  struct Case {
    const char* name;
    std::vector<std::optional<std::int64_t>> counts;  // what each count returns
    bool store_during_first_count;
    bool kept;
  };
  const Case cases[] = {
      {"pending mail keeps it", {1}, false, true},
      {"nothing pending removes it", {0, 0}, false, false},
      {"a count that fails keeps it", {std::nullopt}, false, true},
      {"a failing recount puts it back", {0, std::nullopt}, false, true},
      // A writer commits after the first count and writes its marker before
      // the removal: the recount sees its row and the marker comes back.
      {"mail stored meanwhile puts it back", {0, 1}, true, true},
  };
  for (const auto& c : cases) {
    testing::write_text(marker("p"), "");
    std::size_t call = 0;
    clear_has_messages(dir, [&]() -> std::optional<std::int64_t> {
      const auto n = c.counts.at(call);
      if (call++ == 0 && c.store_during_first_count) store("p", "w", "meanwhile");
      return n;
    });
    EXPECT_EQ(call, c.counts.size()) << c.name;
    EXPECT_EQ(fs::exists(marker("p")), c.kept) << c.name;
  }

  // Nothing to do without a marker, and no count is made.
  fs::remove(marker("p"));
  bool counted = false;
  clear_has_messages(dir, [&]() -> std::optional<std::int64_t> {
    counted = true;
    return 0;
  });
  EXPECT_FALSE(counted);
  EXPECT_FALSE(fs::exists(marker("p")));
}

TEST_F(ReceiveTest, WaitingEndsWithAMessageATimeOutOrARemovedPerch) {
  ReceiveOptions wait;
  wait.wait = true;
  wait.timeout = std::chrono::seconds(60);
  std::atomic<std::uint64_t> wakeups{0};
  wait.wakeups = &wakeups;

  // A message stored while the reader waits. A marker left with nothing
  // pending goes with the reader's first look, which finds nothing: from
  // then on the reader has to wait for the message, and wakes once for it.
  home_.make_perch("late");
  testing::write_text(marker("late"), "");
  bool looked = false;
  std::thread sender([&] {
    looked =
        testing::eventually([&] { return !fs::exists(marker("late")); }, std::chrono::seconds(60));
    store("late", "a", "worth the wait");
  });
  EXPECT_EQ(take("late", wait), std::vector<std::string>{"worth the wait"});
  sender.join();
  EXPECT_TRUE(looked) << "the reader never looked";
  EXPECT_EQ(wakeups.load(), 1u);

  // A time-out hands out the empty list.
  home_.make_perch("fresh");
  wait.timeout = std::chrono::milliseconds(200);
  int calls = 0;
  const auto began = std::chrono::steady_clock::now();
  auto timed_out =
      receive(home_.as_home(), "fresh", wait, [&](const std::vector<ReceivedMessage>& messages) {
        ++calls;
        return messages.empty();
      });
  ASSERT_OK(timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(200));
  EXPECT_TRUE(timed_out->empty());
  EXPECT_EQ(calls, 1);

  // However the perch goes while the reader waits, the reader ends the same
  // way and does not bring it back.
  wait.timeout.reset();
  struct Case {
    const char* name;
    std::function<void(const fs::path& perch, const fs::path& away)> go;
  };
  const Case cases[] = {
      // Retried: on Windows the reader's look at the spool may hold a file,
      // and a look between two removals brings the spool back.
      {"removed",
       [](const fs::path& perch, const fs::path&) {
         for (std::error_code ec; fs::exists(perch);) {
           fs::remove_all(perch, ec);
           if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }
       }},
      // In one step, so that the reader never meets a half-removed perch.
      {"moved out of the home",
       [](const fs::path& perch, const fs::path& away) {
         for (std::error_code ec; fs::exists(perch);) {
           fs::rename(perch, away, ec);
           if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }
       }},
      {"renamed to an id that is not a perch's",
       [](const fs::path& perch, const fs::path&) {
         for (std::error_code ec; fs::exists(perch);) {
           fs::rename(perch, perch.parent_path() / ".renamed-perch", ec);
           if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("gone").append(std::to_string(&c - cases));
    home_.make_perch(id);
    // Removed once the reader has looked (it took the marker) and waits.
    testing::write_text(marker(id), "");
    looked = false;
    std::thread remover([&] {
      looked =
          testing::eventually([&] { return !fs::exists(marker(id)); }, std::chrono::seconds(60));
      c.go(home_.perch(id), home_.root() / ("removed-" + id));
    });
    const auto removed = receive(home_.as_home(), id, wait);
    remover.join();
    EXPECT_TRUE(looked) << "the reader never looked";
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().message, "no perch " + id);
    EXPECT_FALSE(fs::exists(home_.perch(id)));
  }
}

// An idle reader sleeps through whatever is not its news: other files in its
// perch, other perches coming and going, other perches' mail. It wakes only
// when its own perch has some.
TEST_F(ReceiveTest, AnIdleReaderSleepsThroughOtherChanges) {
  home_.make_perch("idle");
  testing::write_text(marker("idle"), "");
  ReceiveOptions wait;
  wait.wait = true;
  // Longer than a reader that looked by itself every two seconds would sleep.
  wait.timeout = std::chrono::milliseconds(3000);
  std::atomic<std::uint64_t> wakeups{0};
  wait.wakeups = &wakeups;
  bool looked = false;
  std::thread others([&] {
    // After the reader's first look (it took the marker).
    looked =
        testing::eventually([&] { return !fs::exists(marker("idle")); }, std::chrono::seconds(60));
    testing::write_text(home_.perch("idle") / "notes", "x");
    home_.make_perch("other");
    store("other", "a", "not for idle");
    fs::rename(home_.perch("other"), home_.perch("other-2"));
    fs::remove_all(home_.perch("other-2"));
  });
  auto taken = receive(home_.as_home(), "idle", wait);
  others.join();
  EXPECT_TRUE(looked) << "the reader never looked";
  ASSERT_OK(taken);
  EXPECT_TRUE(taken->empty());
  EXPECT_EQ(wakeups.load(), 0u);
}

#ifdef __linux__
// A perch directory replaced under a waiting reader by another of the same
// name (in one step, so that the id never names nothing): the reader goes on
// with the new one.
TEST_F(ReceiveTest, AWaitingReaderGoesOnWithAPerchPutInItsPlace) {
  home_.make_perch("p");
  testing::write_text(marker("p"), "");
  store("q", "a", "in the new directory");
  ReceiveOptions wait;
  wait.wait = true;
  wait.timeout = std::chrono::seconds(60);
  bool looked = false;
  std::thread swapper([&] {
    looked =
        testing::eventually([&] { return !fs::exists(marker("p")); }, std::chrono::seconds(60));
    ASSERT_EQ(::renameat2(AT_FDCWD, home_.perch("q").c_str(), AT_FDCWD, home_.perch("p").c_str(),
                          RENAME_EXCHANGE),
              0);
  });
  EXPECT_EQ(take("p", wait), std::vector<std::string>{"in the new directory"});
  swapper.join();
  EXPECT_TRUE(looked) << "the reader never looked";
}
#endif

}  // namespace
}  // namespace kelv
