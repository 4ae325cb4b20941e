// The perch host in this process, on a thread of its own, against real
// loopback connections and a temporary home.
#include "host/perch_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/admission.h"
#include "host/host_io.h"
#include "host/peer_table.h"
#include "host/poll_set.h"
#include "host/publication.h"
#include "host/spells.h"
#include "platform/net.h"
#include "platform/process.h"
#include "store/home.h"
#include "store/perch_record.h"
#include "store/registry.h"
#include "store/spool.h"
#include "support/host_process.h"
#include "support/perches.h"
#include "support/printers.h"
#include "support/result_assertions.h"
#include "support/sqlite_files.h"
#include "support/temp_home.h"
#include "wire/delivery.h"
#include "wire/envelope.h"

namespace kelv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

// A started host whose run() goes on a thread of its own; stopped and joined
// at the end of the scope. `on_line` sees each line the host logs, on the
// host's thread, as the host logs it.
class HostThread {
 public:
  explicit HostThread(HostOptions options,
                      std::function<void(std::string_view)> on_line = nullptr) {
    options.report = [this, on_line = std::move(on_line)](const HostEvent& event) {
      const std::string line = describe(event);
      {
        std::lock_guard lock(mutex_);
        // Where owners cannot be told at all (Wine) the host says so first;
        // the tests that care look at owner_notice().
        if (line.rfind("the peer owner check is unavailable", 0) == 0) {
          owner_notice_ = true;
          return;
        }
        log_.emplace_back(line);
      }
      if (on_line) on_line(line);
    };
    auto started = PerchHost::start(std::move(options));
    if (!started) {
      ADD_FAILURE() << "the host did not start: " << started.error().message;
      return;
    }
    host_.emplace(std::move(started).value());
    thread_ = std::thread([this] {
      stopped_ = host_->run();
      ended_ = true;
    });
  }
  ~HostThread() { stop(); }
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;

  bool started() const { return host_.has_value(); }
  const HostAnnouncement& announcement() const { return host_->announcement(); }

  // Asks the host to stop and waits for run() to return.
  std::optional<HostStop> stop() {
    if (thread_.joinable()) {
      host_->request_stop();
      thread_.join();
    }
    return stopped_;
  }

  // Makes the host act on its clock at once.
  void wake() { host_->wake(); }

  // Waits for run() to return by itself.
  std::optional<HostStop> wait_for_end(std::chrono::milliseconds timeout = 60s) {
    if (!eventually([&] { return ended_.load(); }, timeout)) return std::nullopt;
    thread_.join();
    return stopped_;
  }

  bool ended() const { return ended_.load(); }

  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  bool owner_notice() {
    std::lock_guard lock(mutex_);
    return owner_notice_;
  }

 private:
  std::optional<PerchHost> host_;
  std::thread thread_;
  std::optional<HostStop> stopped_;
  std::atomic<bool> ended_{false};
  std::mutex mutex_;
  std::vector<std::string> log_;
  bool owner_notice_ = false;
};

// A time that stands still until the test moves it.
class ManualClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  std::function<TimePoint()> function() {
    return [this] { return start_ + std::chrono::nanoseconds(offset_.load()); };
  }
  void advance(std::chrono::nanoseconds by) { offset_ += by.count(); }

 private:
  const TimePoint start_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_{0};
};

class PerchHostTest : public testing::HomeTest {
 protected:
  // Its tests run programs, which find the home in the environment.
  PerchHostTest() : HomeTest(testing::TempHome::Env::kelv_home) {}

  fs::path perch(const std::string& id) const { return home_.perch(id); }

  // A host of the perch in the fixture's home.
  HostOptions options_for(const std::string& id) const {
    HostOptions options;
    options.id = id;
    options.home = home_.as_home();
    return options;
  }

  // (from_id, body) of every row of the perch's spool, in order.
  std::vector<std::pair<std::string, std::string>> rows(const std::string& id) const {
    std::vector<std::pair<std::string, std::string>> out;
    const fs::path file = perch(id) / "spool.db";
    if (!fs::exists(file)) return out;
    const auto from = testing::query_texts(file, "SELECT from_id FROM messages ORDER BY id");
    const auto body = testing::query_texts(file, "SELECT body FROM messages ORDER BY id");
    for (std::size_t i = 0; i < from.size(); ++i) out.emplace_back(from[i], body[i]);
    return out;
  }

  static Stream connect_to(const HostThread& host) {
    auto stream = Stream::connect(*parse_socket_address(host.announcement().address), 2s);
    EXPECT_OK(stream);
    return std::move(stream).value();
  }
};

