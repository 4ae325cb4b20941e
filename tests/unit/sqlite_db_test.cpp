/*
 * Checks the layer over SQLite: opening files, statements with typed columns, and transactions.
 * Failures come back as values carrying a message, and a lock held elsewhere has its own code,
 * busy. A statement is prepared, bound, stepped and then read; a transaction ends by commit,
 * rollback or leaving scope, and only commit keeps its rows.
 */
#include "store/sqlite_db.h"

#include <gtest/gtest.h>

#include "store/home.h"
#include "support/result_assertions.h"
#include "support/sqlite_files.h"
#include "support/temp_home.h"

namespace kelv {
namespace {

TEST(Database, OpeningAnExistingFileNeverCreatesOne) {
  testing::TempHome home;
  const auto file = home.root() / "absent.db";
  const auto db = Database::open(file, Database::OpenMode::existing);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().message, "unable to open database file");
  EXPECT_FALSE(path_exists(file));
  // The default mode does create the file, after which the call that failed above succeeds on the
  // same path.
  EXPECT_TRUE(Database::open(file).has_value());
  EXPECT_TRUE(Database::open(file, Database::OpenMode::existing).has_value());
}

TEST(Database, StatementsBindStepAndReadTypedColumns) {
  testing::TempHome home;
  auto db = Database::open(home.root() / "t.db");
  ASSERT_OK(db);

  const auto bad = db->prepare("SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "near \"SELEC\": syntax error");

  // Two parameters, counted from 1, and three columns, counted from 0: binding 3 and reading
  // column 3 are both out of range.
  auto stmt = db->prepare("SELECT ?1, ?2, NULL");
  ASSERT_OK(stmt);
  ASSERT_TRUE(stmt->bind(1, std::string_view("t\0x", 3)).has_value());  // the length counts
  // This is -2^32, whose low 32 bits are all zero: a cut to 32 bits would read back as 0.
  ASSERT_TRUE(stmt->bind(2, std::int64_t{-4294967296}).has_value());
  EXPECT_FALSE(stmt->bind(3, std::int64_t{0}).has_value());
  EXPECT_FALSE(stmt->column_text(0).has_value());  // no row yet
  ASSERT_EQ(stmt->step().value(), Step::row);
  EXPECT_EQ(stmt->column_text(0).value(), std::string("t\0x", 3));
  EXPECT_EQ(stmt->column_int64(1).value(), -4294967296);
  // A column of another type is an error; SQLite itself would silently convert it.
  EXPECT_EQ(stmt->column_int64(0).error().message, "column 0 holds text, not an integer");
  EXPECT_EQ(stmt->column_text(1).error().message, "column 1 holds an integer, not text");
  EXPECT_EQ(stmt->column_type(2), ColumnType::null);
  EXPECT_FALSE(stmt->column_int64(3).has_value());
  EXPECT_EQ(stmt->step().value(), Step::done);
}

TEST(Database, TransactionKeepsOnlyWhatItCommits) {
  testing::TempHome home;
  const auto file = home.root() / "t.db";
  auto db = Database::open(file);
  ASSERT_OK(db);
  ASSERT_OK(db->exec("CREATE TABLE t (v TEXT)"));
  struct Case {
    const char* value;
    Transaction::Lock lock;
    enum { commit, rollback, drop } end;
    bool kept;
  };
  const Case cases[] = {
      {"committed", Transaction::Lock::immediate, Case::commit, true},
      {"committed deferred", Transaction::Lock::deferred, Case::commit, true},
      {"rolled back", Transaction::Lock::immediate, Case::rollback, false},
      {"dropped", Transaction::Lock::deferred, Case::drop, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    {
      // Lives in an inner block so that the drop case ends through the destructor before the rows
      // are counted.
      auto tx = Transaction::begin(*db, c.lock);
      ASSERT_OK(tx);
      auto insert = db->prepare("INSERT INTO t VALUES (?1)");
      ASSERT_OK(insert);
      ASSERT_OK(insert->bind(1, std::string_view(c.value)));
      ASSERT_OK(insert->step());
      if (c.end == Case::commit) {
        ASSERT_OK(tx->commit());
      } else if (c.end == Case::rollback) {
        tx->rollback();
      }
    }
    EXPECT_EQ(
        testing::query_int(file, "SELECT COUNT(*) FROM t WHERE v = '" + std::string(c.value) + "'"),
        c.kept ? 1 : 0);
  }
  // Every transaction has ended: a new one begins.
  EXPECT_TRUE(Transaction::begin(*db, Transaction::Lock::immediate).has_value());
}

TEST(Database, OnlyAnImmediateTransactionMeetsAnotherWritersLockAtItsBegin) {
  testing::TempHome home;
  const auto file = home.root() / "t.db";
  auto writer = Database::open(file);
  ASSERT_OK(writer);
  auto db = Database::open(file);
  ASSERT_OK(db);
  // With no waiting time the refusal comes at once.
  ASSERT_OK(db->set_busy_timeout(std::chrono::milliseconds(0)));
  auto held = Transaction::begin(*writer, Transaction::Lock::immediate);
  ASSERT_OK(held);
  const auto refused = Transaction::begin(*db, Transaction::Lock::immediate);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::busy) << refused.error().message;
  // A deferred transaction takes no lock until its first statement, so it begins even while the
  // other writer holds its own.
  EXPECT_TRUE(Transaction::begin(*db, Transaction::Lock::deferred).has_value());
}

}  // namespace
}  // namespace kelv
