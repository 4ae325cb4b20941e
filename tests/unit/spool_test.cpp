/*
 * Checks the message store that each perch keeps in its spool.db: creating and upgrading the
 * table, the rule for pending rows, single and batch writes, and many writers at once. The tests
 * enter through pending_count, spool_message or SpoolWriter, which make the perch directory and
 * the database on first use, and then read the file with separate SQL helpers, so that a wrong row
 * cannot hide behind the code that wrote it. Writing also leaves an empty .has-messages marker
 * beside the database. Failed calls must leave no partial rows and no stray files.
 */
#include "store/spool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "store/home.h"
#include "store/sqlite_db.h"
#include "support/child_process.h"
#include "support/result_assertions.h"
#include "support/sqlite_files.h"
#include "support/temp_home.h"

namespace kelv {
namespace {
namespace fs = std::filesystem;
using testing::exec_sql;
using testing::query_int;
using testing::query_text;
using testing::query_texts;

// Compared character for character with sqlite_master, where SQLite keeps the text of the CREATE
// statement. Line breaks and indentation inside this string therefore count, and reformatting it
// breaks the test.
constexpr const char* kMessagesSchema = R"(CREATE TABLE messages (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            from_id TEXT NOT NULL,
            body TEXT NOT NULL,
            created_at INTEGER NOT NULL,
            ttl_seconds INTEGER NOT NULL DEFAULT 0,
            delivered INTEGER NOT NULL DEFAULT 0,
            deferred INTEGER NOT NULL DEFAULT 0
        ))";

class SpoolTest : public testing::HomeTest {
 protected:
  // Its tests run programs, which find the home in the environment.
  SpoolTest() : HomeTest(testing::TempHome::Env::kelv_home) {}
};

// Even a mere count sets up the perch: for an unknown id it makes the directory, the database and
// the table, and then answers 0.
TEST_F(SpoolTest, CountingCreatesAnEmptySpoolWithTheStoredSchema) {
  ASSERT_FALSE(path_exists(home_.perch("fresh")));
  const auto pending = pending_count("fresh", veskery_);
  ASSERT_OK(pending);
  EXPECT_EQ(*pending, 0);
  ASSERT_TRUE(fs::is_directory(home_.perch("fresh")));
  EXPECT_EQ(
      query_text(spool_file("fresh"), "SELECT sql FROM sqlite_master WHERE name = 'messages'"),
      kMessagesSchema);
  // WAL mode is recorded in the database file, so another connection sees it as well.
  EXPECT_EQ(query_text(spool_file("fresh"), "PRAGMA journal_mode"), "wal");
  const auto stats = spool_stats("fresh", veskery_);
  ASSERT_OK(stats);
  EXPECT_EQ(stats->messages, 0);
  // Over no rows the total must still be a number, where a bare SQL SUM would give NULL.
  EXPECT_EQ(stats->body_chars, 0);
  // Permission bits are checked on POSIX systems only; there the directory must be open to its
  // owner and nobody else (0700).
  if (fs::path::preferred_separator == '/') {
    EXPECT_EQ(fs::status(home_.perch("fresh")).permissions() & fs::perms::all,
              fs::perms::owner_all);
  }
}