TEST_F(PerchHostTest, PublishesItselfAndTakesItBackWhenItStops) {
  // A poison left from an earlier host must not stop this one.
  testing::write_text(perch("alice") / "poison", "");
  HostOptions options = options_for("alice");
  options.session_id = "session-7";
  HostThread host(std::move(options));
  ASSERT_TRUE(host.started());

  const HostAnnouncement& a = host.announcement();
  EXPECT_EQ(a.id, "alice");
  EXPECT_EQ(a.pid, current_process_id());
  const auto address = parse_socket_address(a.address);
  ASSERT_TRUE(address.has_value()) << a.address;
  EXPECT_EQ(a.address.rfind("127.0.0.1:", 0), 0u) << a.address;
  EXPECT_NE(address->port, 0);
  EXPECT_EQ(to_json(a).value(), "{\"id\":\"alice\",\"address\":\"" + a.address +
                                    "\",\"pid\":" + std::to_string(a.pid) + "}");

  // The record as read_perch_record reads it.
  const auto record = read_perch_record(perch("alice"));
  ASSERT_TRUE(record.has_value()) << testing::read_text(perch("alice") / "info.json").value_or("");
  EXPECT_EQ(record->vesk_id, "alice");
  EXPECT_EQ(record->mode, "listener");
  EXPECT_EQ(record->state, PerchState::Listener);
  EXPECT_EQ(record->pid.number(), current_process_id());
  EXPECT_EQ(record->session_id, "session-7");
  EXPECT_EQ(record->parent_pid, std::nullopt) << "the host alone means the perch is served";
  EXPECT_TRUE(record->cwd.has_value());
  EXPECT_TRUE(std::regex_match(record->started, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << record->started;

  EXPECT_EQ(registry_address("alice", veskery_), a.address);
  EXPECT_EQ(registry_pid("alice", veskery_), current_process_id());
  EXPECT_TRUE(fs::exists(perch("alice") / "ready"));
  EXPECT_FALSE(fs::exists(perch("alice") / "poison"));
  EXPECT_TRUE(fs::exists(perch("alice") / "spool.db")) << "list counts from the spool at once";
  EXPECT_FALSE(host.ended());

  EXPECT_EQ(host.stop(), HostStop::requested);
  EXPECT_EQ(registry_address("alice", veskery_), std::nullopt);
  EXPECT_FALSE(fs::exists(perch("alice") / "ready"));
  EXPECT_TRUE(read_perch_record(perch("alice")).has_value());
  EXPECT_TRUE(fs::exists(perch("alice") / "spool.db"));
  // The connection is refused now, so a sender spools.
  EXPECT_FALSE(Stream::connect(*address, 2s).has_value());

  // The lock went with the host: the perch can be hosted again.
  HostThread again(options_for("alice"));
  EXPECT_TRUE(again.started());
}

TEST_F(PerchHostTest, HostsThePerchOfTheHomeItIsGiven) {
  // KELV_HOME names the fixture's home; the host is given another one.
  testing::TempHome other;
  HostOptions options = options_for("elsewhere");
  options.home = other.as_home();
  HostThread host(std::move(options));
  ASSERT_TRUE(host.started());
  EXPECT_TRUE(fs::exists(other.perch("elsewhere") / "ready"));
  EXPECT_EQ(registry_address("elsewhere", other.veskery()), host.announcement().address);
  EXPECT_FALSE(fs::exists(perch("elsewhere")));
  EXPECT_EQ(deliver(other.as_home(), "elsewhere", "me", "found").kind, DeliveryKind::written);
  EXPECT_EQ(
      testing::query_texts(other.perch("elsewhere") / "spool.db", "SELECT body FROM messages"),
      std::vector<std::string>{"found"});
}

TEST_F(PerchHostTest, FreshSessionIdsAreRandomUuids) {
  HostThread a(options_for("a"));
  HostThread b(options_for("b"));
  ASSERT_TRUE(a.started() && b.started());
  const auto first = read_perch_record(perch("a"))->session_id;
  const auto second = read_perch_record(perch("b"))->session_id;
  const std::regex uuid4(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  EXPECT_TRUE(std::regex_match(first, uuid4)) << first;
  EXPECT_TRUE(std::regex_match(second, uuid4)) << second;
  EXPECT_NE(first, second);
}

TEST_F(PerchHostTest, OnePerchHasOneHost) {
  HostThread first(options_for("alice"));
  ASSERT_TRUE(first.started());
  const auto second = PerchHost::start(options_for("alice"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message,
            "perch alice is already hosted by process " + std::to_string(current_process_id()));
  // The refused host took nothing away from the first.
  EXPECT_EQ(registry_address("alice", veskery_), first.announcement().address);
  EXPECT_TRUE(fs::exists(perch("alice") / "ready"));
  EXPECT_FALSE(first.ended());
}

TEST_F(PerchHostTest, RefusesIdsAndAddressesItCannotHost) {
  const auto before = testing::snapshot(home_.home());
  for (const char* id : {"", ".", "..", "a/b", "a\\b", "c:d"}) {
    SCOPED_TRACE(id);
    const auto host = PerchHost::start(options_for(id));
    ASSERT_FALSE(host.has_value());
    EXPECT_EQ(host.error().message, invalid_perch_id_message(id));
  }
  EXPECT_EQ(testing::snapshot(home_.home()), before) << "an invalid id touches nothing";

  for (const char* text : {"10.0.0.1:0", "0.0.0.0:0", "[::]:0"}) {
    SCOPED_TRACE(text);
    HostOptions options = options_for("remote");
    options.address = *parse_socket_address(text);
    const auto host = PerchHost::start(std::move(options));
    ASSERT_FALSE(host.has_value());
    EXPECT_NE(host.error().message.find("loopback"), std::string::npos) << host.error().message;
  }

  // A port that is taken: nothing is published for the host that cannot bind.
  HostThread first(options_for("first"));
  ASSERT_TRUE(first.started());
  HostOptions taken = options_for("second");
  taken.address = *parse_socket_address(first.announcement().address);
  const auto second = PerchHost::start(std::move(taken));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message.rfind("cannot listen on " + first.announcement().address, 0), 0u)
      << second.error().message;
  EXPECT_EQ(registry_address("second", veskery_), std::nullopt);
  EXPECT_FALSE(fs::exists(perch("second") / "ready"));
}

TEST_F(PerchHostTest, ListensOnIpv6LoopbackToo) {
  HostOptions options = options_for("six");
  options.address = *parse_socket_address("[::1]:0");
  {
    // Hosts without IPv6 exist; the probe host goes again at the end of
    // this scope, with its lock.
    const auto probe = PerchHost::start(options);
    if (!probe) GTEST_SKIP() << "no IPv6 loopback here: " << probe.error().message;
  }
  HostThread host(std::move(options));
  ASSERT_TRUE(host.started());
  EXPECT_EQ(host.announcement().address.rfind("[::1]:", 0), 0u) << host.announcement().address;
  EXPECT_EQ(deliver("six", "me", "over six").kind, DeliveryKind::written);
  EXPECT_EQ(rows("six"), (std::vector<std::pair<std::string, std::string>>{{"me", "over six"}}));
}

TEST_F(PerchHostTest, StoresEveryMessageOnceAndConfirmsIt) {
  HostThread host(options_for("busy"));
  ASSERT_TRUE(host.started());
  constexpr int kSenders = 8;
  constexpr int kEach = 25;
  std::atomic<int> confirmed{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        // Built in two steps: GCC 12 at -O3 warns falsely about
        // "literal" + std::to_string(...) (-Wrestrict).
        std::string sender = "s";
        sender += std::to_string(s);
        if (deliver("busy", sender, sender + "#" + std::to_string(i)).kind ==
            DeliveryKind::written) {
          ++confirmed;
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(confirmed.load(), kSenders * kEach);
  const auto stored = rows("busy");
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kSenders * kEach));
  std::set<std::string> bodies;
  for (const auto& [from, body] : stored) {
    EXPECT_EQ(body.rfind(from + "#", 0), 0u) << from << " sent " << body;
    bodies.insert(body);
  }
  EXPECT_EQ(bodies.size(), stored.size()) << "a message was stored twice";
  EXPECT_EQ(pending_count("busy", veskery_).value(), kSenders * kEach);
  EXPECT_TRUE(fs::exists(perch("busy") / ".has-messages"));

  // Without a reply-to header the sender is empty, and the body keeps every
  // byte but the envelope's final LF.
  EXPECT_EQ(deliver("busy", "", " two\nlines\n").kind, DeliveryKind::written);
  EXPECT_EQ(rows("busy").back(), (std::pair<std::string, std::string>{"", " two\nlines\n"}));
  EXPECT_TRUE(host.log().empty());
}

TEST_F(PerchHostTest, FramesItCannotStoreEndWithAResetAndLeaveNothing) {
  ManualClock clock;
  HostOptions options = options_for("strict");
  options.clock = clock.function();
  options.max_frame_bytes = 1000;
  HostThread host(std::move(options));
  ASSERT_TRUE(host.started());
  const auto raw = [](std::initializer_list<int> prefix, const std::string& rest) {
    std::string bytes;
    for (int b : prefix) bytes += static_cast<char>(b);
    return bytes + rest;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* logged;  // part of the log line
  };
  const Case cases[] = {
      {"one byte over the limit", raw({0, 0, 3, 0xE9}, "xyz"), "above the limit of 1000"},
      {"4 GiB - 1", raw({0xFF, 0xFF, 0xFF, 0xFF}, "xyz"), "above the limit"},
      {"no envelope", raw({0, 0, 0, 0}, ""), "holds no envelope"},
      {"cut short", raw({0, 0, 0, 10}, "abc"), "ended early, after 7 bytes"},
      {"length cut short", raw({0, 0}, ""), "ended early, after 2 bytes"},
  };
  std::size_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A second apart, so that each case gets a line of its own.
    clock.advance(1s);
    Stream stream = connect_to(host);
    ASSERT_TRUE(stream.write_all(c.bytes).has_value());
    EXPECT_EQ(stream.finish(2s), Stream::PeerEnd::reset);
    ASSERT_TRUE(eventually([&] { return host.log().size() > lines; }));
    const std::string line = host.log()[lines++];
    EXPECT_NE(line.find("refused a frame from 127.0.0.1:"), std::string::npos) << line;
    EXPECT_NE(line.find(c.logged), std::string::npos) << line;
  }
  // A connection that ends before its first byte (a reachability probe) is
  // closed quietly.
  EXPECT_EQ(connect_to(host).finish(2s), Stream::PeerEnd::closed);
  EXPECT_TRUE(rows("strict").empty());

  // An honest sender right after is served as ever; a frame exactly at the
  // limit is fine.
  EXPECT_EQ(deliver("strict", "me", "honest").kind, DeliveryKind::written);
  const std::string envelope(1000, 'z');
  Stream at_limit = connect_to(host);
  ASSERT_TRUE(at_limit.write_all(raw({0, 0, 3, 0xE8}, envelope)).has_value());
  EXPECT_EQ(at_limit.finish(2s), Stream::PeerEnd::closed);
  EXPECT_EQ(rows("strict"),
            (std::vector<std::pair<std::string, std::string>>{{"me", "honest"}, {"", envelope}}));
  EXPECT_EQ(host.log().size(), lines) << "nothing more to tell";
}

TEST_F(PerchHostTest, StoppingFinishesFramesInFlightForTwoSeconds) {
  ManualClock clock;
  HostOptions options = options_for("finishing");
  options.clock = clock.function();
  HostThread host(std::move(options));
  ASSERT_TRUE(host.started());
  const auto frame = frame_envelope("late", "just in time").value();
  Stream slow = connect_to(host);
  Stream stuck = connect_to(host);
  ASSERT_TRUE(slow.write_all(frame.substr(0, 10)).has_value());
  ASSERT_TRUE(stuck.write_all(frame.substr(0, 10)).has_value());

  std::thread stopper([&] { host.stop(); });
  // The host stops publishing itself at once...
  ASSERT_TRUE(eventually([&] { return !fs::exists(perch("finishing") / "ready"); }, 60s));
  EXPECT_EQ(registry_address("finishing", veskery_), std::nullopt);
  // ...but until 2 s have passed takes the rest of a frame that is on its way,
  clock.advance(1900ms);
  host.wake();
  ASSERT_TRUE(slow.write_all(frame.substr(10)).has_value());
  EXPECT_EQ(slow.finish(60s), Stream::PeerEnd::closed);
  // and then resets one whose rest has not come.
  clock.advance(100ms);
  host.wake();
  stopper.join();
  EXPECT_EQ(stuck.finish(60s), Stream::PeerEnd::reset);
  EXPECT_EQ(rows("finishing"),
            (std::vector<std::pair<std::string, std::string>>{{"late", "just in time"}}));
  const auto log = host.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("1 frame(s) not stored"), std::string::npos) << log[0];
}

TEST_F(PerchHostTest, PoisonStopsIt) {
  HostThread host(options_for("poisoned"));
  ASSERT_TRUE(host.started());
  // Served: the host is in its loop, past the look it takes on starting.
  ASSERT_EQ(deliver("poisoned", "me", "hello").kind, DeliveryKind::written);
  testing::write_text(perch("poisoned") / "poison", "");
  EXPECT_EQ(host.wait_for_end(), HostStop::poison);
  EXPECT_FALSE(fs::exists(perch("poisoned") / "poison"));
  EXPECT_FALSE(fs::exists(perch("poisoned") / "ready"));
  EXPECT_EQ(registry_address("poisoned", veskery_), std::nullopt);
  EXPECT_TRUE(read_perch_record(perch("poisoned")).has_value());
}

TEST_F(PerchHostTest, RemovingThePerchDirectoryStopsIt) {
  HostThread host(options_for("removed"));
  ASSERT_TRUE(host.started());
  std::error_code ec;
  fs::remove_all(perch("removed"), ec);
  if (fs::exists(perch("removed"))) {
    // Windows keeps a directory while a file in it is open (the host lock).
    host.stop();
    GTEST_SKIP() << "the system keeps the perch directory of a running host: " << ec.message();
  }
  EXPECT_EQ(host.wait_for_end(), HostStop::perch_removed);
  EXPECT_EQ(registry_address("removed", veskery_), std::nullopt);
  EXPECT_FALSE(fs::exists(perch("removed"))) << "stopping did not bring the directory back";
}

TEST_F(PerchHostTest, LeavesTheRegistryRowOfANewerHostAlone) {
  HostThread host(options_for("taken-over"));
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(registry_register("taken-over", "127.0.0.1:9", 1, "later", veskery_).has_value());
  EXPECT_EQ(host.stop(), HostStop::requested);
  EXPECT_EQ(registry_pid("taken-over", veskery_), 1u);
}

TEST_F(PerchHostTest, ABusySpoolIsWaitedForAndNeverAnsweredWithAReset) {
  HostThread host(options_for("locked"));
  ASSERT_TRUE(host.started());
  auto other = open_spool("locked", veskery_);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").has_value());
  // The host holds the frame while the spool is busy, and confirms it once
  // the store went through.
  std::future<DeliveryKind> sent =
      std::async(std::launch::async, [] { return deliver("locked", "me", "kept").kind; });
  ASSERT_TRUE(eventually([&] { return !host.log().empty(); }, 60s));
  ASSERT_TRUE(other->exec("COMMIT").has_value());
  EXPECT_EQ(sent.get(), DeliveryKind::written);
  // The next frame's store comes after the kept one's: had the host kept it
  // after storing it, it would be stored again by now.
  EXPECT_EQ(deliver("locked", "me", "next").kind, DeliveryKind::written);
  EXPECT_EQ(rows("locked"),
            (std::vector<std::pair<std::string, std::string>>{{"me", "kept"}, {"me", "next"}}));
  const auto log = host.log();
  ASSERT_EQ(log.size(), 1u) << "one line for the whole busy spell";
  EXPECT_NE(log[0].find("busy"), std::string::npos) << log[0];
}

// A stand-in for the owner check: every connection gets `owner`, and the
// ends it was asked about are kept for the test.
struct FixedOwner {
  PeerOwner owner = PeerOwner::same_user;
  std::optional<std::string> unavailable;
  std::mutex mutex;
  std::vector<std::pair<SocketAddress, SocketAddress>> asked;
  // While set, a check waits: the connection is neither read nor answered.
  std::atomic<bool> hold{false};

  // How many connections the host has accepted and asked about.
  std::size_t count() {
    std::lock_guard lock(mutex);
    return asked.size();
  }

  OwnerCheck check() {
    return OwnerCheck{[this](const SocketAddress& local, const SocketAddress& remote) {
                        {
                          std::lock_guard lock(mutex);
                          asked.emplace_back(local, remote);
                        }
                        eventually([this] { return !hold.load(); }, 60s);
                        return PeerOwnerCheck{owner, "stand-in reason"};
                      },
                      unavailable};
  }
};

TEST_F(PerchHostTest, ReadsOnlyConnectionsOfItsOwnUser) {
  struct Case {
    const char* name;
    PeerOwner owner;
    bool owners_unknowable;  // as under Wine
    const char* logged;      // the refusal line's end; nullptr when admitted
  };
  const Case cases[] = {
      {"same user", PeerOwner::same_user, false, nullptr},
      {"another user", PeerOwner::other_user, false, "another user's (stand-in reason)"},
      {"owner unknown", PeerOwner::unknown, false, "its owner is unknown (stand-in reason)"},
      // As under Wine: nobody is asked, since no answer could refuse.
      {"where no owner can be told", PeerOwner::other_user, true, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "owner-" + std::to_string(n++);
    FixedOwner stand_in{c.owner, std::nullopt, {}, {}};
    if (c.owners_unknowable) stand_in.unavailable = "no owners here";
    HostOptions options = options_for(id);
    options.owner_check = stand_in.check();
    HostThread host(std::move(options));
    ASSERT_TRUE(host.started());

    // A refused peer is reset as soon as it is accepted, which may be before
    // its connect returns or its write is done.
    auto stream = Stream::connect(*parse_socket_address(host.announcement().address), 2s);
    auto end = Stream::PeerEnd::reset;
    if (stream) {
      const auto written = stream->write_all(frame_envelope("me", "knock").value());
      EXPECT_TRUE(written || c.logged != nullptr) << written.error().message;
      end = stream->finish(2s);
    } else {
      EXPECT_NE(c.logged, nullptr) << stream.error().message;
    }
    if (c.logged == nullptr) {
      EXPECT_EQ(end, Stream::PeerEnd::closed);
      EXPECT_EQ(rows(id), (std::vector<std::pair<std::string, std::string>>{{"me", "knock"}}));
      EXPECT_TRUE(host.log().empty());
    } else {
      EXPECT_EQ(end, Stream::PeerEnd::reset);
      EXPECT_TRUE(rows(id).empty());
      ASSERT_TRUE(eventually([&] { return !host.log().empty(); }));
      const auto log = host.log();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].rfind("refused a connection from 127.0.0.1:", 0), 0u) << log[0];
      EXPECT_NE(log[0].find(c.logged), std::string::npos) << log[0];
    }
    EXPECT_EQ(host.owner_notice(), c.owners_unknowable);
    std::lock_guard lock(stand_in.mutex);
    if (c.owners_unknowable) {
      EXPECT_TRUE(stand_in.asked.empty());
      continue;
    }
    ASSERT_EQ(stand_in.asked.size(), 1u);
    EXPECT_EQ(stand_in.asked[0].first, *parse_socket_address(host.announcement().address))
        << "the check is asked about our end of the connection";
    EXPECT_TRUE(is_loopback(stand_in.asked[0].second));
  }
}

