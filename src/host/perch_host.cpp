#include "host/perch_host.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "host/admission.h"
#include "host/host_io.h"
#include "host/peer_table.h"
#include "host/poll_set.h"
#include "host/publication.h"
#include "host/spells.h"
#include "platform/dir_watch.h"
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

// After accepting fails (out of descriptors, say), how long new connections
// wait in the backlog before the next try.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Per connection and wake-up, so one fast sender cannot starve the rest.
constexpr int kMaxReadsPerTurn = 64;
constexpr int kMaxAcceptsPerTurn = 64;

// How long a second host waits for the first to record its id in the lock
// file before it reports the conflict without one.
constexpr auto kHolderWait = std::chrono::seconds(1);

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
  using Peer = PeerTable::Peer;
  using Reading = PeerTable::Reading;

  // What a ready handle of the loop's wait stands for.
  struct PollTag {
    enum class Source { wakeup, listener, peer } source;
    Reading peer{};  // for Source::peer
  };

  HostOptions options;
  HostLimits limits;
  fs::path perch;
  // The perch directory the host was started in. Removed and made again
  // under the same name (by hand, or by a reader), it is another directory:
  // its spool is not the one the host has open, and its files are another
  // host's.
  DirectoryIdentity perch_identity;
  bool perch_lost = false;       // seen to be gone or replaced; the host stops
  std::optional<HostLock> lock;  // released once the host has finished
  ListenSocket listener;
  SpoolWriter spool;
  HostWakeups wakeups;
  HostAnnouncement announcement;
  Publication publication;
  std::atomic<bool> stop_requested{false};

  PeerTable peers;
  TaggedPollSet<PollTag> poll;
  Clock::time_point accept_resume{};  // accepting pauses until then
  bool store_again = false;           // the spool was busy: the frames wait for a retry
  std::vector<char> buffer = std::vector<char>(64 * 1024);

  // What is told once while it lasts, and what a peer could make the host
  // tell as often as it likes.
  struct {
    OncePerSpell accept_failing;
    OncePerSpell connections_full;
    OncePerSpell in_flight_full;
    OncePerSpell spool_busy;
    OncePerSpell store_failing;
  } spells;
  NoiseBudget noise;

  Impl(HostOptions o, HostLimits m, fs::path p, DirectoryIdentity i, HostLock l, ListenSocket s,
       SpoolWriter w, HostWakeups k, HostAnnouncement a, Publication u)
      : options(std::move(o)),
        limits(m),
        perch(std::move(p)),
        perch_identity(i),
        lock(std::move(l)),
        listener(std::move(s)),
        spool(std::move(w)),
        wakeups(std::move(k)),
        announcement(std::move(a)),
        publication(std::move(u)) {}

  Clock::time_point clock_now() const { return options.clock(); }

  void report(const HostEvent& event) const {
    if (options.report) options.report(event);
  }

  // An event a peer could make the host repeat: within the noise budget.
  void report_noise(const HostEvent& event) {
    const auto verdict = noise.take(*noise_of(event), clock_now());
    if (verdict.summary) report(*verdict.summary);
    if (verdict.tell) report(event);
  }

  void report_summaries(Clock::time_point now, bool ending) {
    for (const auto& summary : noise.due(now, ending)) report(summary);
  }

  // Whether the perch directory is still the one the host started in: only
  // then are its files the host's to store into or remove.
  bool perch_is_ours() const {
    const auto now = directory_identity(perch);
    return now && *now == perch_identity;
  }

  void unpublish() {
    if (!publication.published()) return;
    if (auto failed = publication.withdraw(perch_is_ours())) report(*failed);
  }

  std::optional<HostStop> stop_asked() const {
    if (stop_requested.load()) return HostStop::requested;
    if (wakeups.stop_signalled()) return HostStop::stop_signal;
    if (perch_lost || !perch_is_ours()) return HostStop::perch_removed;
    if (path_exists(PerchPaths(perch).poison())) return HostStop::poison;
    return std::nullopt;
  }

  // room_for_connection, told once each time the table fills.
  bool room_to_accept() {
    const bool room = room_for_connection(limits, peers.size());
    if (spells.connections_full.begins(!room)) report(ConnectionsFull{peers.size()});
    return room;
  }

  // room_for_reading, told once each time the budget is spent.
  bool room_to_read() {
    const bool room = room_for_reading(limits, peers.in_flight());
    if (spells.in_flight_full.begins(!room)) report(InFlightFull{peers.in_flight()});
    return room;
  }

  // Whether the connection may be read: its socket belongs to our user, or
  // no owner can be told here at all. Refused connections are reset, a
  // probe that already closed is closed quietly.
  bool admit(Connection& connection) {
    // Where no owner can be told, asking costs (under Wine, reading its
    // connection table takes a fifth of a second) and cannot refuse anyone.
    if (options.owner_check.unavailable) return true;
    const PeerOwnerCheck check =
        options.owner_check.check(connection.local_address(), connection.remote_address());
    switch (owner_verdict(check.owner)) {
      case OwnerVerdict::admit: return true;
      case OwnerVerdict::probe_or_refuse: {
        // A reachability probe connects and closes at once, maybe before it
        // is accepted: its socket then shows as closed, owned by nobody. Only
        // the end of stream before any byte tells it from a peer to refuse.
        char first;
        if (connection.peek(&first, 1).status == Connection::ReadStatus::end) {
          connection.close_orderly();
          return false;
        }
        break;
      }
      case OwnerVerdict::refuse: break;
    }
    report_noise(
        ConnectionRefused{connection.peer(), check.owner == PeerOwner::other_user, check.reason});
    connection.reset();
    return false;
  }

  void accept_waiting(Clock::time_point now) {
    if (!listener.is_open() || now < accept_resume) return;
    for (int i = 0; i < kMaxAcceptsPerTurn && room_to_accept(); ++i) {
      auto accepted = listener.accept();
      if (spells.accept_failing.begins(!accepted)) report(AcceptFailed{accepted.error().message});
      if (!accepted) {
        // Usually out of descriptors: the connection waits in the backlog
        // and is tried again shortly, instead of the loop spinning on it.
        accept_resume = now + kAcceptPause;
        return;
      }
      if (!accepted->has_value()) return;
      // Judged before any byte is read, while the sender still holds its
      // socket (it does until the host closes the connection).
      if (!admit(**accepted)) continue;
      // The sender usually writes at once, so the frame is often there
      // already: read it without another turn of the loop.
      serve(peers.add(std::move(**accepted), options.max_frame_bytes, clock_now()));
    }
  }

  // Reads what the connection has and moves it on when its frame is
  // complete or it ends. The handle is invalid afterwards.
  void serve(Reading peer) {
    for (int turn = 0; turn < kMaxReadsPerTurn; ++turn) {
      if (!room_to_read()) return;
      const FrameReader& reader = peer->reader;
      const std::uint64_t wanted = reader.wanted();
      Connection::ReadResult got{};
      if (reader.has_length() && wanted == 1) {
        got = peer->connection.peek(buffer.data(), 1);
        if (got.status == Connection::ReadStatus::data) peer->holds_last_byte = true;
      } else {
        // The length alone, then the envelope without its last byte.
        const std::uint64_t take = reader.has_length() ? wanted - 1 : wanted;
        got = peer->connection.read(buffer.data(), std::min<std::uint64_t>(take, buffer.size()));
      }
      switch (got.status) {
        case Connection::ReadStatus::would_block: return;
        case Connection::ReadStatus::failed:
          drop(peer, FrameRefused{PeerNoise::broke, peer->connection.peer()});
          return;
        case Connection::ReadStatus::end:
          if (reader.taken() == 0) {
            // Connected and closed without a byte, as a reachability probe
            // does: nothing to tell.
            peers.remove(peer).close_orderly();
          } else {
            drop(peer,
                 FrameRefused{PeerNoise::ended_early, peer->connection.peer(), reader.taken()});
          }
          return;
        case Connection::ReadStatus::data: break;
      }
      peers.feed(peer, std::string_view(buffer.data(), got.bytes), clock_now());
      if (options.observe_in_flight) options.observe_in_flight(peers.in_flight());
      if (reader.state() == FrameReader::State::too_long) {
        drop(peer, FrameRefused{PeerNoise::too_long, peer->connection.peer(), reader.length(),
                                options.max_frame_bytes});
        return;
      }
      if (reader.has_length() && reader.length() == 0) {
        drop(peer, FrameRefused{PeerNoise::no_envelope, peer->connection.peer()});
        return;
      }
      if (reader.state() == FrameReader::State::complete) {
        peers.complete(peer);
        return;
      }
    }
  }

  void drop(Reading peer, const FrameRefused& why) {
    report_noise(why);
    peers.remove(peer).reset();
  }

  // Drops the connections that sent nothing for the progress time-out.
  void drop_stalled(Clock::time_point now) {
    for (Peer& stalled : peers.take_stalled(now, options.progress_timeout)) {
      report_noise(ConnectionStalled{stalled.connection.peer(), options.progress_timeout,
                                     stalled.reader.taken()});
      stalled.connection.reset();
    }
  }

  // Resets the complete frames whose senders have given up waiting (reset
  // their connections): they spool the message themselves, or have, so
  // storing it too would make two. A host that was stalled (stopped, or
  // waiting long for a busy spool) meets them. A sender that gives up while
  // the store runs is not seen; that window stays.
  void drop_abandoned(std::vector<Peer>& complete) {
    for (auto it = complete.begin(); it != complete.end();) {
      if (!it->connection.peer_reset()) {
        ++it;
        continue;
      }
      report_noise(FrameAbandoned{it->connection.peer()});
      it->connection.reset();
      it = complete.erase(it);
    }
  }

  // Stores the complete frames (those that completed in this turn of the
  // loop, and so those that arrived while the last commit ran) in one
  // transaction, then confirms each by closing its connection in order: one
  // commit, and one sync of the disk, for all of them. Nothing waits for
  // more to come. A busy spool keeps them for the next try; any other
  // failure resets them, so their senders spool the messages themselves.
  void store_complete() {
    store_again = false;
    // An earlier connection may have been accepted before its sender wrote,
    // and have its frame waiting unread: read it now, so that its sender's
    // later frames wait for it (take_complete).
    for (const Reading peer : peers.unsettled_before_complete()) serve(peer);
    std::vector<Peer> complete = peers.take_complete();
    drop_abandoned(complete);
    if (complete.empty()) return;
    // One look per batch: a perch directory made again under the name holds
    // another spool, and what went into ours would be lost.
    if (perch_lost || !perch_is_ours()) {
      if (!perch_lost) report(PerchLost{complete.size()});
      perch_lost = true;
      return;  // destroying a connection resets it
    }
    std::vector<SpoolEntry> entries;
    entries.reserve(complete.size());
    for (const Peer& peer : complete) {
      Envelope envelope = parse_envelope(peer.reader.envelope());
      entries.push_back(SpoolEntry{std::move(envelope.reply_to), std::move(envelope.body)});
    }
    auto stored = spool.store(entries, unix_now());
    const bool busy = failed_with(stored, ErrorCode::busy);
    if (spells.spool_busy.begins(busy)) report(SpoolBusy{stored.error().message});
    store_again = busy;
    if (busy) {
      // The frames are kept, whatever happens: their senders may have given
      // up waiting already and counted them delivered.
      peers.keep_complete(std::move(complete));
      return;
    }
    // A full disk fails every store until space is made: one line for the
    // spell. Each frame is stored whole or not at all, and its sender spools
    // what was not.
    if (spells.store_failing.begins(!stored)) {
      report(StoreFailed{complete.size(), stored.error().message});
    }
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
  }

  // One turn of the loop: wait for readiness (at most until `until`), then
  // accept, read and store. True when a wake-up came: something outside the
  // loop may have changed.
  bool turn(Clock::time_point until, bool accepting) {
    const auto now = clock_now();
    report_summaries(now, false);
    drop_stalled(now);
    poll.clear();
    for (const SocketHandle h : wakeups.handles()) poll.add(h, {PollTag::Source::wakeup});
    // Past a budget the host waits for what it holds to be stored or
    // dropped, rather than polling sockets it would not read (which would
    // keep them ready and the loop spinning).
    if (accepting && listener.is_open() && now >= accept_resume && room_to_accept()) {
      poll.add(listener.handle(), {PollTag::Source::listener});
    }
    if (room_to_read()) {
      peers.for_each_reading([&](Reading peer) {
        poll.add(peer->connection.handle(), {PollTag::Source::peer, peer});
      });
    }
    auto deadline = std::min({until, peers.next_stall(options.progress_timeout), noise.next_due()});
    if (store_again) deadline = std::min(deadline, now + kSpoolRetry);
    if (accepting && now < accept_resume) deadline = std::min(deadline, accept_resume);
    const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    auto ready = poll.wait(std::max(timeout, std::chrono::milliseconds(0)));
    if (!ready) {
      // Nothing the loop can mend; pause rather than spin on it.
      report(WaitFailed{ready.error().message});
      std::this_thread::sleep_for(kAcceptPause);
      return true;
    }
    bool woken = false;
    bool listener_ready = false;
    for (const PollTag& tag : *ready) {
      switch (tag.source) {
        case PollTag::Source::wakeup: woken = true; break;
        case PollTag::Source::listener: listener_ready = true; break;
        case PollTag::Source::peer: break;
      }
    }
    if (woken) woken = wakeups.drain();
    for (const PollTag& tag : *ready) {
      if (tag.source == PollTag::Source::peer) serve(tag.peer);
    }
    if (listener_ready) accept_waiting(clock_now());
    store_complete();
    return woken;
  }

  // How long the loop goes without looking for a stop by itself (a look
  // costs two file-status calls).
  Clock::duration look_interval() const {
    return wakeups.watching() ? Clock::duration(kWatchRecheck) : Clock::duration(kUnwatchedLook);
  }

  HostStop run() {
    if (options.owner_check.unavailable) {
      report(OwnerCheckUnavailable{*options.owner_check.unavailable});
    }
    std::optional<HostStop> reason = stop_asked();
    auto next_look = clock_now() + look_interval();
    while (!reason) {
      // With a directory watch a poison file or the perch's removal wakes
      // the loop, and an idle host sleeps in the wait, looking by itself
      // only every two seconds; without one it looks ten times a second.
      const bool woken = turn(next_look, true);
      // Stop requests and signals come with a wake-up too, so the files are
      // looked at only when something outside the loop may have changed,
      // not after every message.
      if (woken || perch_lost || clock_now() >= next_look) {
        reason = stop_asked();
        next_look = clock_now() + look_interval();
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
    while (!peers.empty() && clock_now() < deadline) turn(deadline, false);
    if (!peers.empty()) report(StoppedUnfinished{peers.size()});
    peers.clear();  // destroying a connection resets it
    if (reason == HostStop::poison && perch_is_ours()) {
      // The poison did its work; left behind it would stop the next host of
      // the perch at once. One in a new directory of the name is for its
      // own host.
      std::error_code ec;
      fs::remove(PerchPaths(perch).poison(), ec);
    }
    report_summaries(clock_now(), true);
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
  if (!is_valid_perch_id(options.id)) return Error{invalid_perch_id_message(options.id)};
  const std::string address_text = format_socket_address(options.address);
  if (!is_loopback(options.address)) {
    return Error{"not a loopback address: " + address_text +
                 " (a perch host listens on 127.0.0.1 or [::1] only)"};
  }
  if (!options.home) return Error{"no home given for the host of perch " + options.id};
  const auto started = rfc3339_utc(std::chrono::system_clock::now());
  if (!options.clock) options.clock = [] { return Clock::now(); };
  fs::path veskery = options.home->make_veskery();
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
  auto wakeups = HostWakeups::open(perch, names::kPoison, options.catch_stop_signals);
  if (!wakeups) return wakeups.error();

  if (!options.owner_check.check) options.owner_check.check = check_peer_owner;
  const HostLimits limits{
      std::min(options.max_connections != 0 ? options.max_connections : connection_budget(),
               kMaxHostConnections),
      options.in_flight_budget};
  const std::uint32_t pid = current_process_id();
  HostAnnouncement announcement{options.id, format_socket_address(listener->address()), pid};
  Publication publication(options.id, veskery, perch, pid, announcement.address);
  const InfoJson record = host_record(options.id, started, pid, options.session_id);
  auto impl = std::make_unique<Impl>(std::move(options), limits, std::move(perch), *identity,
                                     std::move(**locked), std::move(listener).value(),
                                     std::move(spool).value(), std::move(wakeups).value(),
                                     std::move(announcement), std::move(publication));
  if (auto published = impl->publication.publish(record); !published) {
    impl->unpublish();
    return published.error();
  }
  return PerchHost(std::move(impl));
}

}  // namespace kelv
