#include "host/perch_host.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <list>
#include <nlohmann/json.hpp>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "host/host_io.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/peer_owner.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/timestamp.h"
#include "platform/tree.h"
#include "store/home.h"
#include "store/registry.h"
#include "store/spool.h"
#include "wire/envelope.h"
#include "wire/frame_reader.h"

namespace kelv {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// How long stopping may take to finish the frames in flight; a sender waits
// as long for its confirmation.
constexpr auto kFinishTime = std::chrono::seconds(2);

// How long one store waits for another writer before the loop serves its
// sockets again and then retries, and how soon it retries.
constexpr auto kSpoolBusyWait = std::chrono::milliseconds(50);
constexpr auto kSpoolRetry = std::chrono::milliseconds(10);

// Without a directory watch, how often the loop looks for poison itself.
constexpr auto kLookInterval = std::chrono::milliseconds(200);

// With one, it still looks this often: a watch can miss the removal of the
// perch directory itself (the system reports it only once nothing holds the
// directory any more), and a look costs two file-status calls.
constexpr auto kWatchedLookInterval = std::chrono::seconds(2);

// After accepting fails (out of descriptors, say), how long new connections
// wait in the backlog before the next try.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Per connection and wake-up, so one fast sender cannot starve the rest.
constexpr int kMaxReadsPerTurn = 64;
constexpr int kMaxAcceptsPerTurn = 64;

// "30 s", or "250 ms" for a time that is no whole number of seconds.
std::string duration_text(std::chrono::milliseconds time) {
  if (time.count() % 1000 == 0) return std::to_string(time.count() / 1000) + " s";
  return std::to_string(time.count()) + " ms";
}

// What a peer can make the host tell as often as it likes: each kind is
// told at most once a second (NoiseBudget).
enum class Noise {
  other_user,
  unknown_owner,
  too_long,
  ended_early,
  no_envelope,
  broke,
  no_progress,
  gave_up,
};
constexpr std::size_t kNoiseKinds = 8;

// How a summary names what it counts.
constexpr std::array<const char*, kNoiseKinds> kNoiseLabels = {
    "refused connections of another user",       "refused connections whose owner is unknown",
    "refused frames above the length limit",     "refused frames that ended early",
    "refused frames that hold no envelope",      "refused frames whose connection broke",
    "dropped connections that made no progress", "dropped frames whose sender gave up",
};

// Keeps a flood of refused peers from flooding the log: the first line of a
// kind is said at once, and the rest of that second only counted; when the
// next second begins (or the host stops) one line says how many more came.
// A kind that stays quiet for a whole second starts afresh. Gives back the
// lines to say, so it never logs itself.
class NoiseBudget {
 public:
  static constexpr auto kSpell = std::chrono::seconds(1);

  // Appends to `said` what to say now: the line, or nothing while its kind
  // has had its line this second, after the summary of a second now over.
  void say(Noise kind, std::string line, Clock::time_point now, std::vector<std::string>& said) {
    roll(kind, now, false, said);
    Spell& spell = spells_[static_cast<std::size_t>(kind)];
    if (spell.active) {
      ++spell.more;
      return;
    }
    spell = Spell{true, now, 0};
    said.push_back(std::move(line));
  }

  // The summaries of the seconds that are over by now (`ending`: of every
  // spell, the host stops), in `said`.
  void tick(Clock::time_point now, bool ending, std::vector<std::string>& said) {
    for (std::size_t i = 0; i < kNoiseKinds; ++i) roll(static_cast<Noise>(i), now, ending, said);
  }

  // When the next summary is due; max() when none is.
  Clock::time_point next_due() const {
    auto due = Clock::time_point::max();
    for (const Spell& spell : spells_) {
      if (spell.active && spell.more > 0) due = std::min(due, spell.since + kSpell);
    }
    return due;
  }

 private:
  struct Spell {
    bool active = false;
    Clock::time_point since{};  // when the current second of the spell began
    std::uint64_t more = 0;     // lines not said since then
  };