// A reachability probe may close before the host gets to check it; its
// socket then has no owner any more. It is closed quietly, while a peer
// whose owner is gone after it sent bytes is refused.
TEST_F(PerchHostTest, APeerGoneBeforeItsCheckIsQuietOnlyWhenItSentNothing) {
  std::atomic<int> closed{0};
  std::mutex mutex;
  std::vector<SocketAddress> peers;  // in the order they were checked
  HostOptions options = options_for("gone");
  options.owner_check.check = [&](const SocketAddress&, const SocketAddress& remote) {
    // Each check waits until the test has closed that connection.
    int mine = 0;
    {
      std::lock_guard lock(mutex);
      mine = static_cast<int>(peers.size());
      peers.push_back(remote);
    }
    eventually([&] { return closed.load() > mine; }, 60s);
    return PeerOwnerCheck{PeerOwner::unknown, "the peer's socket is closed"};
  };
  options.owner_check.unavailable.reset();
  HostThread host(std::move(options));
  ASSERT_TRUE(host.started());

  connect_to(host).close();
  ++closed;
  Stream sender = connect_to(host);
  ASSERT_TRUE(sender.write_all(frame_envelope("me", "then gone").value()).has_value());
  sender.close();
  ++closed;

  // Connections are taken in the order they came, so once the sender's line
  // is there, the probe has had its turn.
  const auto sender_line = [&]() -> std::optional<std::string> {
    std::string sender_peer;
    {
      std::lock_guard lock(mutex);
      if (peers.size() < 2) return std::nullopt;
      sender_peer = format_socket_address(peers[1]);
    }
    for (const auto& line : host.log()) {
      if (line.find(sender_peer + ": ") != std::string::npos) return line;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return sender_line().has_value(); }, 60s)) << host.log().size();
  EXPECT_NE(sender_line()->find("its owner is unknown (the peer's socket is closed)"),
            std::string::npos)
      << *sender_line();
  EXPECT_EQ(host.log().size(), 1u) << "the probe is closed without a line";
  std::lock_guard lock(mutex);
  EXPECT_EQ(peers.size(), 2u);
  EXPECT_TRUE(rows("gone").empty());
}

