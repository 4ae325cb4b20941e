#include "store/spool.h"

#include <chrono>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/tree.h"
#include "store/home.h"
#include "store/spool_schema.h"

namespace kelv {
namespace {

constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view kCountAll = "SELECT COUNT(*) FROM messages";
constexpr std::string_view kTotalLength = "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages";

// Column 0 of the single row of a query with the given bound integer (if any).
Result<std::int64_t> query_int64(Database& db, std::string_view sql,
                                 const std::int64_t* param = nullptr) {
  auto stmt = db.prepare(sql);
  if (!stmt) return stmt.error();
  if (param != nullptr) {
    if (auto bound = stmt->bind(1, *param); !bound) return bound.error();
  }
  auto step = stmt->step();
  if (!step) return step.error();
  if (*step != Step::row) return Error{"query returned no rows"};
  return stmt->column_int64(0);
}

// Opens (creating when missing) the database in an existing perch directory
// and brings its table up to date. A directory another user owns or can
// write to is refused: its spool could be theirs to read or replace.
Result<Database> open_spool_in(const std::filesystem::path& dir) {
  if (auto safe = check_private_directory(dir); !safe) {
    return Error{"refusing an unsafe perch directory: " + safe.error().message};
  }
  auto db = Database::open(PerchPaths(dir).spool());
  if (!db) return db.error();
  if (auto r = db->enable_wal(); !r) return r.error();
  if (auto r = db->exec(kCreateMessages); !r) return r.error();
  // Spools made before these columns existed gain them here; on an up-to-date
  // spool both fail with "duplicate column name", which is expected.
  db->try_exec(kAddDelivered);
  db->try_exec(kAddDeferred);
  return db;
}

bool is_perch_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_directory(dir, ec);
}

Error no_perch(std::string_view perch_id) { return Error{"no perch " + std::string(perch_id)}; }

}  // namespace

Result<Database> open_spool(std::string_view perch_id, const std::filesystem::path& veskery) {
  if (!is_valid_perch_id(perch_id)) return Error{invalid_perch_id_message(perch_id)};
  const auto dir = join(veskery, perch_id);
  if (!path_exists(dir)) {
    if (auto made = create_private_directories(dir); !made) return made.error();
  }
  return open_spool_in(dir);
}

Result<Database> open_existing_spool(std::string_view perch_id,
                                     const std::filesystem::path& veskery) {
  if (!is_valid_perch_id(perch_id)) return Error{invalid_perch_id_message(perch_id)};
  const auto dir = join(veskery, perch_id);
  if (!is_perch_directory(dir)) return no_perch(perch_id);
  auto db = open_spool_in(dir);
  // SQLite creates no directory: a perch removed since the check above makes
  // the open fail, and that failure is the missing perch.
  if (!db && !is_perch_directory(dir)) return no_perch(perch_id);
  return db;
}

Result<void> spool_message(std::string_view recipient, std::string_view sender,
                           std::string_view body, const std::filesystem::path& veskery) {
  auto db = open_spool(recipient, veskery);
  if (!db) return db.error();
  auto stmt = db->prepare(kInsert);
  if (!stmt) return stmt.error();
  for (auto bound : {stmt->bind(1, sender), stmt->bind(2, body), stmt->bind(3, unix_now()),
                     stmt->bind(4, std::int64_t{0})}) {
    if (!bound) return bound.error();
  }
  if (auto step = stmt->step(); !step) return step.error();
  mark_has_messages(join(veskery, recipient));
  return {};
}

Result<void> spool_messages(std::string_view recipient, std::span<const SpoolEntry> entries,
                            const std::filesystem::path& veskery) {
  auto writer = SpoolWriter::open(recipient, veskery, Database::kBusyTimeout);
  if (!writer) return writer.error();
  return writer->store(entries, unix_now());
}

Result<SpoolWriter> SpoolWriter::open(std::string_view perch_id,
                                      const std::filesystem::path& veskery,
                                      std::chrono::milliseconds busy_wait) {
  auto db = open_spool(perch_id, veskery);
  if (!db) return db.error();
  if (auto r = db->set_busy_timeout(busy_wait); !r) return r.error();
  auto insert = db->prepare(kInsert);
  if (!insert) return insert.error();
  return SpoolWriter(join(veskery, perch_id), std::move(db).value(), std::move(insert).value());
}

Result<void> SpoolWriter::store(std::span<const SpoolEntry> entries, std::int64_t now) {
  if (entries.empty()) return {};
  // Immediate: a busy spool shows at the begin, before any row.
  auto tx = Transaction::begin(db_, Transaction::Lock::immediate);
  if (!tx) return tx.error();
  auto stored = insert_all(entries, now);
  if (stored) stored = tx->commit();
  // A failed statement or commit leaves the transaction open (SQLite rolls
  // back by itself only on some errors); nothing of it may stay, and the
  // transaction rolls back as it goes.
  if (!stored) return stored;
  mark_has_messages(perch_dir_);
  return {};
}

Result<void> SpoolWriter::insert_all(std::span<const SpoolEntry> entries, std::int64_t now) {
  for (const SpoolEntry& entry : entries) {
    insert_.reset();
    for (auto bound : {insert_.bind(1, entry.from_id), insert_.bind(2, entry.body),
                       insert_.bind(3, now), insert_.bind(4, std::int64_t{0})}) {
      if (!bound) return bound.error();
    }
    if (auto step = insert_.step(); !step) return step.error();
  }
  insert_.reset();
  return {};
}

Result<std::int64_t> pending_count(std::string_view perch_id,
                                   const std::filesystem::path& veskery) {
  auto db = open_spool(perch_id, veskery);
  if (!db) return db.error();
  const std::int64_t now = unix_now();
  return query_int64(*db, kCountPending, &now);
}

Result<std::int64_t> pending_count_at(std::string_view perch_id,
                                      const std::filesystem::path& veskery, std::int64_t now) {
  auto db = open_spool(perch_id, veskery);
  if (!db) return db.error();
  return query_int64(*db, kCountPending, &now);
}

Result<SpoolStats> spool_stats(std::string_view perch_id, const std::filesystem::path& veskery) {
  auto db = open_spool(perch_id, veskery);
  if (!db) return db.error();
  auto count = query_int64(*db, kCountAll);
  if (!count) return count.error();
  auto length = query_int64(*db, kTotalLength);
  if (!length) return length.error();
  return SpoolStats{*count, *length};
}

std::int64_t unix_now() {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  if (since_epoch < system_clock::duration::zero()) {
    throw FatalError("System clock before UNIX epoch",
                     "the clock reads " + std::to_string(duration<double>(-since_epoch).count()) +
                         " seconds before it");
  }
  return duration_cast<seconds>(since_epoch).count();
}

void mark_has_messages(const std::filesystem::path& perch_dir) {
  // The marker only hints that mail arrived; the message is stored either way.
  (void)write_file(PerchPaths(perch_dir).has_messages(), "");
}

}  // namespace kelv
