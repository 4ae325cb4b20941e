// A thin RAII layer over the SQLite C API: a connection and its prepared
// statements, with every failure returned as an Error carrying SQLite's own
// message, and ErrorCode::busy when the failure was a lock that another
// connection holds (SQLITE_BUSY or SQLITE_LOCKED). A Database is meant to be
// opened, used and closed within one call on one thread; neither type is
// shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelv {

class Statement;

class Database {
 public:
  enum class OpenMode {
    create,    // read-write, the file is created when missing
    existing,  // read-write, a missing file is an error and nothing is created
  };

  // Opens the file: its own bytes on POSIX, its UTF-8 name on Windows (an
  // error when it has none). No pragma is set here.
  static Result<Database> open(const std::filesystem::path& file, OpenMode mode = OpenMode::create);

  // The set-up of a store that several processes share: "PRAGMA busy_timeout"
  // with kBusyTimeout, then "PRAGMA journal_mode = WAL" (the mode that is
  // then in force is not checked). The first failure is returned.
  static constexpr std::chrono::milliseconds kBusyTimeout{5000};
  Result<void> enable_wal();

  // Replaces the busy timeout (how long a statement waits for a lock that
  // another connection holds before it fails with SQLITE_BUSY).
  Result<void> set_busy_timeout(std::chrono::milliseconds timeout);

  // Runs one or more statements and drops any rows they yield.
  Result<void> exec(const char* sql);

  // As exec for a statement whose failure the caller accepts; the caller
  // says why at the call.
  bool try_exec(const char* sql) noexcept;

  Result<Statement> prepare(std::string_view sql);

  // How many rows the last finished INSERT, UPDATE or DELETE changed.
  std::uint64_t changes() const noexcept;

  // SQLite's message for the most recent failure on this connection.
  std::string errmsg() const;

 private:
  struct Close {
    void operator()(sqlite3* db) const noexcept;
  };
  explicit Database(sqlite3* db) : db_(db) {}
  Error last_error() const;

  std::unique_ptr<sqlite3, Close> db_;
};

// A transaction on a Database, rolled back when it goes without a commit
// (and by SQLite itself when the process dies inside it). Declare it after
// its Database; it must not outlive it.
class Transaction {
 public:
  enum class Lock {
    // BEGIN: each lock is taken when a statement first needs it.
    deferred,
    // BEGIN IMMEDIATE: the write lock at once, waiting out the busy timeout,
    // so a database that another writer holds shows at the begin, before any
    // statement, and never as a failed commit half-way.
    immediate,
  };

  static Result<Transaction> begin(Database& db, Lock lock);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // A failed commit leaves the transaction open; it is rolled back when the
  // object goes, or by rollback().
  Result<void> commit();
  // Ends the transaction without keeping anything; later calls do nothing.
  void rollback() noexcept;

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_;  // null once ended
};

enum class Step { row, done };

enum class ColumnType { integer, real, text, blob, null };

// A prepared statement. Declare it after its Database so that it is finalized
// first; indices are 1-based for bind (matching ?1, ?2) and 0-based for columns.
class Statement {
 public:
  Result<void> bind(int index, std::string_view text);  // copied by SQLite
  Result<void> bind(int index, std::int64_t value);

  // Runs to the next row. An error leaves the statement unusable until
  // reset().
  Result<Step> step();

  // Back to the start, bindings cleared, ready to run again.
  void reset() noexcept;

  // Typed reads of the current row. A value of another storage class is an
  // error: nothing is converted.
  ColumnType column_type(int column) const;
  Result<std::int64_t> column_int64(int column) const;
  Result<std::string> column_text(int column) const;

 private:
  friend class Database;
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const noexcept;
  };
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Error last_error() const;

  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

}  // namespace kelv
