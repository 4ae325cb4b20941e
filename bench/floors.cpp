/*
 * Answers the measured operations with plain file calls and SQLite statements, holding no state
 * between calls. The entry points that need a home start from veskery_path and build perch paths
 * under it. The listing reads records through read_record, picks values out of the raw text with
 * value_of and turns them into a state index or a pid, while message counts come from a spool
 * opened by open_spool_db. Sending stores a row and then creates the marker file; receiving
 * selects and marks rows in one transaction and only then looks at the marker. JSON is appended to
 * one string.
 */
#include "floors.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include "store/registry_schema.h"
#include "store/spool_schema.h"

namespace kelv::bench {
namespace {

// The pragmas of a spool open, in the order the library sets them; the table
// and its migrations follow.
constexpr const char* kSpoolPragmas = "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL;";
// The library's pending rule (kCountPending and kAnyPending come with it).
constexpr auto kSelectPending =
    kJoinedSql<"SELECT id, from_id, body, created_at FROM messages WHERE ", kPendingRule,
               " ORDER BY id">;
// floor_receive binds the current time to both ?1 and ?2, so delivered holds the time of taking,
// and ?3 is the last id it selected, which keeps the update to rows that were put in the answer.
constexpr auto kMarkTaken =
    kJoinedSql<"UPDATE messages SET delivered = ?2 WHERE ", kPendingRule, " AND id <= ?3">;
// The delivered column is not named, so a new row gets that column's default.
constexpr const char* kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";

// The registry's pragmas, as the library sets them, and its table.
constexpr auto kRegistrySetup =
    kJoinedSql<"PRAGMA busy_timeout = 5000;\nPRAGMA journal_mode = WAL;\n", kCreateAgents>;

// The order matters: an index into this table is cast straight to PerchState and back, so the
// words must stand in the order of the enumerators.
constexpr const char* kStateWords[] = {"listener", "capsule", "live",   "psyche",
                                       "spine",    "touch",   "working"};

// <home>/veskery, created (with the home) when missing.
std::string veskery_path() {
  // Without KELV_HOME the path is ./veskery, relative to the working directory.
  const char* home = std::getenv("KELV_HOME");
  std::string dir = std::string(home != nullptr ? home : ".") + "/veskery";
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    // mkdir makes one level at a time, so the home has to come first. When it already exists the
    // call fails with EEXIST and changes nothing.
    if (home != nullptr) ::mkdir(home, 0700);
    ::mkdir(dir.c_str(), 0700);
  }
  return dir;
}

// The whole of <veskery>/<name>/info.json; false when it cannot be read (a
// directory of that name fails at the read).
bool read_record(int veskery_fd, const std::string& name, std::string& out) {
  const std::string file = name + "/info.json";
  const int fd = ::openat(veskery_fd, file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  // The loop ends with 0 at end of file and -1 on a read error, so a text cut short by an error is
  // reported as a failure even though out already holds part of it.
  return n == 0;
}

// The text after `"key":` and its white space; empty when the key is missing.
std::string_view value_of(std::string_view text, std::string_view quoted_key) {
  // The quotes are part of the search text, so looking for "pid" does not stop inside
  // "parent_pid". The first match in the text wins.
  std::size_t pos = text.find(quoted_key);
  if (pos == std::string_view::npos) return {};
  pos = text.find(':', pos + quoted_key.size());
  if (pos == std::string_view::npos) return {};
  ++pos;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n' || text[pos] == '\t')) ++pos;
  return text.substr(pos);
}

// from_chars stops at the first byte that is not a digit, so a value view running on to the end of
// the record is fine: 4242 followed by a comma gives 4242. An empty view, a quoted value or a
// number above 32 bits gives nullopt.
std::optional<std::uint32_t> number_of(std::string_view value) {
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end == value.data()) return std::nullopt;
  return n;
}

// The index of the record's state word; -1 when there is none.
int state_of(std::string_view text) {
  std::string_view value = value_of(text, "\"state\"");
  if (value.empty() || value[0] != '"') return -1;
  // For "live" followed by a comma, the closing quote is at index 5, so four characters are taken
  // from index 1.
  value = value.substr(1, value.find('"', 1) - 1);
  for (std::size_t i = 0; i < std::size(kStateWords); ++i) {
    if (value == kStateWords[i]) return static_cast<int>(i);
  }
  return -1;
}

// Reads the file again on each call, overwriting buffer. The number is returned by value, so
// nothing points into buffer once the next call reuses it.
std::optional<std::uint32_t> recorded(int veskery_fd, const std::string& name,
                                      std::string_view quoted_key, std::string& buffer) {
  if (!read_record(veskery_fd, name, buffer)) return std::nullopt;
  return number_of(value_of(buffer, quoted_key));
}

// Signal 0 only tests whether the process can be signalled. The range check comes first because
// kill gives 0 and negative numbers another meaning, that of process groups, and a value above
// 0x7FFFFFFF would turn negative as a pid_t.
bool alive(std::uint32_t pid) {
  return pid != 0 && pid <= 0x7FFFFFFF && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

bool exists_at(int dir_fd, const std::string& relative) {
  return ::faccessat(dir_fd, relative.c_str(), F_OK, 0) == 0;
}

// An open spool or registry connection with its set-up done; null on error.
sqlite3* open_store(const std::string& file, const char* setup) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
    // A failed open usually still hands back a connection that must be closed, and closing a null
    // one does nothing, so both failures can share this path.
    sqlite3_close_v2(db);
    return nullptr;
  }
  return db;
}

