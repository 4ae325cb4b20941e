#include "support/sqlite_files.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/text.h"
#include "store/sqlite_db.h"

namespace kelv::testing {
namespace {

// Prepares sql on db and calls on_row for each row; fails the test on error.
template <typename OnRow>
void for_each_row(const std::filesystem::path& file, std::string_view sql, OnRow on_row) {
  auto db = Database::open(file, Database::OpenMode::existing);
  ASSERT_TRUE(db.has_value()) << utf8_from_path(file) << ": " << db.error().message;
  // A test may look while a program writes, or recovers the journal of one
  // that was killed: wait for the lock as the stores do.
  ASSERT_TRUE(db->set_busy_timeout(std::chrono::milliseconds(5000)).has_value());
  auto stmt = db->prepare(sql);
  ASSERT_TRUE(stmt.has_value()) << sql << ": " << stmt.error().message;
  for (;;) {
    auto step = stmt->step();
    ASSERT_TRUE(step.has_value()) << sql << ": " << step.error().message;
    if (*step == Step::done) return;
    on_row(*stmt);
  }
}

}  // namespace

void exec_sql(const std::filesystem::path& file, const std::string& sql) {
  auto db = Database::open(file, Database::OpenMode::existing);
  ASSERT_TRUE(db.has_value()) << utf8_from_path(file) << ": " << db.error().message;
  auto done = db->exec(sql.c_str());
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
}

std::int64_t query_int(const std::filesystem::path& file, std::string_view sql) {
  std::int64_t value = -1;
  bool seen = false;
  for_each_row(file, sql, [&](const Statement& row) {
    if (seen) return;
    seen = true;
    auto v = row.column_int64(0);
    EXPECT_TRUE(v.has_value()) << sql << ": " << v.error().message;
    if (v) value = *v;
  });
  EXPECT_TRUE(seen) << sql << ": no row";
  return value;
}

std::string query_text(const std::filesystem::path& file, std::string_view sql) {
  const auto texts = query_texts(file, sql);
  EXPECT_FALSE(texts.empty()) << sql << ": no row";
  return texts.empty() ? std::string{} : texts.front();
}

std::vector<std::string> query_texts(const std::filesystem::path& file, std::string_view sql) {
  std::vector<std::string> texts;
  for_each_row(file, sql, [&](const Statement& row) {
    auto v = row.column_text(0);
    EXPECT_TRUE(v.has_value()) << sql << ": " << v.error().message;
    texts.push_back(v ? *v : std::string{});
  });
  return texts;
}

}  // namespace kelv::testing
