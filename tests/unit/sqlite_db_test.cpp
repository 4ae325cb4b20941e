#include "store/sqlite_db.h"

#include <gtest/gtest.h>

#include "store/home.h"
#include "support/result_assertions.h"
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

  auto stmt = db->prepare("SELECT ?1, ?2, NULL");
  ASSERT_OK(stmt);
  ASSERT_TRUE(stmt->bind(1, std::string_view("t\0x", 3)).has_value());  // the length counts
  ASSERT_TRUE(stmt->bind(2, std::int64_t{-4294967296}).has_value());
  EXPECT_FALSE(stmt->bind(3, std::int64_t{0}).has_value());
  EXPECT_FALSE(stmt->column_text(0).has_value());  // no row yet
  ASSERT_EQ(stmt->step().value(), Step::row);
  EXPECT_EQ(stmt->column_text(0).value(), std::string("t\0x", 3));
  EXPECT_EQ(stmt->column_int64(1).value(), -4294967296);
  EXPECT_EQ(stmt->column_int64(0).error().message, "column 0 holds text, not an integer");
  EXPECT_EQ(stmt->column_text(1).error().message, "column 1 holds an integer, not text");
  EXPECT_EQ(stmt->column_type(2), ColumnType::null);
  EXPECT_FALSE(stmt->column_int64(3).has_value());
  EXPECT_EQ(stmt->step().value(), Step::done);
}

}  // namespace
}  // namespace kelv
