// The spool's table and its migrations. SQLite stores the table text in the
// database file, and every program that shares a spool reads it, so its
// layout is kept exactly as written here.
#pragma once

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

}  // namespace kelv