  void roll(Noise kind, Clock::time_point now, bool ending, std::vector<std::string>& said) {
    Spell& spell = spells_[static_cast<std::size_t>(kind)];
    if (!spell.active || (!ending && now < spell.since + kSpell)) return;
    if (spell.more == 0) {
      spell.active = false;
      return;
    }
    const auto seconds = std::max<std::int64_t>(
        1, std::chrono::ceil<std::chrono::seconds>(now - spell.since).count());
    said.push_back(std::string(kNoiseLabels[static_cast<std::size_t>(kind)]) + ": and " +
                   std::to_string(spell.more) + " more like it in the last " +
                   std::to_string(seconds) + " s");
    spell.since = now;
    spell.more = 0;
    if (ending) spell.active = false;
  }

  std::array<Spell, kNoiseKinds> spells_{};
};

// How long a second host waits for the first to record its id in the lock
// file before it reports the conflict without one.
constexpr auto kHolderWait = std::chrono::seconds(1);

// A random version-4 UUID as text.
std::string random_session_id() {
  std::random_device device;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const auto word = device();
    for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0xF];
  }
  return text;
}

std::string perch_record_text(const HostOptions& options, const std::string& started,
                              std::uint32_t pid) {
  Json record{{"vesk_id", options.id},
              {"started", started},
              {"mode", "listener"},
              {"pid", pid},
              {"session_id", options.session_id ? *options.session_id : random_session_id()},
              {"state", "listener"}};
  // No parent_pid: readers count a perch live while either recorded process
  // lives, and only the host's own life means that messages are taken now.
  // Its parent (a shell, or init for a detached host) would keep a killed
  // host's perch online.
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) record["cwd"] = utf8_from_path(cwd);
  // Ill-formed UTF-8 (an id or a directory name that is not text) becomes
  // U+FFFD: the record stays readable.
  return record.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// The id recorded by the process that holds the lock, once it has written
