#include "store/receive.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/dir_watch.h"
#include "platform/text.h"
#include "store/home.h"
#include "store/reader_claim.h"
#include "store/reply_reservation.h"
#include "store/spool.h"
#include "store/spool_schema.h"
#include "store/sqlite_db.h"

namespace kelv {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The pending rule, then the caller's bounds. ?1 is now, ?2 the id to start
// after, ?3 the sender when filtered.
constexpr auto kWaiting = kJoinedSql<kPendingRule, " AND id > ?2">;
constexpr std::string_view kFromSender = " AND from_id = ?3";
// A taker passes over rows that another reader's claim holds.
constexpr std::string_view kUnclaimed = " AND deferred = 0";

// One reservation a ring holds: its target's rows above its last one stay.
// The pairs of parameters start at ?6, after the ones the statements share.
constexpr int kFirstReservedParameter = 6;

// The casts let a row that another writer stored with other types (a blob
// body, a real time) come out as text and an integer instead of making every
// later read fail on it. ?4 is the limit (-1: none).
constexpr std::string_view kSelect =
    "SELECT id, CAST(from_id AS TEXT), CAST(body AS TEXT), CAST(created_at AS INTEGER) "
    "FROM messages WHERE ";
constexpr std::string_view kSelectTail = " ORDER BY id LIMIT ?4";

// Within the write transaction the rows that match and lie at or below the
// last one selected (?4) are exactly the ones selected. ?5 is the claim's
// number.
constexpr std::string_view kClaim = "UPDATE messages SET deferred = ?5 WHERE ";
constexpr std::string_view kClaimTail = " AND id <= ?4";

// The claims that pending rows carry, and what judging one dead undoes.
constexpr std::string_view kClaimNumbers =
    "SELECT DISTINCT deferred FROM messages WHERE deferred <> 0 AND delivered = 0";
constexpr std::string_view kRelease = "UPDATE messages SET deferred = 0 WHERE deferred = ?1";

// A claim's rows once they have been handed out: ?1 the second they were
// taken, never 0.
constexpr std::string_view kSettle =
    "UPDATE messages SET delivered = ?1, deferred = 0 WHERE deferred = ?2";

// How often a reader that can be cancelled looks whether it was.
constexpr std::chrono::seconds kCancelLook{1};

constexpr std::string_view kLastSeq = "SELECT COALESCE(MAX(id), 0) FROM messages";

constexpr std::string_view kNotHandedOut = "the messages could not be handed out; none was taken";

// A waiting reader's time-out far beyond any real wait counts as none; it
// keeps the deadline clear of overflow.
constexpr std::chrono::hours kNoLimit{24 * 365 * 100};

// What one look selects: the caller's bounds, and the rows that rings hold
// back from this reader.
struct Bounds {
  const ReceiveOptions& options;
  std::vector<Reservation> reserved;
  bool unclaimed_only = false;  // a peek shows claimed rows; a taker passes them over
};

bool is_perch_directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string where_clause(const Bounds& bounds) {
  std::string where(kWaiting);
  if (bounds.options.from) where += kFromSender;
  if (bounds.unclaimed_only) where += kUnclaimed;
  int parameter = kFirstReservedParameter;
  for (std::size_t i = 0; i < bounds.reserved.size(); ++i, parameter += 2) {
    where += " AND NOT (from_id = ?" + std::to_string(parameter) + " AND id > ?" +
             std::to_string(parameter + 1) + ")";
  }
  return where;
}

Result<void> bind_bounds(Statement& stmt, const Bounds& bounds, std::int64_t now) {
  const ReceiveOptions& options = bounds.options;
  if (auto r = stmt.bind(1, now); !r) return r;
  if (auto r = stmt.bind(2, options.after_seq); !r) return r;
  if (options.from) {
    if (auto r = stmt.bind(3, std::string_view(*options.from)); !r) return r;
  }
  int parameter = kFirstReservedParameter;
  for (const Reservation& reservation : bounds.reserved) {
    if (auto r = stmt.bind(parameter++, std::string_view(reservation.target)); !r) return r;
    if (auto r = stmt.bind(parameter++, reservation.after_seq); !r) return r;
  }
  return {};
}

struct Found {
  std::vector<ReceivedMessage> messages;  // at most options.max
  bool more = false;                      // further matching messages wait
};

Result<Found> select_waiting(Database& db, const Bounds& bounds, std::int64_t now) {
  const ReceiveOptions& options = bounds.options;
  auto stmt = db.prepare(std::string(kSelect) + where_clause(bounds) + std::string(kSelectTail));
  if (!stmt) return stmt.error();
  if (auto r = bind_bounds(*stmt, bounds, now); !r) return r.error();
  // One row beyond the limit tells whether any are left.
  const std::int64_t limit =
      options.max >= static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())
          ? -1
          : static_cast<std::int64_t>(options.max) + 1;
  if (auto r = stmt->bind(4, limit); !r) return r.error();
  Found found;
  for (;;) {
    auto step = stmt->step();
    if (!step) return step.error();
    if (*step == Step::done) break;
    if (found.messages.size() == options.max) {
      found.more = true;
      break;
    }
    auto seq = stmt->column_int64(0);
    auto from = stmt->column_text(1);
    auto body = stmt->column_text(2);
    auto at = stmt->column_int64(3);
    if (!seq) return seq.error();
    if (!from) return from.error();
    if (!body) return body.error();
    if (!at) return at.error();
    found.messages.push_back(ReceivedMessage{*seq, std::move(*from), std::move(*body), *at});
  }
  return found;
}