// Returns once the host has served every byte sent to it before: the host
// serves what is ready before it accepts, and `owner` sees it accept a probe
// that closes before it sends anything (which the host closes quietly).
// Every earlier connection must have been accepted already.
void served_so_far(const HostThread& host, FixedOwner& owner) {
  const std::size_t before = owner.count();
  auto probe = Stream::connect(*parse_socket_address(host.announcement().address), 60s);
  ASSERT_OK(probe);
  probe->close();
  ASSERT_TRUE(eventually([&] { return owner.count() > before; }, 60s));
}

TEST_F(PerchHostTest, DropsConnectionsThatStopSendingAndServesSlowOnes) {
  ManualClock clock;
  FixedOwner owner;
  HostOptions options = options_for("patient");
  options.clock = clock.function();
  options.owner_check = owner.check();
  options.progress_timeout = 400ms;
  HostThread host(std::move(options));
  ASSERT_TRUE(host.started());
  const auto frame = frame_envelope("", "slowly").value();
  Stream idle = connect_to(host);
  Stream stalled = connect_to(host);
  ASSERT_TRUE(stalled.write_all(frame.substr(0, 3)).has_value());
  Stream slow = connect_to(host);
  // Each probe below must be the only connection the host is still to
  // accept, or a late accept of these three would count as its turn.
  ASSERT_TRUE(eventually([&] { return owner.count() == 3; }, 60s));
  // One byte every 100 ms: each well within the time-out, the whole frame
  // well past it.
  for (const char byte : frame) {
    ASSERT_TRUE(slow.write_all(std::string(1, byte)).has_value());
    ASSERT_NO_FATAL_FAILURE(served_so_far(host, owner));
    clock.advance(100ms);
    host.wake();
  }
  EXPECT_EQ(slow.finish(60s), Stream::PeerEnd::closed);
  EXPECT_EQ(idle.finish(60s), Stream::PeerEnd::reset);
  EXPECT_EQ(stalled.finish(60s), Stream::PeerEnd::reset);
  EXPECT_EQ(rows("patient"), (std::vector<std::pair<std::string, std::string>>{{"", "slowly"}}));
  // Both were dropped at once: one line, then the count once its second is
  // over.
  clock.advance(1s);
  host.wake();
  ASSERT_TRUE(eventually([&] { return host.log().size() >= 2; }, 60s));
  const auto log = host.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("dropped the connection from 127.0.0.1:", 0), 0u) << log[0];
  const std::string end = log[0].substr(log[0].find(": ") + 2);
  EXPECT_TRUE(end == "no progress for 400 ms, after 0 bytes" ||
              end == "no progress for 400 ms, after 3 bytes")
      << end;
  EXPECT_EQ(
      log[1].rfind("dropped connections that made no progress: and 1 more like it in the last ", 0),
      0u)
      << log[1];
}

