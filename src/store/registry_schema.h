// The registry's table and every statement that names its columns. SQLite
// stores the table text in the database file, and the agents that register
// share it, so its layout is kept exactly as written here.
#pragma once

#include "store/sql_text.h"

namespace kelv {

inline constexpr SqlText kCreateAgents = R"(CREATE TABLE IF NOT EXISTS agents (
            id TEXT PRIMARY KEY,
            address TEXT NOT NULL,
            pid INTEGER NOT NULL,
            started TEXT NOT NULL
        ))";

// ?1 is the agent's id throughout.
inline constexpr SqlText kSelectAgentAddress = "SELECT address FROM agents WHERE id = ?1";
inline constexpr SqlText kSelectAgentPid = "SELECT pid FROM agents WHERE id = ?1";
inline constexpr SqlText kSelectAgentPids = "SELECT id, pid FROM agents";
inline constexpr SqlText kSelectAgentRows = "SELECT id, address, pid FROM agents";
inline constexpr SqlText kDeleteAgent = "DELETE FROM agents WHERE id = ?1";
// Only while the row still names the pid ?2.
inline constexpr SqlText kDeleteOwnAgent = "DELETE FROM agents WHERE id = ?1 AND pid = ?2";
inline constexpr SqlText kUpsertAgent =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";

}  // namespace kelv
