// The per-perch message spool: <veskery>/<perch id>/spool.db, table messages.
// Every operation opens its own connection and closes it before returning, so
// any thread or process may call them at once; SQLite's WAL journal and a
// 5000 ms busy timeout govern the sharing. The first use for a perch creates
// the perch directory (when missing), the database and its table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "common/sqlite_db.h"

namespace kelv {

// An open, migrated connection to the spool of a valid perch id; the perch
// directory is created first when it is missing. An invalid id is an error
// and touches nothing.
Result<Database> open_spool(std::string_view perch_id, const std::filesystem::path& veskery);

// Stores one message (ttl 0, not delivered) and then writes the recipient's
// .has-messages marker. On error nothing is stored and no marker is written.
Result<void> spool_message(std::string_view recipient, std::string_view sender,
                           std::string_view body, const std::filesystem::path& veskery);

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
