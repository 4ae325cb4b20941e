/*
 * Reads a perch's stored messages and deletes the taken ones, working on the spool's SQLite
 * database. Both operations first go through open_for, which turns down an invalid id and opens
 * only a spool that exists. The history is a single query collected into a vector; pruning deletes
 * in a transaction, then compacts the database and measures what that gave back.
 */
#include "store/history.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "store/spool.h"
#include "store/sqlite_db.h"

namespace kelv {
namespace fs = std::filesystem;
namespace {

// Newest first, so that the limit keeps the last ones; the casts as a
// reader's (a row that another writer stored with other types still reads).
constexpr std::string_view kHistory =
    "SELECT id, CAST(from_id AS TEXT), CAST(body AS TEXT), CAST(created_at AS INTEGER), "
    "delivered <> 0 FROM messages ORDER BY id DESC LIMIT ?1";

// `delivered` is 0 while a message is pending and otherwise the second it was taken, so the first
// condition is what keeps pending rows: 0 would pass the second one.
constexpr std::string_view kPrune = "DELETE FROM messages WHERE delivered <> 0 AND delivered <= ?1";

// Checks the id before the spool is touched, so a bad one gets the message with the rule.
// prune_taken relies on this when it dereferences home.perch without a test.
Result<Database> open_for(const Home& home, std::string_view perch_id) {
  if (!home.perch(perch_id)) return Error{invalid_perch_id_message(perch_id)};
  return open_existing_spool(perch_id, home.veskery());
}

// The bytes of the spool's database and its write-ahead log.
std::uint64_t spool_size(const fs::path& perch_dir) {
  // A file that cannot be sized, such as a log that does not exist, counts as 0 bytes.
  std::uint64_t total = 0;
  for (const char* name : {"spool.db", "spool.db-wal"}) {
    std::error_code ec;
    const auto size = fs::file_size(perch_dir / name, ec);
    if (!ec) total += size;
  }
  return total;
}

// CAST leaves NULL as NULL, so a missing sender or body reads as empty text here.
Result<std::string> text_or_empty(const Statement& stmt, int column) {
  if (stmt.column_type(column) == ColumnType::null) return std::string();
  return stmt.column_text(column);
}

}  // namespace

Result<std::vector<StoredMessage>> message_history(const Home& home, std::string_view perch_id,
                                                   std::size_t max) {
  auto db = open_for(home, perch_id);
  if (!db) return db.error();
  auto stmt = db->prepare(kHistory);
  if (!stmt) return stmt.error();
  // A larger size_t would turn negative in the cast, and SQLite takes a negative LIMIT as no
  // limit.
  const auto limit = static_cast<std::int64_t>(
      std::min<std::size_t>(max, std::numeric_limits<std::int64_t>::max()));
  if (auto bound = stmt->bind(1, limit); !bound) return bound.error();
  std::vector<StoredMessage> messages;
  for (;;) {
    auto step = stmt->step();
    if (!step) return step.error();
    if (*step == Step::done) break;
    auto seq = stmt->column_int64(0);
    auto from = text_or_empty(*stmt, 1);
    auto body = text_or_empty(*stmt, 2);
    auto at =
        stmt->column_type(3) == ColumnType::null ? Result<std::int64_t>(0) : stmt->column_int64(3);
    auto taken = stmt->column_int64(4);
    // One unreadable row fails the whole call, so the caller never gets a history with a silent
    // gap.
    if (!seq || !from || !body || !at || !taken) {
      return Error{"a message in the spool of " + std::string(perch_id) + " cannot be read"};
    }
    messages.push_back(
        StoredMessage{ReceivedMessage{*seq, std::move(*from), std::move(*body), *at}, *taken != 0});
  }
  // With ids 7, 8 and 9 and a max of 2, the query yields 9, 8 and the caller gets 8, 9.
  std::reverse(messages.begin(), messages.end());
  return messages;
}

Result<PruneResult> prune_taken(const Home& home, std::string_view perch_id,
                                std::int64_t taken_before) {
  auto db = open_for(home, perch_id);
  if (!db) return db.error();
  const fs::path dir = *home.perch(perch_id);
  const std::uint64_t before = spool_size(dir);
  PruneResult result;
  {
    // The block ends the statement and the transaction before VACUUM, which SQLite refuses inside
    // a transaction. The immediate lock claims the right to write up front, before the DELETE is
    // prepared.
    auto transaction = Transaction::begin(*db, Transaction::Lock::immediate);
    if (!transaction) return transaction.error();
    auto stmt = db->prepare(kPrune);
    if (!stmt) return stmt.error();
    if (auto bound = stmt->bind(1, taken_before); !bound) return bound.error();
    if (auto step = stmt->step(); !step) return step.error();
    auto changed = db->changes();
    if (auto committed = transaction->commit(); !committed) return committed.error();
    result.deleted = changed;
  }
  // The space goes back only when something went; VACUUM rewrites the whole
  // file, which a spool that lost nothing does not need.
  if (result.deleted > 0) {
    // The deletion is already committed here, so an error from VACUUM does not mean the messages
    // are still there.
    if (auto vacuumed = db->exec("VACUUM"); !vacuumed) return vacuumed.error();
    // In WAL mode the rewritten pages sit in the log until a checkpoint moves them and truncates
    // it. Its result is ignored: the prune has succeeded either way.
    db->try_exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const std::uint64_t after = spool_size(dir);
  // Other writers may have grown the files meanwhile; 4096 before and 8192 after gives 0 instead
  // of an unsigned wrap.
  result.freed_bytes = before > after ? before - after : 0;
  return result;
}

}  // namespace kelv