TEST_F(PerchHostTest, PastItsConnectionBudgetNewConnectionsWait) {
  ManualClock clock;
  FixedOwner owner;
  HostOptions options = options_for("crowded");
  options.clock = clock.function();
  options.owner_check = owner.check();
  options.max_connections = 2;
  options.progress_timeout = 10s;
  // How many connections the host had taken when it dropped the first held
  // one: the third must not be among them.
  std::atomic<int> accepted_at_drop{-1};
  HostThread host(std::move(options), [&](std::string_view line) {
    if (line.rfind("dropped the connection", 0) == 0 && accepted_at_drop.load() < 0) {
      accepted_at_drop = static_cast<int>(owner.count());
    }
  });
  ASSERT_TRUE(host.started());
  Stream first = connect_to(host);
  Stream second = connect_to(host);
  ASSERT_TRUE(eventually([&] { return !host.log().empty(); }, 60s));
  EXPECT_NE(host.log()[0].find("holding 2 connections"), std::string::npos) << host.log()[0];
  EXPECT_EQ(owner.count(), 2u);

  // The third waits in the backlog (it is there once its connect returns),
  // accepted once the held ones end: here, by the progress time-out.
  Stream third = connect_to(host);
  ASSERT_TRUE(third.write_all(frame_envelope("me", "waited").value()).has_value());
  clock.advance(10s);
  host.wake();
  EXPECT_EQ(third.finish(60s), Stream::PeerEnd::closed);
  EXPECT_EQ(accepted_at_drop.load(), 2);
  EXPECT_EQ(rows("crowded"), (std::vector<std::pair<std::string, std::string>>{{"me", "waited"}}));
  EXPECT_EQ(first.finish(60s), Stream::PeerEnd::reset);
  EXPECT_EQ(second.finish(60s), Stream::PeerEnd::reset);
  // A line each time the host fills up, none for each connection that waits.
  for (const auto& line : host.log()) {
    EXPECT_TRUE(line.find("holding 2 connections") != std::string::npos ||
                line.rfind("dropped the connection", 0) == 0 ||
                line.rfind("dropped connections that made no progress", 0) == 0)
        << line;
  }
}

TEST_F(PerchHostTest, PastItsInFlightBudgetItStopsReading) {
  ManualClock clock;
  FixedOwner owner;
  HostOptions options = options_for("full");
  options.clock = clock.function();
  options.owner_check = owner.check();
  options.in_flight_budget = 100;
  options.progress_timeout = 30s;
  // How many messages were stored when the stalled frame was dropped.
  std::atomic<int> stored_at_drop{-1};
  HostThread host(std::move(options), [&](std::string_view line) {
    if (line.rfind("dropped the connection", 0) == 0) {
      stored_at_drop = static_cast<int>(rows("full").size());
    }
  });
  ASSERT_TRUE(host.started());
  // 124 of a frame's 204 bytes, then nothing: the budget is spent by the
  // 120 bytes of envelope held.
  Stream big = connect_to(host);
  ASSERT_TRUE(big.write_all(std::string("\0\0\0\xC8", 4) + std::string(120, 'b')).has_value());
  ASSERT_TRUE(eventually([&] { return !host.log().empty(); }, 60s));
  EXPECT_NE(host.log()[0].find("120 bytes of frames in flight"), std::string::npos)
      << host.log()[0];

  // An honest frame, whole in the host's socket before the host takes its
  // connection, is not read while the budget is spent...
  clock.advance(10s);
  owner.hold = true;
  Stream honest = connect_to(host);
  ASSERT_TRUE(honest.write_all(frame_envelope("me", "after").value()).has_value());
  owner.hold = false;
  ASSERT_TRUE(eventually([&] { return owner.count() == 2; }, 60s));
  // ...but once the stalled frame is dropped (the honest one, taken later,
  // still has time).
  clock.advance(20s);
  host.wake();
  EXPECT_EQ(honest.finish(60s), Stream::PeerEnd::closed);
  EXPECT_EQ(big.finish(60s), Stream::PeerEnd::reset);
  EXPECT_EQ(stored_at_drop.load(), 0) << "the honest frame was read past the budget";
  EXPECT_EQ(rows("full"), (std::vector<std::pair<std::string, std::string>>{{"me", "after"}}));
  const auto log = host.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].find("no progress for 30 s, after 124 bytes"), std::string::npos) << log[1];
}

TEST_F(PerchHostTest, WhatItHoldsForHalfSentFramesIsCountedAsAllocated) {
  // Many large frames, each sent in part: the buffers they take, not the
  // bytes that arrived, are held within the budget (past it by at most one
  // buffer's growth of a quarter).
  constexpr std::uint32_t kFrame = 1 << 20;
  constexpr std::uint64_t kBudget = 4 << 20;
  std::atomic<std::uint64_t> peak{0};
  HostOptions options = options_for("held");
  options.max_frame_bytes = kFrame;
  options.in_flight_budget = kBudget;
  options.observe_in_flight = [&](std::uint64_t held) {
    if (held > peak.load()) peak = held;
  };
  HostThread host(std::move(options));
  ASSERT_TRUE(host.started());
  const std::string head("\0\x10\0\0", 4);  // 1 MiB
  std::vector<Stream> senders;
  for (int i = 0; i < 32; ++i) {
    senders.push_back(connect_to(host));
    // 300 KiB of each; a write the host no longer reads may fail after a
    // while, which changes nothing here.
    (void)senders.back().write_all(head + std::string(300 * 1024, 'h'));
  }
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& line : host.log()) {
          if (line.find("bytes of frames in flight") != std::string::npos) return true;
        }
        return false;
      },
      60s));
  EXPECT_GE(peak.load(), kBudget);
  EXPECT_LE(peak.load(), kBudget + kFrame / 4);
  EXPECT_EQ(host.stop(), HostStop::requested);
  EXPECT_TRUE(rows("held").empty());
}

// A sender whose second frame completes before its first still finds them
// stored in the order it sent them, and each confirmed only once stored.
TEST_F(PerchHostTest, OneSendersFramesAreStoredInTheOrderTheyWereSent) {
  HostThread host(options_for("ordered"));
  ASSERT_TRUE(host.started());
  const std::string first = frame_envelope("me", "first").value();
  Stream a = connect_to(host);
  ASSERT_OK(a.write_all(first.substr(0, first.size() - 3)));
  Stream b = connect_to(host);
  ASSERT_OK(b.write_all(frame_envelope("me", "second").value()));
  ASSERT_TRUE(b.half_close());
  Stream other = connect_to(host);
  ASSERT_OK(other.write_all(frame_envelope("you", "other").value()));
  EXPECT_EQ(other.finish(60s), Stream::PeerEnd::closed) << "another sender is not held up";
  EXPECT_EQ(b.await_end(300ms), Stream::PeerEnd::timed_out) << "stored before the first";
  ASSERT_OK(a.write_all(first.substr(first.size() - 3)));
  EXPECT_EQ(a.finish(60s), Stream::PeerEnd::closed);
  EXPECT_EQ(b.await_end(60s), Stream::PeerEnd::closed);
  EXPECT_EQ(rows("ordered"), (std::vector<std::pair<std::string, std::string>>{
                                 {"you", "other"}, {"me", "first"}, {"me", "second"}}));
}

