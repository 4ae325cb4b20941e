// The per-perch message spool: <veskery>/<perch id>/spool.db, table messages.
// Every operation opens its own connection and closes it before returning, so
// any thread or process may call them at once; SQLite's WAL journal and a
// 5000 ms busy timeout govern the sharing. The first use for a perch creates
// the perch directory (when missing; except for open_existing_spool), the
// database and its table.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "store/sqlite_db.h"

namespace kelv {

// An open, migrated connection to the spool of a valid perch id; the perch
// directory is created first when it is missing. An invalid id is an error
// and touches nothing.
Result<Database> open_spool(std::string_view perch_id, const std::filesystem::path& veskery);

// The same for a reader, which never creates a perch: a perch directory that
// is missing (or goes while the spool is opened) is the error "no perch ID".
// The database is still created in a perch directory that has none yet.
Result<Database> open_existing_spool(std::string_view perch_id,
                                     const std::filesystem::path& veskery);

// Stores one message (ttl 0, not delivered) and then writes the recipient's
// .has-messages marker. On error nothing is stored and no marker is written.
Result<void> spool_message(std::string_view recipient, std::string_view sender,
                           std::string_view body, const std::filesystem::path& veskery);

// One message as the receiving side stores it.
struct SpoolEntry {
  std::string from_id;
  std::string body;
};

// Stores every entry in one transaction, as spool_message stores one: all of
// them or, on error, none; the marker is written after the commit.
Result<void> spool_messages(std::string_view recipient, std::span<const SpoolEntry> entries,
                            const std::filesystem::path& veskery);

// A perch's spool held open by the process that receives a stream of messages
// for it (the perch host), so that each store costs a transaction and not an
// open. Stores follow the rules of spool_message: ttl 0, not delivered, the
// marker written after the commit. Used by one thread.
class SpoolWriter {
 public:
  // Opens the spool as open_spool does (creating the perch directory and the
  // database when missing). A store waits at most busy_wait for a lock that
  // another connection holds before it reports the spool busy.
  static Result<SpoolWriter> open(std::string_view perch_id, const std::filesystem::path& veskery,
                                  std::chrono::milliseconds busy_wait);

  // Stores every entry in one transaction, created_at `now`: all of them or,
  // on error, none. An error of ErrorCode::busy means that another writer
  // held the spool, and the same store may simply be tried again.
  Result<void> store(std::span<const SpoolEntry> entries, std::int64_t now);

 private:
  SpoolWriter(std::filesystem::path perch_dir, Database db, Statement insert)
      : perch_dir_(std::move(perch_dir)), db_(std::move(db)), insert_(std::move(insert)) {}
  Result<void> insert_all(std::span<const SpoolEntry> entries, std::int64_t now);

  std::filesystem::path perch_dir_;
  Database db_;
  Statement insert_;  // declared after db_, so finalized before it closes
};

// Messages not delivered and not expired now (a message expires after the
// second created_at + ttl_seconds; a ttl of 0 or less never expires).
Result<std::int64_t> pending_count(std::string_view perch_id, const std::filesystem::path& veskery);

// pending_count as of the given second.
Result<std::int64_t> pending_count_at(std::string_view perch_id,
                                      const std::filesystem::path& veskery, std::int64_t now);

struct SpoolStats {
  std::int64_t messages = 0;
  std::int64_t body_chars = 0;  // characters (not bytes) over every body
};

// Counts every row, delivered and expired ones included.
Result<SpoolStats> spool_stats(std::string_view perch_id, const std::filesystem::path& veskery);

// Whole seconds since the Unix epoch. FatalError when the clock is before it.
std::int64_t unix_now();

// Writes an empty .has-messages into the perch directory, truncating an
// existing one (a link there is replaced, never written through). Every
// failure is ignored.
void mark_has_messages(const std::filesystem::path& perch_dir);

}  // namespace kelv
