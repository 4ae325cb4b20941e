#include "store/sqlite_db.h"

#include <sqlite3.h>

#include <climits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/tree.h"

namespace kelv {
namespace {

const char* type_name(ColumnType type) {
  switch (type) {
    case ColumnType::integer: return "an integer";
    case ColumnType::real: return "a real";
    case ColumnType::text: return "text";
    case ColumnType::blob: return "a blob";
    case ColumnType::null: return "null";
  }
  return "unknown";
}

Error type_error(int column, ColumnType found, ColumnType wanted) {
  return Error{"column " + std::to_string(column) + " holds " + type_name(found) + ", not " +
               type_name(wanted)};
}

// The name SQLite opens. On POSIX SQLite hands the name to the system
// byte for byte, so a path keeps its own bytes even where they are not
// UTF-8. On Windows it takes UTF-8, in which a name holding an unpaired
// surrogate has no form: absent then, since the lossy form names another
// file. (A template, so that only the branch for this platform's paths is
// compiled.)
template <typename Path>
std::optional<std::string> sqlite_file_name(const Path& file) {
  if constexpr (std::is_same_v<typename Path::value_type, char>) {
    return file.native();
  } else {
    std::string name = utf8_from_path(file);
    if (path_from_utf8(name) != file) return std::nullopt;
    return name;
  }
}

// The connection's most recent failure, busy when it was a lock that
// another connection holds.
Error error_of(sqlite3* db) {
  const int code = sqlite3_errcode(db) & 0xFF;
  const bool busy = code == SQLITE_BUSY || code == SQLITE_LOCKED;
  return Error{sqlite3_errmsg(db), busy ? ErrorCode::busy : ErrorCode::none};
}

}  // namespace

void Database::Close::operator()(sqlite3* db) const noexcept {
  // close_v2 defers the close until any statement left over is finalized.
  sqlite3_close_v2(db);
}

Result<Database> Database::open(const std::filesystem::path& file, OpenMode mode) {
  // A link in a database's place could lead anywhere, and SQLite would
  // create the file (and its journals) where it points.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW;
  if (mode == OpenMode::create) flags |= SQLITE_OPEN_CREATE;
  const auto name = sqlite_file_name(file);
  if (!name) return Error{"file name is not valid Unicode: " + utf8_from_path(file)};
  if (is_link(file)) {
    return Error{"refusing " + utf8_from_path(file) +
                 ": a symbolic link where a database is expected"};
  }
  // SQLite creates the database with the umask's mode and its journal files
  // with the database's mode: an empty private file made first keeps all of
  // them private. Should it fail, the open below says why.
  if (mode == OpenMode::create) (void)create_private_file(file);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name->c_str(), &raw, flags, nullptr);
  // SQLite hands out a handle even when the open fails; own it before looking
  // at the code so it is closed either way.
  Database db(raw);
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return Error{sqlite3_errstr(rc)};
    return db.last_error();
  }
  return db;
}

Error Database::last_error() const { return error_of(db_.get()); }

std::string Database::errmsg() const { return sqlite3_errmsg(db_.get()); }

Result<void> Database::exec(const char* sql) {
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) return last_error();
  return {};
}

Result<void> Database::enable_wal() {
  // The timeout goes first: switching a fresh file to WAL takes an exclusive
  // lock, and without the timeout a concurrent first user fails at once with
  // "database is locked" instead of waiting.
  const std::string timeout = "PRAGMA busy_timeout = " + std::to_string(kBusyTimeout.count());
  if (auto r = exec(timeout.c_str()); !r) return r;
  // Connections of one process can still see SQLITE_BUSY from the switch
  // without the busy handler having waited (seen under Wine, where unlocking
  // a shared byte range then fails). Repeating the statement within the same
  // bound succeeds once the other connection has made the switch.
  const auto give_up = std::chrono::steady_clock::now() + kBusyTimeout;
  for (;;) {
    if (sqlite3_exec(db_.get(), "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr) ==
        SQLITE_OK) {
      return {};
    }
    if ((sqlite3_errcode(db_.get()) & 0xFF) != SQLITE_BUSY ||
        std::chrono::steady_clock::now() >= give_up) {
      return last_error();
    }
    sqlite3_sleep(10);
  }
}

Result<void> Database::set_busy_timeout(std::chrono::milliseconds timeout) {
  if (sqlite3_busy_timeout(db_.get(), static_cast<int>(timeout.count())) != SQLITE_OK) {
    return last_error();
  }
  return {};
}

bool Database::try_exec(const char* sql) noexcept {
  return sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::uint64_t Database::changes() const noexcept {
  return static_cast<std::uint64_t>(sqlite3_changes64(db_.get()));
}

Result<Statement> Database::prepare(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return Error{"statement text too long"};
  sqlite3_stmt* raw = nullptr;
  const int rc =
      sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement stmt(raw);
  if (rc != SQLITE_OK) return last_error();
  // Text without any statement in it (blank, comments) prepares to nothing.
  if (raw == nullptr) return Error{"no statement to prepare"};
  return stmt;
}

Result<Transaction> Transaction::begin(Database& db, Lock lock) {
  const char* sql = lock == Lock::immediate ? "BEGIN IMMEDIATE" : "BEGIN";
  if (auto r = db.exec(sql); !r) return r.error();
  return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  auto r = db_->exec("COMMIT");
  if (r) db_ = nullptr;
  return r;
}

void Transaction::rollback() noexcept {
  // A failed rollback leaves nothing to undo: SQLite has ended the
  // transaction already.
  if (db_ != nullptr) db_->try_exec("ROLLBACK");
  db_ = nullptr;
}

void Statement::Finalize::operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }

Error Statement::last_error() const { return error_of(sqlite3_db_handle(stmt_.get())); }

Result<void> Statement::bind(int index, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return Error{"string or blob too big"};
  if (sqlite3_bind_text(stmt_.get(), index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    return last_error();
  }
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_.get(), index, value) != SQLITE_OK) return last_error();
  return {};
}

Result<Step> Statement::step() {
  switch (sqlite3_step(stmt_.get())) {
    case SQLITE_ROW: return Step::row;
    case SQLITE_DONE: return Step::done;
    default: return last_error();
  }
}

void Statement::reset() noexcept {
  // reset() repeats the code of a failed step, which the caller has had.
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

ColumnType Statement::column_type(int column) const {
  // data_count is 0 when there is no current row.
  if (column < 0 || column >= sqlite3_data_count(stmt_.get())) return ColumnType::null;
  switch (sqlite3_column_type(stmt_.get(), column)) {
    case SQLITE_INTEGER: return ColumnType::integer;
    case SQLITE_FLOAT: return ColumnType::real;
    case SQLITE_TEXT: return ColumnType::text;
    case SQLITE_BLOB: return ColumnType::blob;
    default: return ColumnType::null;
  }
}

Result<std::int64_t> Statement::column_int64(int column) const {
  const ColumnType type = column_type(column);
  if (type != ColumnType::integer) return type_error(column, type, ColumnType::integer);
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_.get(), column));
}

Result<std::string> Statement::column_text(int column) const {
  const ColumnType type = column_type(column);
  if (type != ColumnType::text) return type_error(column, type, ColumnType::text);
  // text before bytes: the byte count is of the UTF-8 form that text produced.
  const auto* text = sqlite3_column_text(stmt_.get(), column);
  const int bytes = sqlite3_column_bytes(stmt_.get(), column);
  if (text == nullptr) return last_error();  // out of memory
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes));
}

}  // namespace kelv
