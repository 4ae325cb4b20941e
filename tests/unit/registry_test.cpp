/*
 * Exercises the agent registry, a SQLite file named .registry in the home directory, through
 * lookups, registration, removal and pruning. The tests put rows in either through
 * registry_register or, for pids its argument could not carry, with plain SQL. They then call the
 * registry functions and read the table back with SQL, so what is checked is the stored state as
 * well as the returned values. Pruning goes by whether a row's pid is alive, which is why live,
 * dead and unreadable pids are all set up here.
 */
#include "store/registry.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "store/home.h"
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

// Compared character for character with the text SQLite keeps in sqlite_master, so the line breaks
// and indentation inside the literal count too.
constexpr const char* kAgentsSchema = R"(CREATE TABLE agents (
            id TEXT PRIMARY KEY,
            address TEXT NOT NULL,
            pid INTEGER NOT NULL,
            started TEXT NOT NULL
        ))";

class RegistryTest : public testing::HomeTest {
 protected:
  // pid is SQL text so that out-of-range and non-integer values can be stored.
  void add_row(const std::string& id, const std::string& pid,
               const std::string& address = "127.0.0.1:1") {
    // Creates the agents table if need be, since the raw INSERT below relies on it. That INSERT
    // names no columns, so its values must follow the schema's order.
    ASSERT_OK(open_registry(veskery_));
    exec_sql(registry_file(),
             "INSERT INTO agents VALUES ('" + id + "', '" + address + "', " + pid + ", 'started')");
  }
  std::vector<std::string> ids() const {
    return query_texts(registry_file(), "SELECT id FROM agents ORDER BY id");
  }
  fs::path registry_file() const { return veskery_ / ".registry"; }
};

TEST_F(RegistryTest, LookupOnAFreshHomeCreatesAnEmptyRegistry) {
  // This lookup is what creates the file that the queries below open.
  EXPECT_EQ(registry_address("nobody", veskery_), std::nullopt);
  EXPECT_EQ(query_text(registry_file(), "SELECT sql FROM sqlite_master WHERE name = 'agents'"),
            kAgentsSchema);
  EXPECT_EQ(query_int(registry_file(), "SELECT COUNT(*) FROM agents"), 0);
  // WAL mode is recorded in the database file, so a separate connection sees it.
  EXPECT_EQ(query_text(registry_file(), "PRAGMA journal_mode"), "wal");
}

TEST_F(RegistryTest, MissingDirectory) {
  const fs::path missing = veskery_ / "missing";
  // Lookups report a missing directory just like a missing row, while the calls that change rows
  // return an error. None of them may create the directory.
  EXPECT_EQ(registry_address("a", missing), std::nullopt);
  EXPECT_EQ(registry_pid("a", missing), std::nullopt);
  EXPECT_FALSE(registry_remove("a", missing).has_value());
  EXPECT_FALSE(prune_registry(missing).has_value());
  EXPECT_FALSE(path_exists(missing));
}

TEST_F(RegistryTest, PidsOutsideTheU32RangeAreAbsentAndNeverPruned) {
  struct Case {
    const char* stored;
    std::optional<std::uint32_t> read;
    bool survives_prune;
  };
  // Narrowing to 32 bits would turn 4294967296 into 0 and -1 into 4294967295, and both rows would
  // then be pruned as dead. Text that is no number stays text even in an INTEGER column.
  const Case cases[] = {
      {"-1", std::nullopt, true},         {"4294967296", std::nullopt, true},
      {"'text'", std::nullopt, true},     {"0", 0u, false},  // never alive
      {"4294967295", 4294967295u, false},
  };
  // The id comes from the element's position in the array, giving row0 to row4, so callers must
  // pass a reference into cases and not a copy. Single digits keep the array order equal to the
  // ORDER BY in ids().
  const auto id = [&](const Case& c) { return "row" + std::to_string(&c - cases); };
  for (const auto& c : cases) add_row(id(c), c.stored);
  std::vector<std::string> survivors;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(registry_pid(id(c), veskery_), c.read);
    EXPECT_EQ(registry_address(id(c), veskery_), "127.0.0.1:1");
    if (c.survives_prune) survivors.push_back(id(c));
  }
  ASSERT_TRUE(prune_registry(veskery_).has_value());
  EXPECT_EQ(ids(), survivors);
}