sqlite3* open_spool_db(const std::string& perch_dir) {
  sqlite3* db = open_store(perch_dir + "/spool.db", kSpoolPragmas);
  if (db != nullptr && sqlite3_exec(db, kCreateMessages, nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  if (db != nullptr) {
    // Both fail on an up-to-date spool, as they do for the library.
    sqlite3_exec(db, kAddDelivered, nullptr, nullptr, nullptr);
    sqlite3_exec(db, kAddDeferred, nullptr, nullptr, nullptr);
  }
  return db;
}

// The count starts at -1 and changes only when a row arrives, so a failed open, prepare or step
// stays distinct from an empty spool, which gives 0.
std::int64_t spool_pending(const std::string& perch_dir) {
  sqlite3* db = open_spool_db(perch_dir);
  if (db == nullptr) return -1;
  std::int64_t count = -1;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kCountPending.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(stmt, 1, static_cast<std::int64_t>(std::time(nullptr)));
    if (sqlite3_step(stmt) == SQLITE_ROW) count = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return count;
}

// For the listing, a spool that cannot be counted shows 0. Casting -1 directly would show
// 18446744073709551615.
std::uint64_t pending_or_zero(const std::string& perch_dir) {
  const std::int64_t count = spool_pending(perch_dir);
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

// An id becomes one path component below the veskery directory, so separators are refused, and so
// are the two names that would lead to the veskery directory itself or its parent.
bool valid_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of("/\\:") == id.npos;
}

// The range from tab to carriage return is codes 9 to 13, which takes in line feed, vertical tab
// and form feed.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Copies stretches of plain bytes whole and breaks off only at a byte that needs escaping; run
// marks where the current stretch began. For a"b, the quote at index 1 flushes a, writes the
// escape and sets run to 2, and the append after the loop adds b.
void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // As a plain char, a byte of a multi-byte UTF-8 character could be negative and pass for a
    // control character below 0x20. Unsigned, it is copied unchanged.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '"' && c != '\\' && c >= 0x20) continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

void append_entries(std::string& out, const std::vector<PerchInfo>& entries) {
  out += '[';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PerchInfo& p = entries[i];
    if (i != 0) out += ',';
    out += "{\"id\":";
    append_string(out, p.id);
    out += ",\"pending\":";
    // A 64-bit number takes at most 20 characters, so to_chars cannot run out of room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, p.pending).ptr;
    out.append(digits, end);
    out += ",\"state\":";
    append_string(out, p.state);
    out += p.online ? ",\"online\":true" : ",\"online\":false";
    out += p.is_live ? ",\"is_live\":true}" : ",\"is_live\":false}";
  }
  out += ']';
}

}  // namespace

ListOutcome floor_list_result() {
  const std::string veskery = veskery_path();
  ListOutcome outcome;
  DIR* dir = ::opendir(veskery.c_str());
  if (dir == nullptr) return outcome;
  // The descriptor belongs to dir and stays valid until closedir, so it is never closed by itself
  // and closedir must come after the last relative lookup.
  const int veskery_fd = ::dirfd(dir);

  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems report no type, and a link reports itself and not its target. Both cost a
    // stat, which follows the link, so a link to a directory counts as a perch.
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(veskery_fd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) names.emplace_back(name);
  }
  // readdir promises no order; sorting here puts both result lists in name order, as perches are
  // appended in turn.
  std::sort(names.begin(), names.end());

  std::string buffer;
  for (const std::string& name : names) {
    // Only listener, capsule and live perches are shown, and those without
    // a record while they are online.
    const int state = read_record(veskery_fd, name, buffer) ? state_of(buffer) : -1;
    // This is also false for a record that was read but whose state word is not in the table.
    const bool has_record = state >= 0;
    if (has_record && static_cast<PerchState>(state) != PerchState::Listener &&
        static_cast<PerchState>(state) != PerchState::Capsule &&
        static_cast<PerchState>(state) != PerchState::Live) {
      continue;
    }
    const bool is_live = has_record && static_cast<PerchState>(state) == PerchState::Live;

    const std::string ready = name + "/ready";
    bool online = false;
    // Without a ready file a perch is offline whatever its record says. With one, a running pid
    // makes it online, and failing that a running parent pid.
    if (exists_at(veskery_fd, ready)) {
      if (const auto pid = recorded(veskery_fd, name, "\"pid\"", buffer)) {
        if (alive(*pid)) {
          online = true;
        } else {
          const auto parent = recorded(veskery_fd, name, "\"parent_pid\"", buffer);
          online = parent && alive(*parent);
        }
      } else {
        // With no usable pid there is no process to ask, so the ready file alone decides, looked
        // up afresh in case it has gone since.
        online = exists_at(veskery_fd, ready);
      }
    }
    const std::string perch_dir = veskery + "/" + name;
    if (online) {
      outcome.online.push_back(PerchInfo{name, pending_or_zero(perch_dir),
                                         has_record ? kStateWords[state] : "unknown", true,
                                         is_live});
    } else if (has_record) {
      // A perch that is offline and has no record appears in neither list.
      outcome.offline.push_back(
          PerchInfo{name, pending_or_zero(perch_dir), kStateWords[state], false, is_live});
    }
  }
  ::closedir(dir);
  return outcome;
}

