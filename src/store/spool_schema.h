// The spool's table and its migrations. SQLite stores the table text in the
// database file, and every program that shares a spool reads it, so its
// layout is kept exactly as written here.
#pragma once

#include "store/sql_text.h"

namespace kelv {

inline constexpr const char* kCreateMessages = R"(CREATE TABLE IF NOT EXISTS messages (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            from_id TEXT NOT NULL,
            body TEXT NOT NULL,
            created_at INTEGER NOT NULL,
            ttl_seconds INTEGER NOT NULL DEFAULT 0,
            delivered INTEGER NOT NULL DEFAULT 0,
            deferred INTEGER NOT NULL DEFAULT 0
        ))";

// For spools made before the last two columns existed; both fail, harmlessly,
// on an up-to-date spool.
inline constexpr const char* kAddDelivered =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
inline constexpr const char* kAddDeferred =
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";

// Which rows are pending: not delivered and not expired at the second ?1. A
// message lives through the second created_at + ttl_seconds; a ttl of 0 or
// less never expires. A claimed row (deferred) is still pending. Every count
// and every reader applies this one rule, so that list and recv agree on
// what waits.
inline constexpr SqlText kPendingRule =
    "delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

inline constexpr auto kCountPending =
    kJoinedSql<"SELECT COUNT(*) FROM messages WHERE ", kPendingRule>;
inline constexpr auto kAnyPending =
    kJoinedSql<"SELECT EXISTS (SELECT 1 FROM messages WHERE ", kPendingRule, ")">;

}  // namespace kelv
