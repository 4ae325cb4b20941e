/*
 * Stores, looks up and deletes agent rows in the registry database. Apart from the report read,
 * the operations go through open_registry, which prepares the file before a statement runs. The
 * two single-value lookups share one template that turns a failure at any step into an absent
 * value, while the writing operations pass the first error back. Deletion comes in two strengths:
 * by id alone, or by id and pid together, which unregistering and pruning use so that a row taken
 * over by another process stays. No connection is kept between calls, so the database file is the
 * only state they share.
 */
#include "store/registry.h"

#include <limits>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/text.h"
#include "store/home.h"
#include "store/registry_schema.h"

namespace kelv {
namespace {

// The range is checked before the cast because narrowing would wrap: 4294967296 would become pid
// 0, and -1 would become 4294967295. A failed column read gives absent as well.
std::optional<std::uint32_t> as_pid(const Result<std::int64_t>& value) {
  if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

// Runs a one-parameter lookup and leaves the statement on its first row;
// absent when there is none or anything fails.
template <typename Read>
auto lookup(std::string_view sql, std::string_view id, const std::filesystem::path& veskery,
            Read read) -> decltype(read(std::declval<Statement&>())) {
  // The statement is declared after the connection, so it is destroyed first. What read returns
  // must own its data, since both are gone once this function returns.
  auto db = open_registry(veskery);
  if (!db) return std::nullopt;
  auto stmt = db->prepare(sql);
  if (!stmt || !stmt->bind(1, id)) return std::nullopt;
  auto step = stmt->step();
  if (!step || *step != Step::row) return std::nullopt;
  return read(*stmt);
}

// Deletes the id's row only while it names pid.
Result<void> delete_own_row(Database& db, std::string_view id, std::uint32_t pid) {
  auto stmt = db.prepare(kDeleteOwnAgent);
  if (!stmt) return stmt.error();
  // Both binds run while the list is built, before the first result is checked.
  for (auto bound : {stmt->bind(1, id), stmt->bind(2, static_cast<std::int64_t>(pid))}) {
    if (!bound) return bound.error();
  }
  if (auto step = stmt->step(); !step) return step.error();
  return {};
}

// Matches on the id alone, whatever pid the row names; delete_own_row is the guarded form.
Result<void> delete_row(Database& db, std::string_view id) {
  auto stmt = db.prepare(kDeleteAgent);
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind(1, id); !bound) return bound.error();
  if (auto step = stmt->step(); !step) return step.error();
  return {};
}

}  // namespace

Result<Database> open_registry(const std::filesystem::path& veskery) {
  auto db = Database::open(join(veskery, names::kRegistry));
  if (!db) return db.error();
  if (auto r = db->enable_wal(); !r) return r.error();
  // Runs on every open, so the statement has to succeed when the table is already there.
  if (auto r = db->exec(kCreateAgents.c_str()); !r) return r.error();
  return db;
}

std::optional<std::string> registry_address(std::string_view id,
                                            const std::filesystem::path& veskery) {
  return lookup(kSelectAgentAddress, id, veskery,
                [](Statement& stmt) -> std::optional<std::string> {
                  auto text = stmt.column_text(0);
                  if (!text) return std::nullopt;
                  return std::move(text).value();
                });
}

std::optional<std::uint32_t> registry_pid(std::string_view id,
                                          const std::filesystem::path& veskery) {
  return lookup(kSelectAgentPid, id, veskery,
                [](Statement& stmt) { return as_pid(stmt.column_int64(0)); });
}

Result<void> registry_register(std::string_view id, std::string_view address, std::uint32_t pid,
                               std::string_view started, const std::filesystem::path& veskery) {
  auto db = open_registry(veskery);
  if (!db) return db.error();
  auto stmt = db->prepare(kUpsertAgent);
  if (!stmt) return stmt.error();
  // The bind order follows the parameter numbers in kUpsertAgent: id, address, pid, started. The
  // pid is widened to 64 bits, so its whole unsigned range is stored as a non-negative number that
  // as_pid accepts again.
  for (auto bound : {stmt->bind(1, id), stmt->bind(2, address),
                     stmt->bind(3, static_cast<std::int64_t>(pid)), stmt->bind(4, started)}) {
    if (!bound) return bound.error();
  }
  if (auto step = stmt->step(); !step) return step.error();
  return {};
}

Result<void> registry_unregister(std::string_view id, std::uint32_t pid,
                                 const std::filesystem::path& veskery) {
  auto db = open_registry(veskery);
  if (!db) return db.error();
  return delete_own_row(*db, id, pid);
}

Result<std::optional<std::vector<RegistryRow>>> read_registry_rows(
    const std::filesystem::path& veskery) {
  auto db = Database::open(join(veskery, names::kRegistry), Database::OpenMode::existing);
  if (!db) return db.error();
  auto stmt = db->prepare(kSelectAgentRows);
  // Success holding an absent value, which a caller can tell from an empty vector: that one means
  // the table was read and gave no usable row.
  if (!stmt) return std::optional<std::vector<RegistryRow>>();
  std::vector<RegistryRow> rows;
  for (;;) {
    const auto step = stmt->step();
    if (!step || *step == Step::done) break;
    auto id = stmt->column_text(0);
    auto address = stmt->column_text(1);
    const auto pid = as_pid(stmt->column_int64(2));
    if (!id || !address || !pid) continue;
    rows.push_back(RegistryRow{std::move(id).value(), std::move(address).value(), *pid});
  }
  return std::optional(std::move(rows));
}

Result<void> registry_remove(std::string_view id, const std::filesystem::path& veskery) {
  auto db = open_registry(veskery);
  if (!db) return db.error();
  return delete_row(*db, id);
}

Result<void> prune_registry(const std::filesystem::path& veskery) {
  auto db = open_registry(veskery);
  if (!db) return db.error();
  // The pid is kept beside each id because the later deletion matches on both.
  std::vector<std::pair<std::string, std::uint32_t>> dead;
  {
    auto stmt = db->prepare(kSelectAgentPids);
    if (!stmt) return stmt.error();
    for (;;) {
      auto step = stmt->step();
      // A read that fails here ends the prune before anything has been deleted.
      if (!step) return step.error();
      if (*step == Step::done) break;
      auto id = stmt->column_text(0);
      const auto pid = as_pid(stmt->column_int64(1));
      if (!id || !pid) continue;  // an unreadable row is never deleted
      if (!is_process_alive(*pid)) dead.emplace_back(std::move(id).value(), *pid);
    }
  }
  // The select is finalized here: every row has been read before the first
  // deletion. A row is deleted only while it still names the dead pid, so a
  // host that registered the id meanwhile keeps its row.
  for (const auto& [id, pid] : dead) {
    if (auto deleted = delete_own_row(*db, id, pid); !deleted) return deleted;
  }
  return {};
}

}  // namespace kelv