SendOutcome floor_send_result(std::string_view target, std::string_view sender,
                              std::string_view body) {
  const std::string veskery = veskery_path();
  const std::string target_text(target);
  const std::string perch_dir = veskery + "/" + target_text;
  if (!valid_id(target) || ::access((perch_dir + "/ready").c_str(), F_OK) == 0 ||
      ::access(perch_dir.c_str(), F_OK) != 0) {
    // Outside what this floor covers: a live target or a missing one.
    return SendOutcome{target_text, SendStatus::no_perch, false};
  }
  while (!body.empty() && ascii_space(body.front())) body.remove_prefix(1);
  while (!body.empty() && ascii_space(body.back())) body.remove_suffix(1);
  // Trimming only narrows the view. A body of nothing but white space ends here, before a database
  // is opened.
  if (body.empty()) return SendOutcome{target_text, SendStatus::empty_message, false};

  // The registry lookup that finds no row for the target.
  if (sqlite3* registry = open_store(veskery + "/.registry", kRegistrySetup.c_str())) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(registry, kSelectAgentAddress.c_str(), -1, &stmt, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, target.data(), static_cast<int>(target.size()), SQLITE_TRANSIENT);
      // The result is not used: the step is run for the work of the lookup, and a registry that
      // cannot be opened does not stop the send.
      sqlite3_step(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_close_v2(registry);
  }

  if (sqlite3* spool = open_spool_db(perch_dir)) {
    sqlite3_stmt* stmt = nullptr;
    bool stored = false;
    if (sqlite3_prepare_v2(spool, kInsert, -1, &stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, sender.data(), static_cast<int>(sender.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 3, static_cast<std::int64_t>(std::time(nullptr)));
      sqlite3_bind_int64(stmt, 4, 0);
      stored = sqlite3_step(stmt) == SQLITE_DONE;
    }
    sqlite3_finalize(stmt);
    sqlite3_close_v2(spool);
    // The row is committed before the marker appears, so whoever sees this marker can already find
    // the message. floor_receive's second look at the spool relies on that order.
    if (stored) {
      const int fd = ::open((perch_dir + "/.has-messages").c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd >= 0) ::close(fd);
    }
  }
  return SendOutcome{target_text, SendStatus::queued, true};
}

// Passes -1 through, unlike the listing. SQLite creates a missing database file but not its
// directory, so an unknown perch gives -1.
std::int64_t floor_pending_count(std::string_view perch_id) {
  return spool_pending(veskery_path() + "/" + std::string(perch_id));
}

// One cursor, pos, only moves forward: each search starts where the last value ended, so the text
// is scanned about once. That is why the seeks must stay in the order of the record's keys.
InfoJson floor_parse_record(std::string_view text) {
  InfoJson record{};
  std::size_t pos = 0;
  // Moves pos to the first byte of the value of the next key.
  auto seek = [&](std::string_view quoted_key) {
    pos = text.find(quoted_key, pos) + quoted_key.size();
    pos = text.find(':', pos) + 1;
    while (text[pos] == ' ' || text[pos] == '\n') ++pos;
  };
  auto string_at = [&]() {
    // Expects pos on the opening quote and leaves it just past the closing one, ready for the next
    // seek.
    const std::size_t end = text.find('"', pos + 1);
    std::string value(text.substr(pos + 1, end - pos - 1));
    pos = end + 1;
    return value;
  };
  auto number_at = [&]() {
    std::uint32_t n = 0;
    pos = static_cast<std::size_t>(
        std::from_chars(text.data() + pos, text.data() + text.size(), n).ptr - text.data());
    return n;
  };
  seek("\"vesk_id\"");
  record.vesk_id = string_at();
  seek("\"started\"");
  record.started = string_at();
  seek("\"mode\"");
  record.mode = string_at();
  seek("\"pid\"");
  record.pid.value = number_at();
  seek("\"session_id\"");
  record.session_id = string_at();
  seek("\"state\"");
  const std::string state = string_at();
  for (std::size_t i = 0; i < std::size(kStateWords); ++i) {
    if (state == kStateWords[i]) record.state = static_cast<PerchState>(i);
  }
  seek("\"parent_pid\"");
  record.parent_pid = number_at();
  seek("\"parent_id\"");
  record.parent_id = string_at();
  seek("\"agent_id\"");
  record.agent_id = string_at();
  seek("\"cwd\"");
  record.cwd = string_at();
  seek("\"project_history\"");
  // The next quote or bracket decides: a quote opens another path, a closing bracket ends the
  // list. An empty list stops at once, and two paths give two rounds.
  for (pos = text.find_first_of("\"]", pos); text[pos] == '"';
       pos = text.find_first_of("\"]", pos)) {
    record.project_history.push_back(string_at());
  }
  return record;
}

std::string floor_to_json(const ListOutcome& outcome) {
  std::string out;
  // Only a size estimate to spare regrowth: 100 entries reserve 64 + 9600 = 9664 bytes, and longer
  // output still fits by growing.
  out.reserve(64 + 96 * (outcome.online.size() + outcome.offline.size()));
  out += "{\"online\":";
  append_entries(out, outcome.online);
  out += ",\"offline\":";
  append_entries(out, outcome.offline);
  out += '}';
  return out;
}

namespace {

bool spool_has_pending(sqlite3* db, std::int64_t now) {
  sqlite3_stmt* stmt = nullptr;
  bool pending = true;  // unknown keeps the marker, as the library does
  if (sqlite3_prepare_v2(db, kAnyPending.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(stmt, 1, now);
    if (sqlite3_step(stmt) == SQLITE_ROW) pending = sqlite3_column_int64(stmt, 0) != 0;
  }
  sqlite3_finalize(stmt);
  return pending;
}

void append_int(std::string& out, std::int64_t n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

}  // namespace

std::string floor_receive(std::string_view perch_id) {
  const std::string perch_dir = veskery_path() + "/" + std::string(perch_id);
  if (::access(perch_dir.c_str(), F_OK) != 0) return {};
  sqlite3* db = open_spool_db(perch_dir);
  if (db == nullptr) return {};
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  std::string out;
  // Taking the write lock before the select keeps other writers out until the commit, so two
  // receivers cannot both return the same row. If the lock is not had within the busy timeout, out
  // stays empty.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
    out = "{\"id\":";
    append_string(out, perch_id);
    out += ",\"messages\":[";
    // Zero means no row yet, so last decides on the comma, tells whether there is anything to mark
    // and bounds the update. After ids 5 and 7 it is 7.
    std::int64_t last = 0;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, kSelectPending.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_int64(stmt, 1, now);
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        if (last != 0) out += ',';
        last = sqlite3_column_int64(stmt, 0);
        out += "{\"seq\":";
        append_int(out, last);
        out += ",\"from\":";
        // The text is fetched before its length, an order that braces guarantee, so the length is
        // that of the UTF-8 form. The pointer lasts only until the next step, and append_string
        // copies the bytes at once.
        append_string(out, {reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                            static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1))});
        out += ",\"body\":";
        append_string(out, {reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)),
                            static_cast<std::size_t>(sqlite3_column_bytes(stmt, 2))});
        out += ",\"at\":";
        append_int(out, sqlite3_column_int64(stmt, 3));
        out += '}';
      }
    }
    sqlite3_finalize(stmt);
    out += "]}";
    if (last != 0 && sqlite3_prepare_v2(db, kMarkTaken.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_int64(stmt, 1, now);
      sqlite3_bind_int64(stmt, 2, now);
      sqlite3_bind_int64(stmt, 3, last);
      sqlite3_step(stmt);
      sqlite3_finalize(stmt);
    }
    // If the commit fails the rows are not marked as taken, so the answer is dropped and not
    // handed out for messages that are still pending.
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) out.clear();
  }
  // The marker goes when nothing is left, and comes back for a message
  // stored while it went.
  const std::string marker = perch_dir + "/.has-messages";
  // The order of the tests matters. A sender may store a row and create the marker after the first
  // look at the spool; unlink then removes that new marker, and the second look finds the row and
  // puts the marker back.
  if (::access(marker.c_str(), F_OK) == 0 && !spool_has_pending(db, now) &&
      ::unlink(marker.c_str()) == 0 && spool_has_pending(db, now)) {
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
  }
  sqlite3_close_v2(db);
  return out;
}

}  // namespace kelv::bench