TEST_F(SpoolTest, OldTableGainsBothColumnsOnce) {
  home_.make_perch("old");
  // Creates the database without a messages table, so that the old five-column layout can be put
  // in by hand before a spool function sees the file.
  ASSERT_TRUE(Database::open(spool_file("old")).has_value());
  exec_sql(
      spool_file("old"),
      "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
      "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
      "INSERT INTO messages (from_id, body, created_at) VALUES ('x', 'kept', 5)");

  ASSERT_TRUE(pending_count("old", veskery_).has_value());
  const auto columns =
      query_texts(spool_file("old"), "SELECT name FROM pragma_table_info('messages')");
  EXPECT_EQ(columns, (std::vector<std::string>{"id", "from_id", "body", "created_at", "ttl_seconds",
                                               "delivered", "deferred"}));
  // The row written before the upgrade survives and gets 0 in both new columns, so an old message
  // counts as not yet delivered.
  EXPECT_EQ(query_int(spool_file("old"),
                      "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
                      "deferred = 0 AND body = 'kept'"),
            1);
  const std::string schema =
      query_text(spool_file("old"), "SELECT sql FROM sqlite_master WHERE name = 'messages'");

  // SQLite rejects adding a column that exists, so the second call has to notice the upgraded
  // table and leave its stored schema unchanged.
  ASSERT_TRUE(pending_count("old", veskery_).has_value());
  EXPECT_EQ(query_text(spool_file("old"), "SELECT sql FROM sqlite_master WHERE name = 'messages'"),
            schema);
  EXPECT_EQ(query_texts(spool_file("old"), "SELECT name FROM pragma_table_info('messages')"),
            columns);
}