// it and as long as that process lives.
std::optional<std::uint32_t> wait_for_holder(const fs::path& lock_file) {
  const auto give_up = Clock::now() + kHolderWait;
  for (;;) {
    const auto pid = read_lock_holder(lock_file);
    if (pid && is_process_alive(*pid)) return pid;
    if (Clock::now() >= give_up) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

OwnerCheck OwnerCheck::system() { return OwnerCheck{check_peer_owner, peer_owner_unavailable()}; }

SocketAddress HostOptions::default_address() {
  SocketAddress address;
  address.ip = {127, 0, 0, 1};
  return address;
}

Result<std::string> to_json(const HostAnnouncement& a) {
  try {
    return Json{{"id", a.id}, {"address", a.address}, {"pid", a.pid}}.dump(
        -1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
}

struct PerchHost::Impl {
  // A connection whose frame is still arriving, or complete and waiting for
  // its commit.
  struct Peer {
    Connection connection;
    FrameReader reader;
    // The frame's last byte was peeked, not read: it stays in the system's
    // buffer until the frame is committed, so a host that dies before that
    // (however it dies) closes the connection with unread data, which the
    // system turns into a reset, and the sender spools the message itself.
    bool holds_last_byte = false;
    // When the connection was accepted or last sent a byte.
    Clock::time_point last_progress;
  };

  HostOptions options;
  fs::path veskery;
  fs::path perch;
  // The perch directory the host was started in. Removed and made again
  // under the same name (by hand, or by a reader), it is another directory:
  // its spool is not the one the host has open, and its files are another
  // host's.
  DirectoryIdentity perch_identity;
  bool perch_lost = false;  // seen to be gone or replaced; the host stops
  std::uint32_t pid = current_process_id();
  std::optional<HostLock> lock;  // released once the host has finished
  ListenSocket listener;
  SpoolWriter spool;
  HostWakeups wakeups;
  HostAnnouncement announcement;
  bool published = false;  // the registry row and ready marker are ours

  std::atomic<bool> stop_requested{false};
  std::list<Peer> reading;  // a list: loops below remove while they walk
  std::vector<Peer> complete;
  bool busy_logged = false;  // one line for a whole busy spell
  Clock::time_point accept_resume{};
  bool accept_failure_logged = false;
  bool store_failure_logged = false;  // one line for a whole spell of failing stores
  std::size_t max_connections = 0;
  bool connections_full_logged = false;
  // Bytes of frames not yet stored, over every connection; recounted each
  // turn of the loop and kept up to date while it reads.
  std::uint64_t in_flight = 0;
  bool budget_full_logged = false;
  NoiseBudget noise;
  PollSet poll;
  std::vector<char> buffer = std::vector<char>(64 * 1024);

  Impl(HostOptions o, fs::path v, fs::path p, DirectoryIdentity i, HostLock l, ListenSocket s,
       SpoolWriter w, HostWakeups k)
      : options(std::move(o)),
        veskery(std::move(v)),
        perch(std::move(p)),
        perch_identity(i),
        lock(std::move(l)),
        listener(std::move(s)),
        spool(std::move(w)),
        wakeups(std::move(k)) {}

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  // A line a peer could make the host repeat: within NoiseBudget.
  void say(Noise kind, std::string line) {
    std::vector<std::string> said;
    noise.say(kind, std::move(line), clock_now(), said);
    for (const auto& l : said) log(l);
  }

  void say_summaries(Clock::time_point now, bool ending) {
    std::vector<std::string> said;
    noise.tick(now, ending, said);
    for (const auto& line : said) log(line);
  }

  Clock::time_point clock_now() const { return options.clock(); }

  // Whether the perch directory is still the one the host started in: only
  // then are its files the host's to store into or remove.
  bool perch_is_ours() const {
    const auto now = directory_identity(perch);
    return now && *now == perch_identity;
  }

  Result<void> publish(const std::string& started) {
    const PerchPaths paths(perch);
    if (auto written =
            write_file_atomically(paths.record(), perch_record_text(options, started, pid));
        !written) {
      return Error{"cannot write " + utf8_from_path(paths.record()) + ": " +
                   written.error().message};
    }
    published = true;
    if (auto r = registry_register(options.id, announcement.address, pid, started, veskery); !r) {
      return Error{"cannot register " + options.id + ": " + r.error().message};
    }
    if (auto written = write_file(paths.ready(), ""); !written) {
      return Error{"cannot write " + utf8_from_path(paths.ready()) + ": " +
                   written.error().message};
    }
    return {};
  }

  void unpublish() {
    if (!published) return;
    published = false;
    // Only our own row: a newer host of the id may have replaced it.
    if (auto r = registry_unregister(options.id, pid, veskery); !r) {
      log("could not remove the registry row of " + options.id + ": " + r.error().message);
    }
    // A new host's marker in a new directory of the name stays.
    if (!perch_is_ours()) return;
    std::error_code ec;
    fs::remove(PerchPaths(perch).ready(), ec);  // gone already when the perch is
  }

  std::optional<HostStop> stop_asked() const {
    if (stop_requested.load()) return HostStop::requested;
    if (wakeups.stop_signalled()) return HostStop::stop_signal;
    if (perch_lost || !perch_is_ours()) return HostStop::perch_removed;
    if (path_exists(PerchPaths(perch).poison())) return HostStop::poison;
    return std::nullopt;
  }

  std::size_t connections() const { return reading.size() + complete.size(); }

  bool may_accept() {
    if (connections() < max_connections) {
      connections_full_logged = false;
      return true;
    }
    if (!connections_full_logged) {
      log("holding " + std::to_string(connections()) +
          " connections, as many as the host may: new ones wait until others end");
    }
    connections_full_logged = true;
    return false;
  }

  bool may_read() {
    if (in_flight < options.in_flight_budget) {
      budget_full_logged = false;
      return true;
    }
    if (!budget_full_logged) {
      log(std::to_string(in_flight) +
          " bytes of frames in flight, as many as the host may hold: reading waits until frames "
          "are stored or dropped");
    }
    budget_full_logged = true;
    return false;
  }

  // Whether the connection may be read: its socket belongs to our user, or
  // no owner can be told here at all. Refused connections are reset, a
  // probe that already closed is closed quietly.
  bool admit(Connection& connection) {
    // Where no owner can be told, asking costs (under Wine, reading its
    // connection table takes a fifth of a second) and cannot refuse anyone.
    if (options.owner_check.unavailable) return true;
    const PeerOwnerCheck verdict =
        options.owner_check.check(connection.local_address(), connection.remote_address());
    if (verdict.owner == PeerOwner::same_user) return true;
    if (verdict.owner == PeerOwner::unknown) {
      // A reachability probe connects and closes at once, maybe before it
      // is accepted: its socket then shows as closed, owned by nobody. Only
      // the end of stream before any byte tells it from a peer to refuse.
      char first;
      if (connection.peek(&first, 1).status == Connection::ReadStatus::end) {
        connection.close_orderly();
        return false;
      }
    }
    const bool other = verdict.owner == PeerOwner::other_user;
    say(other ? Noise::other_user : Noise::unknown_owner,
        "refused a connection from " + connection.peer() + ": " +
            (other ? "another user's (" : "its owner is unknown (") + verdict.reason + ")");
    connection.reset();
    return false;
  }

  void accept_waiting(Clock::time_point now) {
    if (!listener.is_open() || now < accept_resume) return;
    for (int i = 0; i < kMaxAcceptsPerTurn && may_accept(); ++i) {
      auto accepted = listener.accept();
      if (!accepted) {
        // Usually out of descriptors: the connection waits in the backlog
        // and is tried again shortly, instead of the loop spinning on it.
        if (!accept_failure_logged) log("cannot accept connections: " + accepted.error().message);
        accept_failure_logged = true;
        accept_resume = now + kAcceptPause;
        return;
      }
      accept_failure_logged = false;
      if (!accepted->has_value()) return;
      // Judged before any byte is read, while the sender still holds its
      // socket (it does until the host closes the connection).
      if (!admit(**accepted)) continue;
      reading.push_back(
          Peer{std::move(**accepted), FrameReader(options.max_frame_bytes), false, clock_now()});
      // The sender usually writes at once, so the frame is often there
      // already: read it without another turn of the loop.
      auto last = std::prev(reading.end());
      serve(last);
    }
  }

  // Reads what the connection has and moves it on when its frame is
  // complete or it ends. The iterator is invalid afterwards.
  void serve(std::list<Peer>::iterator it) {
    Peer& peer = *it;
    for (int turn = 0; turn < kMaxReadsPerTurn; ++turn) {
      if (!may_read()) return;
      FrameReader& reader = peer.reader;
      const std::uint64_t wanted = reader.wanted();
      Connection::ReadResult got{};
      if (reader.has_length() && wanted == 1) {
        got = peer.connection.peek(buffer.data(), 1);
        if (got.status == Connection::ReadStatus::data) peer.holds_last_byte = true;
      } else {
        // The length alone, then the envelope without its last byte.
        const std::uint64_t take = reader.has_length() ? wanted - 1 : wanted;
        got = peer.connection.read(buffer.data(), std::min<std::uint64_t>(take, buffer.size()));
      }
      switch (got.status) {
        case Connection::ReadStatus::would_block: return;
        case Connection::ReadStatus::failed: drop(it, Noise::broke, "the connection broke"); return;
        case Connection::ReadStatus::end:
          if (reader.taken() == 0) {
            // Connected and closed without a byte, as a reachability probe
            // does: nothing to tell.
            peer.connection.close_orderly();
            reading.erase(it);
          } else {
            drop(it, Noise::ended_early,
                 "the frame ended early, after " + std::to_string(reader.taken()) + " bytes");
          }
          return;
        case Connection::ReadStatus::data: break;
      }
      peer.last_progress = clock_now();
      // What the reader allocates counts, not what arrived: its buffer grows
      // ahead of the bytes.
      const std::size_t held = reader.capacity();
      reader.feed(std::string_view(buffer.data(), got.bytes));
      in_flight += reader.capacity() - held;
      if (options.observe_in_flight) options.observe_in_flight(allocated());
      if (reader.state() == FrameReader::State::too_long) {
        drop(it, Noise::too_long,
             "its length of " + std::to_string(reader.length()) + " bytes is above the limit of " +
                 std::to_string(options.max_frame_bytes));
        return;
      }
      if (reader.has_length() && reader.length() == 0) {
        drop(it, Noise::no_envelope, "it holds no envelope");
        return;
      }
      if (reader.state() == FrameReader::State::complete) {
        complete.push_back(std::move(peer));
        reading.erase(it);
        return;
      }
    }
  }

  void drop(std::list<Peer>::iterator it, Noise kind, const std::string& why) {
    say(kind, "refused a frame from " + it->connection.peer() + ": " + why);
    it->connection.reset();
    reading.erase(it);
  }

  // Drops the connections that sent nothing for the progress time-out; says
  // when the next one is due.
  Clock::time_point drop_stalled(Clock::time_point now) {
    auto next = Clock::time_point::max();
    for (auto it = reading.begin(); it != reading.end();) {
      const auto due = it->last_progress + options.progress_timeout;
      if (due > now) {
        next = std::min(next, due);
        ++it;
        continue;
      }
      const auto current = it++;
      say(Noise::no_progress, "dropped the connection from " + current->connection.peer() +
                                  ": no progress for " + duration_text(options.progress_timeout) +
                                  ", after " + std::to_string(current->reader.taken()) + " bytes");
      current->connection.reset();
      reading.erase(current);
    }
    return next;
  }

  // The bytes the frame readers hold allocated, together.
  std::uint64_t allocated() const {
    std::uint64_t total = 0;
    for (const Peer& peer : reading) total += peer.reader.capacity();
    for (const Peer& peer : complete) total += peer.reader.capacity();
    return total;
  }

  void count_in_flight() { in_flight = allocated(); }

  // Resets the complete frames whose senders have given up waiting (reset
  // their connections): they spool the message themselves, or have, so
  // storing it too would make two. A host that was stalled (stopped, or
  // waiting long for a busy spool) meets them. A sender that gives up while
  // the store runs is not seen; that window stays.
  void drop_abandoned() {
    for (auto it = complete.begin(); it != complete.end();) {
      if (!it->connection.peer_reset()) {
        ++it;
        continue;
      }
      say(Noise::gave_up, "dropped a frame from " + it->connection.peer() +
                              ": its sender gave up waiting before it was stored");
      it->connection.reset();
      it = complete.erase(it);
    }
  }

  // Stores every complete frame in one transaction, then confirms each by
  // closing its connection in order. A busy spool keeps them for the next
  // try; any other failure resets them, so their senders spool the messages
  // themselves.
  void store_complete() {
    drop_abandoned();
    if (complete.empty()) return;
    // One look per batch: a perch directory made again under the name holds
    // another spool, and what went into ours would be lost.
    if (perch_lost || !perch_is_ours()) {
      if (!perch_lost) {
        log("the perch directory was removed or replaced; resetting " +
            std::to_string(complete.size()) + " frame(s) and stopping");
      }
      perch_lost = true;
      complete.clear();  // destroying a connection resets it
      return;
    }
    std::vector<SpoolEntry> entries;
    entries.reserve(complete.size());
    for (Peer& peer : complete) {
      Envelope envelope = parse_envelope(peer.reader.envelope());
      entries.push_back(SpoolEntry{std::move(envelope.reply_to), std::move(envelope.body)});
    }
    auto stored = spool.store(entries, unix_now());
    if (failed_with(stored, ErrorCode::busy)) {
      // The frames are kept, whatever happens: their senders may have given
      // up waiting already and counted them delivered.
      if (!busy_logged) log("the spool is busy, retrying: " + stored.error().message);
      busy_logged = true;
      return;
    }
    busy_logged = false;
    // A full disk fails every store until space is made: one line for the
    // spell. Each frame is stored whole or not at all, and its sender spools
    // what was not.
    if (!stored && !store_failure_logged) {
      log("cannot store " + std::to_string(complete.size()) +
          " message(s), resetting them until a store succeeds again: " + stored.error().message);
    }
    store_failure_logged = !stored;
    for (Peer& peer : complete) {
      if (!stored) {
        peer.connection.reset();
        continue;
      }
      if (peer.holds_last_byte) {
        char last;
        (void)peer.connection.read(&last, 1);  // what close_orderly would drain anyway
      }
      peer.connection.close_orderly();
    }
    complete.clear();
  }

  // One turn of the loop: wait for readiness (at most until `until`), then
  // accept, read and store. True when a wake-up came: something outside the
  // loop may have changed.
  bool turn(Clock::time_point until, bool accepting) {
    poll.clear();
    const auto wake_handles = wakeups.handles();
    for (const SocketHandle h : wake_handles) poll.add(h);
    std::size_t listener_index = SIZE_MAX;
    const auto now = clock_now();
    say_summaries(now, false);
    const auto next_stall = drop_stalled(now);
    count_in_flight();
    // Past a budget the host waits for what it holds to be stored or
    // dropped, rather than polling sockets it would not read (which would
    // keep them ready and the loop spinning).
    if (accepting && listener.is_open() && now >= accept_resume && may_accept()) {
      listener_index = poll.add(listener.handle());
    }
    std::vector<std::list<Peer>::iterator> polled;
    if (may_read()) {
      polled.reserve(reading.size());
      for (auto it = reading.begin(); it != reading.end(); ++it) {
        poll.add(it->connection.handle());
        polled.push_back(it);
      }
    }
    auto deadline = std::min({until, next_stall, noise.next_due()});
    if (!complete.empty()) deadline = std::min(deadline, now + kSpoolRetry);
    if (accepting && now < accept_resume) deadline = std::min(deadline, accept_resume);
    const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (auto waited = poll.wait(std::max(timeout, std::chrono::milliseconds(0))); !waited) {
      // Nothing the loop can mend; pause rather than spin on it.
      log("waiting for connections failed: " + waited.error().message);
      std::this_thread::sleep_for(kAcceptPause);
      return true;
    }
    bool woken = false;
    for (std::size_t i = 0; i < wake_handles.size(); ++i) woken = woken || poll.ready(i);
    if (woken) wakeups.drain();
    const std::size_t first_peer = poll_index_after(wake_handles.size(), listener_index);
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (poll.ready(first_peer + i)) serve(polled[i]);
    }
    if (listener_index != SIZE_MAX && poll.ready(listener_index)) accept_waiting(clock_now());
    store_complete();
    return woken;
  }

  static std::size_t poll_index_after(std::size_t wake_count, std::size_t listener_index) {
    return listener_index == SIZE_MAX ? wake_count : listener_index + 1;
  }

  HostStop run() {
    if (options.owner_check.unavailable) {
      log("the peer owner check is unavailable here (" + *options.owner_check.unavailable +
          "): connections whose owner cannot be told are admitted");
    }
    std::optional<HostStop> reason = stop_asked();
    auto next_look = clock_now() + (wakeups.watching() ? kWatchedLookInterval : kLookInterval);
    while (!reason) {
      // With a directory watch every change wakes the loop, and an idle host
      // sleeps in the wait, looking by itself only every two seconds;
      // without one it looks a few times a second.
      const bool watching = wakeups.watching();
      const bool woken = turn(next_look, true);
      // Stop requests and signals come with a wake-up too, so the files are
      // looked at only when something outside the loop may have changed,
      // not after every message.
      if (woken || perch_lost || clock_now() >= next_look) {
        reason = stop_asked();
        next_look = clock_now() + (watching ? kWatchedLookInterval : kLookInterval);
      }
    }
    finish(*reason);
    return *reason;
  }

  void finish(HostStop reason) {
    // The finishing time counts from the stop, before anything is taken
    // back. With the perch gone, frames stored now would go into a spool
    // nobody can reach; the resets below hand each back to its sender
    // instead.
    const auto deadline =
        clock_now() + (reason == HostStop::perch_removed ? Clock::duration{} : kFinishTime);
    // Connections that already wait in the backlog are in flight too; after
    // them, new ones are refused and their senders spool.
    if (reason != HostStop::perch_removed) accept_waiting(clock_now());
    listener.close();
    unpublish();
    while ((!reading.empty() || !complete.empty()) && clock_now() < deadline) {
      turn(deadline, false);
    }
    const std::size_t unfinished = reading.size() + complete.size();
    if (unfinished > 0) {
      log("stopped with " + std::to_string(unfinished) + " frame(s) not stored; reset");
    }
    reading.clear();
    complete.clear();  // destroying a connection resets it
    if (reason == HostStop::poison && perch_is_ours()) {
      // The poison did its work; left behind it would stop the next host of
      // the perch at once. One in a new directory of the name is for its
      // own host.
      std::error_code ec;
      fs::remove(PerchPaths(perch).poison(), ec);
    }
    say_summaries(clock_now(), true);
    // Everything of this host is settled: the perch is free for the next.
    lock.reset();
    wakeups.finished();
  }
};

PerchHost::PerchHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PerchHost::PerchHost(PerchHost&&) noexcept = default;
PerchHost& PerchHost::operator=(PerchHost&&) noexcept = default;

PerchHost::~PerchHost() {
  // A host that never ran still takes back what it published.
  if (impl_) impl_->unpublish();
}

const HostAnnouncement& PerchHost::announcement() const { return impl_->announcement; }

HostStop PerchHost::run() { return impl_->run(); }

void PerchHost::request_stop() {
  impl_->stop_requested.store(true);
  impl_->wakeups.wake();
}

void PerchHost::wake() { impl_->wakeups.wake(); }

Result<PerchHost> PerchHost::start(HostOptions options) {
  if (!is_valid_perch_id(options.id)) return Error{"invalid perch id: " + options.id};
  const std::string address_text = format_socket_address(options.address);
  if (!is_loopback(options.address)) {
    return Error{"not a loopback address: " + address_text +
                 " (a perch host listens on 127.0.0.1 or [::1] only)"};
  }
  const auto started = rfc3339_utc(std::chrono::system_clock::now());
  if (!options.clock) options.clock = [] { return Clock::now(); };
  fs::path veskery = (options.home ? *options.home : Home::from_environment()).make_veskery();
  fs::path perch = join(veskery, options.id);
  if (auto made = create_private_directories(perch); !made) {
    return Error{"cannot create " + utf8_from_path(perch) + ": " + made.error().message};
  }
  const auto identity = directory_identity(perch);
  if (!identity) return Error{"cannot look at " + utf8_from_path(perch)};

  const fs::path lock_file = PerchPaths(perch).host_lock();
  auto locked = HostLock::try_acquire(lock_file);
  if (!locked)
    return Error{"cannot lock " + utf8_from_path(lock_file) + ": " + locked.error().message};
  if (!locked->has_value()) {
    const auto holder = wait_for_holder(lock_file);
    return Error{"perch " + options.id + " is already hosted by " +
                 (holder ? "process " + std::to_string(*holder) : std::string("another process"))};
  }
  // A poison left from before was meant for an earlier host.
  std::error_code ec;
  fs::remove(PerchPaths(perch).poison(), ec);

  auto listener = ListenSocket::open(options.address);
  if (!listener) return Error{"cannot listen on " + address_text + ": " + listener.error().message};
  auto spool = SpoolWriter::open(options.id, veskery, kSpoolBusyWait);
  if (!spool) return Error{"cannot open the spool of " + options.id + ": " + spool.error().message};
  auto wakeups = HostWakeups::open(perch, options.catch_stop_signals);
  if (!wakeups) return wakeups.error();

  const std::string id = options.id;
  if (!options.owner_check.check) options.owner_check.check = check_peer_owner;
  const std::size_t max_connections =
      options.max_connections != 0 ? options.max_connections : connection_budget();
  auto impl = std::make_unique<Impl>(std::move(options), std::move(veskery), std::move(perch),
                                     *identity, std::move(**locked), std::move(listener).value(),
                                     std::move(spool).value(), std::move(wakeups).value());
  impl->max_connections = max_connections;
  impl->announcement =
      HostAnnouncement{id, format_socket_address(impl->listener.address()), impl->pid};
  if (auto published = impl->publish(started); !published) {
    impl->unpublish();
    return published.error();
  }
  return PerchHost(std::move(impl));
}

}  // namespace kelv