Result<void> claim_rows(Database& db, const Bounds& bounds, std::int64_t now, std::int64_t last_seq,
                        std::int64_t claim) {
  auto stmt = db.prepare(std::string(kClaim) + where_clause(bounds) + std::string(kClaimTail));
  if (!stmt) return stmt.error();
  if (auto r = bind_bounds(*stmt, bounds, now); !r) return r;
  if (auto r = stmt->bind(4, last_seq); !r) return r;
  if (auto r = stmt->bind(5, claim); !r) return r;
  if (auto step = stmt->step(); !step) return step.error();
  return {};
}

// One statement with two integer parameters, run in its own transaction
// unless one is open.
Result<void> run(Database& db, std::string_view sql, std::int64_t first,
                 std::optional<std::int64_t> second = std::nullopt) {
  auto stmt = db.prepare(sql);
  if (!stmt) return stmt.error();
  if (auto r = stmt->bind(1, first); !r) return r;
  if (second) {
    if (auto r = stmt->bind(2, *second); !r) return r;
  }
  if (auto step = stmt->step(); !step) return step.error();
  return {};
}

// Inside the write transaction: gives the rows of every claim whose reader
// has gone back to the readers, and removes claim files that no live reader
// holds (one that died after settling leaves a file naming no row). True
// when rows were given back.
Result<bool> release_dead_claims(Database& db, const fs::path& perch) {
  std::vector<std::int64_t> holding;  // the numbers that rows carry
  {
    auto stmt = db.prepare(kClaimNumbers);
    if (!stmt) return stmt.error();
    for (;;) {
      auto step = stmt->step();
      if (!step) return step.error();
      if (*step == Step::done) break;
      auto number = stmt->column_int64(0);
      if (!number) return number.error();
      holding.push_back(*number);
    }
  }
  bool released = false;
  for (const std::int64_t number : holding) {
    if (claim_is_live(perch, number)) continue;
    if (auto r = run(db, kRelease, number); !r) return r.error();
    released = true;
  }
  for (const std::int64_t number : claim_files(perch)) {
    if (std::find(holding.begin(), holding.end(), number) == holding.end()) {
      (void)claim_is_live(perch, number);  // removes the file when nobody holds it
    }
  }
  return released;
}

std::optional<std::int64_t> any_pending(Database& db) {
  auto stmt = db.prepare(kAnyPending);
  if (!stmt || !stmt->bind(1, unix_now())) return std::nullopt;
  auto step = stmt->step();
  if (!step || *step != Step::row) return std::nullopt;
  auto n = stmt->column_int64(0);
  if (!n) return std::nullopt;
  return *n;
}

// One look at the spool: the matching messages handed out (and, unless
// peeking, taken), or absent when none matched and nothing was handed out.
using Look = std::optional<std::vector<ReceivedMessage>>;

