// The agent registry: <veskery>/.registry, table agents, mapping agent ids to
// the address and process id at which each agent takes direct deliveries.
// Rows are written by the agents themselves (the perch host among them) and
// read, removed and pruned by the commands. Every operation opens its own
// connection (creating the file and table when missing, never the
// directory) and closes it before returning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "store/sqlite_db.h"

namespace kelv {

Result<Database> open_registry(const std::filesystem::path& veskery);

// Lookups: absent when the registry cannot be opened or read, when there is
// no row, or when the value is not of its type (a pid must be an integer in
// the unsigned 32-bit range).
std::optional<std::string> registry_address(std::string_view id,
                                            const std::filesystem::path& veskery);
std::optional<std::uint32_t> registry_pid(std::string_view id,
                                          const std::filesystem::path& veskery);

// Writes the id's row, replacing any older row of that id.
Result<void> registry_register(std::string_view id, std::string_view address, std::uint32_t pid,
                               std::string_view started, const std::filesystem::path& veskery);

// Deletes the id's row only while it still names the given pid, so an agent
// that leaves never removes the row of a newer one that took its id. Success
// also when no row matched.
Result<void> registry_unregister(std::string_view id, std::uint32_t pid,
                                 const std::filesystem::path& veskery);

// A row as a report reads it.
struct RegistryRow {
  std::string id;
  std::string address;
  std::uint32_t pid = 0;
};

// What an existing registry holds, read for a report. The file is opened as
// it is, never created, and without the store's pragmas or table creation.
// An error when it cannot be opened; absent when it has no agents table.
// Rows that are not (text, text, unsigned 32-bit pid) are left out, and a
// read that fails part-way keeps the rows read before the failure.
Result<std::optional<std::vector<RegistryRow>>> read_registry_rows(
    const std::filesystem::path& veskery);

// Deletes the id's row; success also when there was none.
Result<void> registry_remove(std::string_view id, const std::filesystem::path& veskery);

// Deletes every row whose pid is not alive, while it still names that pid.
// All rows are read before the first deletion; unreadable rows are kept. The first failing deletion
// ends the prune with its error, and deletions made before it stand.
Result<void> prune_registry(const std::filesystem::path& veskery);

}  // namespace kelv