// A row is pending while delivered is 0 and either ttl_seconds is zero or less, or now has not
// passed created_at + ttl_seconds. With 1000 and 60 the end is 1060: still pending at 1060,
// expired at 1061. The time 4'000'000'000 does not fit a signed 32-bit integer, so those cases
// need 64-bit arithmetic too.
TEST_F(SpoolTest, PendingRuleWithItsInclusiveEnd) {
  struct Case {
    const char* name;
    std::int64_t created_at, ttl_seconds, delivered, now;
    std::int64_t pending;
  };
  const Case cases[] = {
      {"last second of a 60 s life", 1000, 60, 0, 1060, 1},
      {"first second after it", 1000, 60, 0, 1061, 0},
      {"negative ttl never expires", 1000, -5, 0, 4'000'000'000, 1},
      {"zero ttl never expires", 1000, 0, 0, 4'000'000'000, 1},
      {"delivered", 1000, 0, 1, 1000, 0},
      {"delivered by any non-zero value", 1000, 0, -7, 1000, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "boundary-" + std::to_string(n++);
    // Called to create the spool and its table, which the raw INSERT needs.
    ASSERT_TRUE(pending_count(id, veskery_).has_value());
    exec_sql(spool_file(id),
             "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES "
             "('x', 'b', " +
                 std::to_string(c.created_at) + ", " + std::to_string(c.ttl_seconds) + ", " +
                 std::to_string(c.delivered) + ")");
    // The time is passed in, so the boundary second is hit exactly, whatever the clock says.
    const auto pending = pending_count_at(id, veskery_, c.now);
    ASSERT_OK(pending);
    EXPECT_EQ(*pending, c.pending);
    // The stats count every row, whatever its state.
    const auto stats = spool_stats(id, veskery_);
    ASSERT_OK(stats);
    EXPECT_EQ(stats->messages, 1);
  }
}

TEST_F(SpoolTest, StoresTheMessageAsPassedAndTruncatesTheMarker) {
  // The old content shows that storing empties an existing marker instead of appending to it or
  // leaving it alone.
  testing::write_text(home_.perch("to") / ".has-messages", "left over");
  // The exact second of storing is unknown, so clock readings before and after the call bracket
  // it.
  const std::int64_t before = unix_now();
  const std::string body = "  x \n";  // stored with its blanks
  const auto stored = spool_message("to", "from", body, veskery_);
  ASSERT_OK(stored);
  const std::int64_t after = unix_now();

  EXPECT_EQ(query_text(spool_file("to"), "SELECT from_id FROM messages"), "from");
  EXPECT_EQ(query_text(spool_file("to"), "SELECT body FROM messages"), body);
  const std::int64_t created = query_int(spool_file("to"), "SELECT created_at FROM messages");
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  EXPECT_EQ(query_int(spool_file("to"), "SELECT ttl_seconds + delivered + deferred FROM messages"),
            0);
  EXPECT_EQ(testing::read_text(home_.perch("to") / ".has-messages"), "");

  // Pending until marked delivered; still counted by the stats afterwards.
  EXPECT_EQ(pending_count("to", veskery_).value(), 1);
  exec_sql(spool_file("to"), "UPDATE messages SET delivered = 1");
  const std::string umlauts = "\xC3\xA4\xC3\xB6\xC3\xBC";  // 3 characters, 6 bytes
  ASSERT_TRUE(spool_message("to", "from", umlauts, veskery_).has_value());
  // Two rows exist by now, but the first is marked delivered, which leaves one pending.
  EXPECT_EQ(pending_count("to", veskery_).value(), 1);
  const auto stats = spool_stats("to", veskery_);
  ASSERT_OK(stats);
  EXPECT_EQ(stats->messages, 2);
  // The first body has 5 characters (two blanks, x, blank, line feed) and the second 3. Counting
  // bytes would give 11 instead of 8, and skipping the delivered row would give 3.
  EXPECT_EQ(stats->body_chars, 5 + 3);
}

TEST_F(SpoolTest, WriterStoresABatchWholeOrNotAtAll) {
  auto writer = SpoolWriter::open("host", veskery_, std::chrono::milliseconds(50));
  ASSERT_OK(writer);
  // An empty sender and an empty body are valid entries: the columns forbid NULL, not empty text.
  // Blanks are kept as they are.
  const std::vector<SpoolEntry> batch = {{"a", "one"}, {"", " two\n"}, {"c", ""}};
  // The time passed here becomes created_at of every row in the batch.
  ASSERT_TRUE(writer->store(batch, 1000).has_value());
  EXPECT_EQ(query_texts(spool_file("host"),
                        "SELECT from_id || '|' || body || '|' || created_at || '|' || ttl_seconds "
                        "|| '|' || delivered || '|' || deferred FROM messages ORDER BY id"),
            (std::vector<std::string>{"a|one|1000|0|0|0", "| two\n|1000|0|0|0", "c||1000|0|0|0"}));
  EXPECT_TRUE(path_exists(home_.perch("host") / ".has-messages"));

  // A row that fails half-way takes the rows before it in the batch along.
  exec_sql(spool_file("host"),
           "CREATE TRIGGER no_bad BEFORE INSERT ON messages WHEN new.body = 'bad' "
           "BEGIN SELECT RAISE(ABORT, 'bad body'); END");
  // RAISE(ABORT) undoes just the failing INSERT and leaves the transaction open, so "fine"
  // disappears only if the writer rolls back the batch itself. The count then stays at 3. A
  // transaction left open would also get in the way of the next store.
  const std::vector<SpoolEntry> failing = {{"x", "fine"}, {"x", "bad"}};
  const auto stored = writer->store(failing, 1001);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message, "bad body");
  // Busy is reserved for locks, where trying again can help; the same bad row would fail each
  // time.
  EXPECT_NE(stored.error().code, ErrorCode::busy);
  EXPECT_EQ(query_int(spool_file("host"), "SELECT COUNT(*) FROM messages"), 3);
  // The writer is usable again afterwards.
  ASSERT_TRUE(writer->store(std::vector<SpoolEntry>{{"x", "after"}}, 1002).has_value());
  EXPECT_EQ(query_int(spool_file("host"), "SELECT COUNT(*) FROM messages"), 4);
}

TEST_F(SpoolTest, WriterReportsAnotherWritersLockAsBusy) {
  auto writer = SpoolWriter::open("host", veskery_, std::chrono::milliseconds(20));
  ASSERT_OK(writer);
  auto other = open_spool("host", veskery_);
  ASSERT_TRUE(other.has_value());
  // Takes the write lock at once, before anything is written, so the writer's attempt meets it for
  // certain.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").has_value());
  const std::vector<SpoolEntry> batch = {{"a", "waiting"}};
  const auto stored = writer->store(batch, 1000);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().code, ErrorCode::busy) << stored.error().message;
  ASSERT_TRUE(other->exec("COMMIT").has_value());
  const auto again = writer->store(batch, 1000);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(failed_with(again, ErrorCode::busy));
  // A single row shows that the refused attempt left nothing behind, so a caller may pass the same
  // batch again without storing it twice.
  EXPECT_EQ(query_texts(spool_file("host"), "SELECT body FROM messages"),
            std::vector<std::string>{"waiting"});
}

TEST_F(SpoolTest, InvalidIdsTouchNothing) {
  for (const char* id : {"..", ".", "", "a/b", "a\\b", "c:x"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(spool_message(id, "from", "body", veskery_).has_value());
    EXPECT_FALSE(pending_count(id, veskery_).has_value());
  }
  // ".." would have named the home itself.
  EXPECT_FALSE(path_exists(home_.home() / "spool.db"));
  EXPECT_FALSE(path_exists(home_.home() / ".has-messages"));
  // Not even the first part of "a/b" was created as a directory.
  EXPECT_TRUE(fs::is_empty(veskery_));
}

// The perch directory cannot be made where a file stands: the call must report a reason and leave
// the file's content alone.
TEST_F(SpoolTest, FileWhereThePerchDirectoryShouldBe) {
  testing::write_text(home_.perch("blocked"), "not a directory");
  const auto stored = spool_message("blocked", "from", "body", veskery_);
  ASSERT_FALSE(stored.has_value());
  EXPECT_FALSE(stored.error().message.empty());
  EXPECT_EQ(testing::read_text(home_.perch("blocked")), "not a directory");
}

// Concurrent first users of one fresh spool all wait for each other instead
// of failing with "database is locked" (the busy timeout must be in force
// before the switch to WAL).
constexpr int kWriters = 8;
// With 8 writers each round stores 8 * 50 = 400 messages.
constexpr int kMessagesEach = 50;
// The race lies in the first use of a spool, so repeating it takes a new round with a new id; more
// messages into the same spool would not bring it back.
constexpr int kRounds = 3;

TEST_F(SpoolTest, ThreadsStoringIntoOneFreshSpoolLoseNothing) {
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "threads-" + std::to_string(round);
    std::mutex mutex;
    std::vector<std::string> errors;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      // w is copied because the loop goes on changing it while the thread runs. The rest is
      // captured by reference and outlives the threads, which are joined within the round.
      writers.emplace_back([&, w] {
        for (int i = 0; i < kMessagesEach; ++i) {
          const auto body = std::to_string(w) + "/" + std::to_string(i);
          const auto stored = spool_message(id, "writer", body, veskery_);
          if (stored) continue;
          // Guards errors, which all threads share. Failures are collected here and checked on the
          // main thread.
          std::lock_guard lock(mutex);
          errors.push_back(stored.error().message);
        }
      });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(errors, std::vector<std::string>{}) << "round " << round;
    // Bodies such as "3/17" are unique within a round, so counting distinct ones shows a lost
    // message even if another was stored twice.
    EXPECT_EQ(query_int(spool_file(id), "SELECT COUNT(DISTINCT body) FROM messages"),
              kWriters * kMessagesEach)
        << "round " << round;
  }
}

TEST_F(SpoolTest, ProcessesStoringIntoOneFreshSpoolLoseNothing) {
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "processes-" + std::to_string(round);
    std::vector<testing::ChildProcess> writers;
    for (int w = 0; w < kWriters; ++w) {
      // The child gets the id and the number of messages but no path; it finds the home through
      // the environment set by the fixture.
      auto child = testing::ChildProcess::start(testing::test_program(KELV_KELV_SPOOLER_EXE),
                                                {id, std::to_string(kMessagesEach)});
      ASSERT_OK(child);
      writers.push_back(std::move(child).value());
    }
    // Every child must have ended before the rows are counted.
    for (auto& child : writers) {
      EXPECT_EQ(child.wait().exit_code, 0) << "round " << round << ", pid " << child.pid();
    }
    EXPECT_EQ(query_int(spool_file(id), "SELECT COUNT(DISTINCT from_id || body) FROM messages"),
              kWriters * kMessagesEach)
        << "round " << round;
  }
}

}  // namespace
}  // namespace kelv