Result<Look> take_once(Database& db, const fs::path& perch, const ReceiveOptions& options,
                       const HandOut& hand_out) {
  const auto tidy = [&] { clear_has_messages(perch, [&] { return any_pending(db); }); };
  const std::int64_t now = unix_now();
  if (options.peek) {
    // Showing takes nothing from a ring: a peek sees reserved messages too.
    auto found = select_waiting(db, Bounds{options, {}}, now);
    if (!found) return found.error();
    if (found->messages.empty()) return Look{};
    if (hand_out && !hand_out(found->messages)) return Error{std::string(kNotHandedOut)};
    return Look{std::move(found->messages)};
  }

  // The write lock is held only to claim: the messages are written out with
  // none, so a reader whose output blocks holds up no writer.
  Bounds bounds{options, {}, true};
  std::optional<ReaderClaim> claim;
  Found found;
  bool released = false;
  {
    // The write lock at once, so that a second reader cannot read the same
    // rows as pending before this one has claimed them.
    auto tx = Transaction::begin(db, Transaction::Lock::immediate);
    if (!tx) return tx.error();
    auto freed = release_dead_claims(db, perch);
    if (!freed) return freed.error();
    released = *freed;
    // Read inside the write lock: a ring writes its reservation before its
    // message goes out, so a reply committed before this lock was taken has
    // its reservation in place by now. A reader that names a sender (a ring
    // itself) is held back by none.
    if (!options.from) bounds.reserved = holding_reservations(perch, now);
    auto selected = select_waiting(db, bounds, now);
    if (!selected) return selected.error();
    if (!selected->messages.empty()) {
      auto made = ReaderClaim::make(perch);
      if (!made) return made.error();
      claim.emplace(std::move(made).value());
      const std::int64_t last = selected->messages.back().seq;
      if (auto r = claim_rows(db, bounds, now, last, claim->number()); !r) return r.error();
      found = std::move(selected).value();
    }
    // Without a claim, only given-back rows need the commit; should it fail,
    // the next reader gives them back again.
    if (claim || released) {
      if (auto r = tx->commit(); !r) return r.error();
    } else {
      tx->rollback();
    }
  }
  // Readers that waited while those rows were held look again.
  if (released) mark_has_messages(perch);
  if (!claim) {
    tidy();
    return Look{};
  }

  if (hand_out && !hand_out(found.messages)) {
    // Best effort: should the release fail, the claim dies with its file
    // below, and the next reader gives the rows back.
    (void)run(db, kRelease, claim->number());
    claim.reset();
    mark_has_messages(perch);
    return Error{std::string(kNotHandedOut)};
  }
  auto settled = run(db, kSettle, std::max<std::int64_t>(unix_now(), 1), claim->number());
  // Settled or not, the claim ends here: unsettled rows go back to the next
  // reader.
  claim.reset();
  if (!settled) {
    return Error{
        "the messages were handed out but could not be marked taken (they will come "
        "again): " +
        settled.error().message};
  }
  if (!found.more) tidy();
  return Look{std::move(found.messages)};
}

Result<std::vector<ReceivedMessage>> hand_out_nothing(const HandOut& hand_out) {
  if (hand_out && !hand_out({})) return Error{std::string(kNotHandedOut)};
  return std::vector<ReceivedMessage>{};
}

}  // namespace

Result<std::vector<ReceivedMessage>> receive(std::string_view perch_id,
                                             const ReceiveOptions& options,
                                             const HandOut& hand_out) {
  if (!is_valid_perch_id(perch_id)) return Error{invalid_perch_id_message(perch_id)};
  return receive(Home::from_environment(), perch_id, options, hand_out);
}