TEST_F(PerchHostTest, AFrameWhoseSenderGaveUpIsNotStored) {
  HostThread host(options_for("abandoned"));
  ASSERT_TRUE(host.started());
  // The spool stays busy while the frame is complete, as for a host that
  // was stalled; meanwhile its sender gives up (and would spool it itself).
  auto other = open_spool("abandoned", veskery_);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").has_value());
  Stream quitter = connect_to(host);
  ASSERT_TRUE(quitter.write_all(frame_envelope("me", "given up").value()).has_value());
  ASSERT_TRUE(eventually([&] { return !host.log().empty(); }, 60s));
  EXPECT_NE(host.log()[0].find("busy"), std::string::npos) << host.log()[0];
  quitter.abort();
  // Only once the host has seen it: a store already under way when the
  // sender gave up would still go through.
  ASSERT_TRUE(eventually([&] { return host.log().size() >= 2; }, 60s));
  ASSERT_TRUE(other->exec("COMMIT").has_value());
  // A frame whose sender waits is stored as ever, after the one given up
  // was dealt with (frames are looked at in the order they completed).
  EXPECT_EQ(deliver("abandoned", "me", "waited").kind, DeliveryKind::written);
  EXPECT_EQ(rows("abandoned"),
            (std::vector<std::pair<std::string, std::string>>{{"me", "waited"}}));
  const auto log = host.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].rfind("dropped a frame from 127.0.0.1:", 0), 0u) << log[1];
  EXPECT_NE(log[1].find("its sender gave up waiting before it was stored"), std::string::npos)
      << log[1];
}

TEST_F(PerchHostTest, APerchDirectoryMadeAgainUnderItsNameIsNotItsOwn) {
#ifdef _WIN32
  // SQLite on Windows shares a database's memory within a process by its
  // path, so this in-process host's old spool and a new one at the same path
  // would be one to it. (Windows itself keeps the directory of an open file
  // in place; only Wine lets it be renamed.)
  GTEST_SKIP() << "an in-process host and a new spool at its path are one database here";
#endif
  HostThread host(options_for("swapped"));
  ASSERT_TRUE(host.started());
  ASSERT_EQ(deliver("swapped", "me", "before").kind, DeliveryKind::written);
  const fs::path old_dir = veskery_ / "swapped-old";
  std::error_code ec;
  fs::rename(perch("swapped"), old_dir, ec);
  if (ec) {
    // Windows keeps a directory in place while a file in it is open.
    host.stop();
    GTEST_SKIP() << "the system keeps the perch directory of a running host: " << ec.message();
  }
  // A new host's perch under the same name, ready.
  ASSERT_TRUE(fs::create_directory(perch("swapped")));
  fs::permissions(perch("swapped"), fs::perms::owner_all, ec);
  testing::write_text(perch("swapped") / "ready", "");

  // The old host does not take the message into the spool it has open: the
  // sender finds it gone, or is reset, and spools into the new perch.
  EXPECT_EQ(deliver("swapped", "me", "after").kind, DeliveryKind::spooled);
  EXPECT_EQ(host.wait_for_end(), HostStop::perch_removed);
  EXPECT_EQ(rows("swapped"), (std::vector<std::pair<std::string, std::string>>{{"me", "after"}}));
  EXPECT_EQ(testing::query_texts(old_dir / "spool.db", "SELECT body FROM messages"),
            std::vector<std::string>{"before"});
  EXPECT_TRUE(fs::exists(perch("swapped") / "ready")) << "the new host's marker was removed";
  EXPECT_EQ(registry_address("swapped", veskery_), std::nullopt);
}

TEST_F(PerchHostTest, AFloodOfRefusedFramesIsToldOnceASecondWithACount) {
  ManualClock clock;
  HostOptions options = options_for("flood");
  options.clock = clock.function();
  options.max_frame_bytes = 1000;
  HostThread host(std::move(options));
  ASSERT_TRUE(host.started());
  struct Kind {
    std::string bytes;
    const char* first;    // part of the line said at once
    const char* summary;  // the line said once the second is over
  };
  const Kind kinds[] = {
      {std::string("\0\0\0\0", 4), "it holds no envelope",
       "refused frames that hold no envelope: and 499 more like it in the last 1 s"},
      {std::string("\0\0\x03\xE9xyz", 7), "above the limit of 1000",
       "refused frames above the length limit: and 499 more like it in the last 1 s"},
  };
  for (int i = 0; i < 1000; ++i) {
    Stream stream = connect_to(host);
    ASSERT_TRUE(stream.write_all(kinds[i % 2].bytes).has_value()) << i;
    ASSERT_EQ(stream.finish(60s), Stream::PeerEnd::reset) << i;
  }
  auto log = host.log();
  ASSERT_EQ(log.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(log[k].rfind("refused a frame from 127.0.0.1:", 0), 0u) << log[k];
    EXPECT_NE(log[k].find(kinds[k].first), std::string::npos) << log[k];
  }

  // The next second begins: one count for each kind.
  clock.advance(1s);
  host.wake();
  ASSERT_TRUE(eventually([&] { return host.log().size() >= 4; }, 60s));
  log = host.log();
  EXPECT_EQ((std::set<std::string>{log[2], log[3]}),
            (std::set<std::string>{kinds[0].summary, kinds[1].summary}));

  // A quiet second ends the spell: the next refusal is told at once.
  clock.advance(1s);
  host.wake();
  clock.advance(1s);
  Stream late = connect_to(host);
  ASSERT_TRUE(late.write_all(kinds[0].bytes).has_value());
  EXPECT_EQ(late.finish(60s), Stream::PeerEnd::reset);
  ASSERT_TRUE(eventually([&] { return host.log().size() >= 5; }, 60s));
  EXPECT_NE(host.log()[4].find(kinds[0].first), std::string::npos) << host.log()[4];
  host.stop();
  EXPECT_EQ(host.log().size(), 5u) << "nothing more to count";
}

// ---- The host's parts, each alone --------------------------------------

// Connections accepted from a loopback listener of the test's own, for the
// parts that hold them.
class HostPartsTest : public ::testing::Test {
 protected:
  // A connection accepted on our side; the peer's end stays in streams_.
  Connection accept_one() {
    auto stream = Stream::connect(listener_.address(), 2s);
    EXPECT_OK(stream);
    streams_.push_back(std::move(stream).value());
    std::optional<Connection> accepted;
    EXPECT_TRUE(eventually([&] {
      auto got = listener_.accept();
      if (got && got->has_value()) accepted = std::move(*got);
      return accepted.has_value();
    }));
    return std::move(*accepted);
  }

