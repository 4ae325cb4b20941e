/*
 * Builds scratch homes filled with perches, each with a record, a ready file and a spool of
 * messages, whose content follows from the perch number, the message count and one live pid.
 * use_fixture_home builds a home of a given size on first request and points KELV_HOME at it;
 * make_home does the building and can also be called directly. Failures while building are thrown
 * as exceptions.
 */
#include "home_fixture.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/env.h"
#include "store/spool_schema.h"

namespace kelv::bench {
namespace fs = std::filesystem;

namespace {

constexpr const char* kStates[] = {"listener", "capsule", "live"};

void write(const fs::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  // The stream buffers, so a full disk may show only at the flush. Left to the destructor, the
  // error would be lost.
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

void make_spool(const fs::path& file, int perch, int messages) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Closes the connection on every way out, including a throw from check. It is set up before the
  // open's result is checked because a failed open can leave a connection behind.
  struct Closer {
    sqlite3* db;
    ~Closer() { sqlite3_close_v2(db); }
  } closer{db};
  check(db, rc, "open spool");
  // Durability of a scratch home does not matter; the journal mode is the
  // one every spool has.
  check(db,
        sqlite3_exec(db, "PRAGMA synchronous = OFF; PRAGMA journal_mode = WAL", nullptr, nullptr,
                     nullptr),
        "set up spool");
  check(db, sqlite3_exec(db, kCreateMessages, nullptr, nullptr, nullptr), "create messages");
  check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
  sqlite3_stmt* stmt = nullptr;
  check(db,
        sqlite3_prepare_v2(db,
                           "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                           "delivered, deferred) VALUES (?1, ?2, ?3, 0, ?4, 0)",
                           -1, &stmt, nullptr),
        "prepare insert");
  // Seeding with the perch number gives the same words on every run, so timings compare like with
  // like.
  std::mt19937 words(static_cast<std::mt19937::result_type>(perch));
  for (int k = 0; k < messages; ++k) {
    const std::string from = perch_id((perch + k + 1) % 1000);
    std::string body = "status update " + std::to_string(k) + ":";
    for (int w = 0; w < 12; ++w) body += " w" + std::to_string(words() % 1000);
    sqlite3_bind_text(stmt, 1, from.data(), static_cast<int>(from.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 3, 1700000000 + k);
    // One message in four is already delivered: of 10 messages, numbers 3 and 7 are, which leaves
    // 8.
    sqlite3_bind_int(stmt, 4, k % 4 == 3 ? 1 : 0);
    const int step = sqlite3_step(stmt);
    // A statement must be reset before it can be bound and run again.
    sqlite3_reset(stmt);
    if (step != SQLITE_DONE) {
      sqlite3_finalize(stmt);
      check(db, step, "insert");
    }
  }
  sqlite3_finalize(stmt);
  check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
}

}  // namespace

std::string perch_id(int index) {
  char name[32];
  // Padding to four digits makes name order match number order up to 9999: perch-0002 sorts before
  // perch-0010.
  std::snprintf(name, sizeof name, "perch-%04d", index);
  return name;
}

std::string perch_record(int index, std::uint32_t live_pid) {
  // Even perches carry the live pid and odd ones dead pids, for themselves and their parent.
  // States repeat every three, so six perches in a row cover each state both online and offline:
  // number 4 is an online capsule.
  const bool online = index % 2 == 0;
  const std::uint32_t pid = online ? live_pid : kDeadPid;
  const std::uint32_t parent = online ? live_pid : kDeadPid - 1;
  const std::string id = perch_id(index);
  char record[1024];
  // The seconds run from 10 to 59, so the time is valid for any index from 0 up. The unsigned
  // product wraps at 32 bits, which spreads the session ids.
  std::snprintf(record, sizeof record,
                "{\n"
                "  \"vesk_id\": \"%s\",\n"
                "  \"started\": \"2024-05-14T09:31:%02dZ\",\n"
                "  \"mode\": \"interactive\",\n"
                "  \"pid\": %u,\n"
                "  \"session_id\": \"3f2a%04x-9c1e-4b7d-8e21-%012x\",\n"
                "  \"state\": \"%s\",\n"
                "  \"parent_pid\": %u,\n"
                "  \"parent_id\": \"perch-root\",\n"
                "  \"agent_id\": \"agent-%d\",\n"
                "  \"cwd\": \"/home/dev/projects/service-%d\",\n"
                "  \"project_history\": [\n"
                "    \"/home/dev/projects/service-%d\",\n"
                "    \"/home/dev/projects/shared-lib\"\n"
                "  ]\n"
                "}\n",
                id.c_str(), 10 + index % 50, pid, static_cast<unsigned>(index),
                static_cast<unsigned>(index) * 2654435761u, kStates[index % 3], parent, index,
                index % 7, index % 7);
  return record;
}

void make_home(const fs::path& home, int perches, int messages, std::uint32_t live_pid) {
  const fs::path veskery = home / "veskery";
  fs::create_directories(veskery);
  for (int i = 0; i < perches; ++i) {
    const fs::path dir = veskery / perch_id(i);
    fs::create_directory(dir);
    write(dir / "info.json", perch_record(i, live_pid));
    // Offline perches get a ready file too, so a reader has to check the pids in the record to
    // tell them apart.
    write(dir / "ready", "");
    make_spool(dir / "spool.db", i, messages);
  }
}

fs::path use_fixture_home(int perches, int messages) {
  static const auto scratch = std::make_unique<ScratchDir>();
  static std::map<std::pair<int, int>, fs::path> homes;
  // A size asked for before finds its entry and is not rebuilt, but KELV_HOME is set on each call,
  // since another size may have been used in between.
  auto [it, made] = homes.try_emplace({perches, messages});
  if (made) {
    it->second =
        scratch->path() / ("home-" + std::to_string(perches) + "x" + std::to_string(messages));
    make_home(it->second, perches, messages, static_cast<std::uint32_t>(::getpid()));
  }
  kelv::set_env("KELV_HOME", it->second.string());
  return it->second;
}

ScratchDir::ScratchDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string, which then
  // holds the real path.
  std::string pattern = (fs::temp_directory_path() / "kelv-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);  // a scratch directory left behind is harmless
}

}  // namespace kelv::bench