Result<std::vector<ReceivedMessage>> receive(const Home& home, std::string_view perch_id,
                                             const ReceiveOptions& options,
                                             const HandOut& hand_out) {
  const auto perch_path = home.perch(perch_id);
  if (!perch_path) return Error{invalid_perch_id_message(perch_id)};
  const fs::path& perch = *perch_path;
  const fs::path veskery = home.veskery();
  // A reader never creates a perch: a missing one (a mistyped id, most
  // likely) would have senders queue for a perch that nobody hosts.
  const auto no_perch = [&] { return Error{"no perch " + std::string(perch_id)}; };
  if (!is_perch_directory(perch)) return no_perch();
  if (options.max == 0) return hand_out_nothing(hand_out);

  if (!options.wait) {
    auto db = open_existing_spool(perch_id, veskery);
    if (!db) return db.error();
    auto taken = take_once(*db, perch, options, hand_out);
    if (!taken) return std::move(taken).error();
    if (*taken) return std::move(**taken);
    return hand_out_nothing(hand_out);
  }

  const auto deadline =
      Clock::now() + std::min<Clock::duration>(options.timeout.value_or(kNoLimit), kNoLimit);
  for (;;) {
    // The watch lives for one look and one wait. Windows removes a directory
    // only once the last handle to it is closed, so a watch kept open would
    // keep a removed perch in being; opened again before every look, it
    // still misses nothing the look did not see.
    std::optional<DirectoryWatch> watch;
    // Pending rows that this look left: held by another live reader's claim
    // or a ring's reservation (or not this reader's to take). Their holder's
    // end writes nothing a watch sees, so they are looked at again in time.
    bool left_pending = false;
    {
      // The connection lives only for the look, for the same reason. Its
      // open fails with "no perch" once the directory has gone.
      auto db = open_existing_spool(perch_id, veskery);
      if (!db) return db.error();
      // The spool goes first when a perch is removed: the watch then lets
      // go of the directory so that the removal can finish.
      if (auto opened = DirectoryWatch::open(perch, names::kHasMessages, names::kSpoolDb)) {
        watch.emplace(std::move(opened).value());
      }
      auto taken = take_once(*db, perch, options, hand_out);
      if (!taken) return std::move(taken).error();
      if (*taken) return std::move(**taken);
      left_pending = any_pending(*db).value_or(1) != 0;
    }
    const auto left = deadline - Clock::now();
    const auto is_cancelled = [&] { return options.cancelled && options.cancelled->load(); };
    if (left <= Clock::duration::zero() || is_cancelled()) return hand_out_nothing(hand_out);
    if (watch) {
      // Asleep until the watch has news (or, while rows are held, until the
      // next look). Whatever it says, the next look decides: a marker, the
      // perch gone ("no perch"), or a new perch directory in its place,
      // watched from then on.
      auto sleep = left_pending ? std::min<Clock::duration>(left, kWatchRecheck) : left;
      if (options.cancelled) sleep = std::min<Clock::duration>(sleep, kCancelLook);
      const auto event = watch->wait(std::chrono::ceil<std::chrono::milliseconds>(sleep));
      if ((event == DirectoryWatch::Event::timed_out && Clock::now() >= deadline) ||
          is_cancelled()) {
        return hand_out_nothing(hand_out);
      }
    } else {
      std::this_thread::sleep_for(std::min<Clock::duration>(left, kUnwatchedLook));
    }
    if (options.wakeups) options.wakeups->fetch_add(1, std::memory_order_relaxed);
  }
}

Result<std::int64_t> last_message_seq(std::string_view perch_id, const fs::path& veskery) {
  auto db = open_spool(perch_id, veskery);
  if (!db) return db.error();
  auto stmt = db->prepare(kLastSeq);
  if (!stmt) return stmt.error();
  auto step = stmt->step();
  if (!step) return step.error();
  if (*step != Step::row) return Error{"query returned no rows"};
  return stmt->column_int64(0);
}

void wake_readers(const Home& home, std::string_view perch_id) {
  auto db = open_existing_spool(perch_id, home.veskery());
  if (!db) return;  // no perch, no reader to wake
  const auto pending = any_pending(*db);
  if (pending && *pending > 0) mark_has_messages(*home.perch(perch_id));
}

void clear_has_messages(const fs::path& perch_dir,
                        const std::function<std::optional<std::int64_t>()>& pending) {
  const fs::path marker = PerchPaths(perch_dir).has_messages();
  if (!path_exists(marker)) return;
  // A marker beside pending mail is right as it is; leaving it alone also
  // spares a waiting reader the wake-up its rewrite would cause.
  if (const auto before = pending(); !before || *before > 0) return;
  std::error_code ec;
  // One that cannot be removed merely hints at mail that is not there.
  if (!fs::remove(marker, ec)) return;
  if (const auto after = pending(); !after || *after > 0) mark_has_messages(perch_dir);
}

}  // namespace kelv