  ListenSocket listener_ = ListenSocket::open(HostOptions::default_address()).value();
  std::vector<Stream> streams_;
};

// The header of a frame whose envelope is `length` bytes long.
std::string frame_length(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

TEST_F(HostPartsTest, ThePeerTableCountsWhatItsReadersHoldAcrossEveryChange) {
  PeerTable table;
  using TimePoint = std::chrono::steady_clock::time_point;
  const TimePoint t0{};
  // What the table should hold: each reading peer's allocation, summed
  // afresh, against the count it keeps as it goes.
  const auto held = [&](std::uint64_t complete) {
    std::uint64_t sum = complete;
    table.for_each_reading([&](PeerTable::Reading peer) { sum += peer->reader.capacity(); });
    return sum;
  };

  auto a = table.add(accept_one(), 1000, t0);
  auto b = table.add(accept_one(), 1000, t0);
  auto c = table.add(accept_one(), 1000, t0 + 5s);
  EXPECT_EQ(table.in_flight(), 0u);
  // a names its sender, so b's frame (of nobody) is not held back behind it.
  table.feed(a, frame_length(300) + "__REPLY_TO__:a\n" + std::string(85, 'a'), t0 + 1s);
  table.feed(b, frame_length(2) + "b", t0 + 2s);
  table.feed(c, frame_length(50), t0 + 5s);
  EXPECT_GE(table.in_flight(), 101u);
  EXPECT_EQ(table.in_flight(), held(0));
  table.feed(a, std::string(150, 'a'), t0 + 3s);  // grows
  EXPECT_EQ(table.in_flight(), held(0));

  // b completes: still held until its frame leaves the table.
  table.feed(b, "b", t0 + 3s);
  ASSERT_EQ(b->reader.state(), FrameReader::State::complete);
  const std::uint64_t b_held = b->reader.capacity();
  table.complete(b);
  EXPECT_EQ(table.complete_count(), 1u);
  EXPECT_EQ(table.in_flight(), held(b_held));

  // A store that has to wait puts the frames back; one that succeeds ends them.
  auto complete = table.take_complete();
  EXPECT_EQ(table.in_flight(), held(0));
  table.keep_complete(std::move(complete));
  EXPECT_EQ(table.in_flight(), held(b_held));
  EXPECT_EQ(table.take_complete().size(), 1u);
  EXPECT_EQ(table.in_flight(), held(0));

  // The next deadline is the earliest progress plus the time-out; what
  // passed it leaves, with what its reader held.
  EXPECT_EQ(table.next_stall(10s), t0 + 13s);
  const auto stalled = table.take_stalled(t0 + 13s, 10s);
  ASSERT_EQ(stalled.size(), 1u);
  EXPECT_EQ(stalled[0].reader.taken(), 254u);
  EXPECT_EQ(table.in_flight(), held(0));
  EXPECT_EQ(table.next_stall(10s), t0 + 15s);

  table.remove(c).reset();
  EXPECT_EQ(table.in_flight(), 0u);
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.next_stall(10s), TimePoint::max());

  table.feed(table.add(accept_one(), 1000, t0), frame_length(400) + std::string(10, 'x'), t0);
  EXPECT_GT(table.in_flight(), 0u);
  table.clear();
  EXPECT_EQ(table.in_flight(), 0u);
}

// One sender's frames come out in the order their connections were
// accepted, whichever completed first; other senders' are not held up.
TEST_F(HostPartsTest, ThePeerTableHoldsAFrameBackBehindAnEarlierOneOfItsSender) {
  PeerTable table;
  const std::chrono::steady_clock::time_point t0{};
  const auto frame = [](const char* sender, const char* body) {
    return frame_envelope(sender, body).value();
  };
  const auto body_of = [](const PeerTable::Peer& peer) {
    return parse_envelope(peer.reader.envelope()).body;
  };
  const auto bodies = [&](const std::vector<PeerTable::Peer>& peers) {
    std::vector<std::string> out;
    for (const auto& peer : peers) out.push_back(body_of(peer));
    return out;
  };
  const std::string slow = frame("s", "slow");
  auto a = table.add(accept_one(), 1000, t0);        // s, still arriving
  auto unknown = table.add(accept_one(), 1000, t0);  // its sender not known yet
  auto b = table.add(accept_one(), 1000, t0);        // s, complete
  auto c = table.add(accept_one(), 1000, t0);        // t, complete
  auto d = table.add(accept_one(), 1000, t0);        // s, complete
  table.feed(a, slow.substr(0, slow.size() - 2), t0);
  table.feed(unknown, frame("s", "x").substr(0, 8), t0);
  for (auto [peer, text] : {std::pair{d, frame("s", "d")}, std::pair{c, frame("t", "c")},
                            std::pair{b, frame("s", "b")}}) {
    table.feed(peer, text, t0);
    ASSERT_EQ(peer->reader.state(), FrameReader::State::complete);
    table.complete(peer);
  }
  // Only the connection whose sender is unknown is worth another read.
  EXPECT_EQ(table.unsettled_before_complete(), std::vector<PeerTable::Reading>{unknown});
  EXPECT_EQ(bodies(table.take_complete()), std::vector<std::string>{"c"});
  EXPECT_EQ(table.complete_count(), 2u);
  // A busy store puts frames back; they still wait behind a.
  table.keep_complete(table.take_complete());
  EXPECT_EQ(table.complete_count(), 2u);
  table.feed(a, slow.substr(slow.size() - 2), t0);
  table.complete(a);
  EXPECT_EQ(bodies(table.take_complete()), (std::vector<std::string>{"slow", "b", "d"}));
  // A connection accepted before its sender wrote: once read again, it
  // holds back what came after it. Dropped before its frame was whole, it
  // holds nothing back.
  auto e = table.add(accept_one(), 1000, t0);
  auto f = table.add(accept_one(), 1000, t0);
  table.feed(f, frame("s", "f"), t0);
  table.complete(f);
  EXPECT_EQ(table.unsettled_before_complete(), (std::vector<PeerTable::Reading>{unknown, e}));
  table.feed(e, frame("s", "e").substr(0, 20), t0);
  EXPECT_EQ(table.unsettled_before_complete(), std::vector<PeerTable::Reading>{unknown});
  EXPECT_TRUE(table.take_complete().empty());
  table.remove(e).reset();
  EXPECT_EQ(bodies(table.take_complete()), std::vector<std::string>{"f"});
  table.remove(unknown).reset();
}

TEST_F(HostPartsTest, APollSetAnswersWithTheTagsOfReadyHandles) {
  Connection quiet = accept_one();
  Connection talking = accept_one();
  TaggedPollSet<std::string> poll;
  const auto fill = [&] {
    poll.clear();
    poll.add(listener_.handle(), "listener");
    poll.add(quiet.handle(), "quiet");
    poll.add(talking.handle(), "talking");
  };
  ASSERT_OK(streams_[1].write_all("x"));
  fill();
  auto ready = poll.wait(60s);
  ASSERT_OK(ready);
  EXPECT_EQ(*ready, std::vector<std::string>{"talking"});

  // In the order added, whichever became ready first.
  auto waiting = Stream::connect(listener_.address(), 2s);
  ASSERT_OK(waiting);
  ASSERT_OK(streams_[0].write_all("y"));
  fill();
  ASSERT_TRUE(eventually([&] {
    ready = poll.wait(60s);
    return ready && ready->size() == 3;
  }));
  EXPECT_EQ(*ready, (std::vector<std::string>{"listener", "quiet", "talking"}));
}