TEST_F(RegistryTest, PruneRemovesDeadRowsWhateverTheirAddress) {
  const std::string live = std::to_string(current_process_id());
  const std::string dead = std::to_string(testing::dead_pid());
  add_row("live", live);
  add_row("dead", dead);
  add_row("dead-by-name", dead, "localhost:9");

  ASSERT_TRUE(prune_registry(veskery_).has_value());
  EXPECT_EQ(ids(), std::vector<std::string>{"live"});
  // Only live rows left: nothing more to delete.
  ASSERT_TRUE(prune_registry(veskery_).has_value());
  EXPECT_EQ(ids(), std::vector<std::string>{"live"});
}

TEST_F(RegistryTest, RemoveDeletesOneRowAndSucceedsWithoutOne) {
  add_row("a", "1");
  add_row("b", "1");
  ASSERT_TRUE(registry_remove("a", veskery_).has_value());
  ASSERT_TRUE(registry_remove("a", veskery_).has_value());
  EXPECT_EQ(ids(), std::vector<std::string>{"b"});
}

TEST_F(RegistryTest, RegisterReplacesTheRowOfItsId) {
  add_row("other", "7");
  ASSERT_TRUE(registry_register("host", "127.0.0.1:4000", 11, "t1", veskery_).has_value());
  ASSERT_TRUE(registry_register("host", "[::1]:5000", 12, "t2", veskery_).has_value());
  EXPECT_EQ(query_texts(registry_file(),
                        "SELECT id || ' ' || address || ' ' || pid || ' ' || started "
                        "FROM agents ORDER BY id"),
            (std::vector<std::string>{"host [::1]:5000 12 t2", "other 127.0.0.1:1 7 started"}));
  EXPECT_EQ(registry_pid("host", veskery_), 12u);
  EXPECT_EQ(registry_address("host", veskery_), "[::1]:5000");
  // The largest pid reads back as it went in.
  ASSERT_TRUE(registry_register("max", "127.0.0.1:1", 4294967295u, "t", veskery_).has_value());
  EXPECT_EQ(registry_pid("max", veskery_), 4294967295u);
}

TEST_F(RegistryTest, UnregisterRemovesTheRowOnlyWhileItHoldsThePid) {
  ASSERT_TRUE(registry_register("host", "127.0.0.1:4000", 11, "t1", veskery_).has_value());
  // A newer agent took the id over: the older one leaves its row alone.
  ASSERT_TRUE(registry_register("host", "127.0.0.1:5000", 12, "t2", veskery_).has_value());
  // Succeeds although it deletes nothing, because the row now holds pid 12.
  ASSERT_TRUE(registry_unregister("host", 11, veskery_).has_value());
  EXPECT_EQ(registry_pid("host", veskery_), 12u);
  ASSERT_TRUE(registry_unregister("host", 12, veskery_).has_value());
  EXPECT_EQ(registry_pid("host", veskery_), std::nullopt);
  EXPECT_TRUE(registry_unregister("never", 1, veskery_).has_value());
}

// Pid 0 makes all three rows dead. Row a is deleted, the trigger aborts the deletion of b, and c
// is not reached, so b and c remain. ABORT undoes only the failing statement, and the prune must
// not roll back a's deletion.
TEST_F(RegistryTest, FailingDeletionEndsThePruneAndEarlierDeletionsStand) {
  for (const char* id : {"a", "b", "c"}) add_row(id, "0");
  exec_sql(registry_file(),
           "CREATE TRIGGER keep_b BEFORE DELETE ON agents WHEN old.id = 'b' "
           "BEGIN SELECT RAISE(ABORT, 'b is kept'); END");
  const auto pruned = prune_registry(veskery_);
  ASSERT_FALSE(pruned.has_value());
  EXPECT_EQ(pruned.error().message, "b is kept");
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "c"}));
}

}  // namespace
}  // namespace kelv