TEST(HostSpells, AConditionIsToldOnceForAsLongAsItLasts) {
  OncePerSpell spell;
  EXPECT_FALSE(spell.begins(false));
  EXPECT_TRUE(spell.begins(true));
  EXPECT_FALSE(spell.begins(true));
  EXPECT_FALSE(spell.begins(false));
  EXPECT_TRUE(spell.begins(true)) << "a new spell is told again";
}

TEST(HostSpells, NoiseIsToldOnceASecondPerKindThenCounted) {
  NoiseBudget budget;
  const NoiseBudget::Clock::time_point t0{};
  EXPECT_EQ(budget.next_due(), NoiseBudget::Clock::time_point::max());
  auto told = budget.take(PeerNoise::too_long, t0);
  EXPECT_TRUE(told.tell);
  EXPECT_FALSE(told.summary);
  EXPECT_EQ(budget.next_due(), NoiseBudget::Clock::time_point::max()) << "nothing to sum up";
  EXPECT_FALSE(budget.take(PeerNoise::too_long, t0 + 100ms).tell);
  EXPECT_FALSE(budget.take(PeerNoise::too_long, t0 + 900ms).tell);
  EXPECT_TRUE(budget.take(PeerNoise::broke, t0 + 500ms).tell) << "each kind has its own";
  EXPECT_EQ(budget.next_due(), t0 + 1s);
  EXPECT_TRUE(budget.due(t0 + 999ms, false).empty());

  // The second is over: one summary, and the spell goes on counting.
  const auto summaries = budget.due(t0 + 1s, false);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(describe(summaries[0]),
            "refused frames above the length limit: and 2 more like it in the last 1 s");
  EXPECT_FALSE(budget.take(PeerNoise::too_long, t0 + 1500ms).tell);

  // An event after its kind's second ended brings that summary first.
  told = budget.take(PeerNoise::too_long, t0 + 2500ms);
  ASSERT_TRUE(told.summary);
  EXPECT_EQ(told.summary->more, 1u);
  EXPECT_EQ(told.summary->seconds, 2);
  EXPECT_FALSE(told.tell);

  // A quiet second ends the spell; stopping sums up whatever is left.
  EXPECT_EQ(budget.due(t0 + 4s, false).size(), 1u);
  EXPECT_TRUE(budget.due(t0 + 5500ms, false).empty());
  EXPECT_TRUE(budget.take(PeerNoise::too_long, t0 + 6s).tell);
  EXPECT_FALSE(budget.take(PeerNoise::too_long, t0 + 6100ms).tell);
  const auto last = budget.due(t0 + 6200ms, true);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].more, 1u);
  EXPECT_EQ(budget.next_due(), NoiseBudget::Clock::time_point::max());
  EXPECT_TRUE(budget.take(PeerNoise::too_long, t0 + 6300ms).tell);
}

TEST(HostEvents, EachIsToldInItsOwnLine) {
  const std::pair<HostEvent, const char*> cases[] = {
      {ConnectionRefused{"127.0.0.1:4", true, "socket of uid 7, we are uid 0"},
       "refused a connection from 127.0.0.1:4: another user's (socket of uid 7, we are uid 0)"},
      {ConnectionRefused{"127.0.0.1:4", false, "no such connection"},
       "refused a connection from 127.0.0.1:4: its owner is unknown (no such connection)"},
      {FrameRefused{PeerNoise::too_long, "p", 1001, 1000},
       "refused a frame from p: its length of 1001 bytes is above the limit of 1000"},
      {FrameRefused{PeerNoise::ended_early, "p", 12},
       "refused a frame from p: the frame ended early, after 12 bytes"},
      {FrameRefused{PeerNoise::no_envelope, "p"}, "refused a frame from p: it holds no envelope"},
      {FrameRefused{PeerNoise::broke, "p"}, "refused a frame from p: the connection broke"},
      {ConnectionStalled{"p", 30s, 124},
       "dropped the connection from p: no progress for 30 s, after 124 bytes"},
      {ConnectionStalled{"p", 250ms, 0},
       "dropped the connection from p: no progress for 250 ms, after 0 bytes"},
      {FrameAbandoned{"p"},
       "dropped a frame from p: its sender gave up waiting before it was stored"},
      {RepeatsSummarized{PeerNoise::other_user, 3, 2},
       "refused connections of another user: and 3 more like it in the last 2 s"},
      {OwnerCheckUnavailable{"wine"},
       "the peer owner check is unavailable here (wine): connections whose owner cannot be told "
       "are admitted"},
      {ConnectionsFull{2},
       "holding 2 connections, as many as the host may: new ones wait until others end"},
      {InFlightFull{120},
       "120 bytes of frames in flight, as many as the host may hold: reading waits until frames "
       "are stored or dropped"},
      {AcceptFailed{"too many"}, "cannot accept connections: too many"},
      {WaitFailed{"bad"}, "waiting for connections failed: bad"},
      {SpoolBusy{"locked"}, "the spool is busy, retrying: locked"},
      {StoreFailed{3, "full"},
       "cannot store 3 message(s), resetting them until a store succeeds again: full"},
      {PerchLost{1},
       "the perch directory was removed or replaced; resetting 1 frame(s) and stopping"},
      {StoppedUnfinished{1}, "stopped with 1 frame(s) not stored; reset"},
      {UnregisterFailed{"a", "gone"}, "could not remove the registry row of a: gone"},
  };
  for (const auto& [event, line] : cases) EXPECT_EQ(describe(event), line);
}

TEST(HostAdmission, LimitsAndOwnersAreJudgedWithoutActing) {
  const HostLimits limits{2, 100};
  EXPECT_TRUE(room_for_connection(limits, 1));
  EXPECT_FALSE(room_for_connection(limits, 2));
  EXPECT_TRUE(room_for_reading(limits, 99));
  EXPECT_FALSE(room_for_reading(limits, 100));
  EXPECT_EQ(owner_verdict(PeerOwner::same_user), OwnerVerdict::admit);
  EXPECT_EQ(owner_verdict(PeerOwner::unknown), OwnerVerdict::probe_or_refuse);
  EXPECT_EQ(owner_verdict(PeerOwner::other_user), OwnerVerdict::refuse);
  EXPECT_LE(connection_budget(), kMaxHostConnections);
}

TEST(HostPublication, TheRecordItWritesReadsBackAsWritten) {
  const InfoJson record = host_record("alice", "2026-12-17T07:00:00Z", 4242, "session-7");
  EXPECT_EQ(record.parent_pid, std::nullopt);
  const std::string text = perch_record_text(record);
  EXPECT_EQ(text.back(), '\n');
  const auto read = parse_perch_record(text);
  ASSERT_OK(read);
  EXPECT_EQ(*read, record);
  EXPECT_EQ(text.find("parent_pid"), std::string::npos) << text;
}

}  // namespace
}  // namespace kelv
