// Many vesk processes at once on one home, as agent sessions use it: senders
// into one perch while list and doctor walk the home in a loop. No message
// may be lost or stored twice, no process may fail, and none may wait as long
// as the stores' busy time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "store/registry.h"
#include "store/sqlite_db.h"
#include "support/loopback_listener.h"
#include "support/perches.h"
#include "support/run_program.h"
#include "support/sqlite_files.h"
#include "support/temp_home.h"

namespace kelv::testing {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Message = std::pair<std::string, std::string>;  // sender, body

// Eight senders of 200 messages each. A process start under Wine costs
// several times a native one, so the Windows build sends fewer per sender.
constexpr bool kWindows = std::is_same_v<fs::path::value_type, wchar_t>;
constexpr int kSenders = 8;
constexpr int kPerSender = kWindows ? 50 : 200;

// Only a process that hangs is caught by time: one that waited out the busy
// time-out reports the lock as an error, which fails the run by itself, and
// on a loaded machine (under Wine above all) a process start alone can take
// seconds.
constexpr auto kProcessBound = std::chrono::seconds(60);

struct Failure {
  std::vector<std::string> args;
  ProgramResult result;
};

struct StressRun {
  std::set<Message> sent;
  std::vector<Failure> failures;
  Clock::duration slowest{};
  int walks = 0;  // list and doctor runs
};

// Runs kSenders threads, each sending kPerSender messages to target with one
// vesk process per message, while one more thread runs vesk list and vesk
// doctor in turn until the senders are done. send_out is the output every
// send must print.
StressRun run_stress(const std::string& target, const std::string& send_out) {
  StressRun run;
  std::mutex mutex;
  auto record = [&](const std::vector<std::string>& args, ProgramResult r, Clock::duration took,
                    bool ok) {
    std::lock_guard lock(mutex);
    run.slowest = std::max(run.slowest, took);
    if (!ok) run.failures.push_back({args, std::move(r)});
  };
  auto timed = [&](const std::vector<std::string>& args, auto&& check) {
    const auto start = Clock::now();
    ProgramResult r = run_program(vesk_program(), args);
    const auto took = Clock::now() - start;
    const bool ok = r.exit_code == 0 && r.err.empty() && check(r.out);
    record(args, std::move(r), took, ok);
  };

  std::atomic<int> senders_left{kSenders};
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      const std::string sender = "sender-" + std::to_string(s);
      for (int n = 0; n < kPerSender; ++n) {
        const std::string body = "message " + std::to_string(s) + "-" + std::to_string(n) + " ✓";
        timed({"send", "--from", sender, target, body},
              [&](const std::string& out) { return out == send_out; });
        std::lock_guard lock(mutex);
        run.sent.emplace(sender, body);
      }
      --senders_left;
    });
  }
  threads.emplace_back([&] {
    while (senders_left > 0) {
      timed({"list"}, [](const std::string& out) { return out.starts_with("{\"online\":["); });
      timed({"doctor"}, [](const std::string& out) { return out.starts_with("{\"checks\":["); });
      std::lock_guard lock(mutex);
      run.walks += 2;
    }
  });
  for (auto& t : threads) t.join();
  return run;
}

void expect_clean(const StressRun& run) {
  const auto slowest_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(run.slowest).count();
  std::cout << kSenders << " senders x " << kPerSender << " messages: " << run.sent.size()
            << " sent while list and doctor ran " << run.walks << " times; " << run.failures.size()
            << " processes failed, the slowest took " << slowest_ms << " ms\n";
  EXPECT_EQ(run.sent.size(), static_cast<std::size_t>(kSenders * kPerSender));
  EXPECT_GT(run.walks, 0);
  for (const Failure& f : run.failures) {
    ADD_FAILURE() << "vesk " << f.args[0] << " exited " << f.result.exit_code
                  << "\nout: " << f.result.out << "\nerr: " << f.result.err;
  }
  EXPECT_LT(run.slowest, kProcessBound) << "a process took " << slowest_ms << " ms";
}

std::set<Message> spooled(const fs::path& spool) {
  std::set<Message> rows;
  auto db = Database::open(spool, Database::OpenMode::existing);
  if (!db) return rows;
  auto stmt = db->prepare("SELECT from_id, body FROM messages");
  if (!stmt) return rows;
  while (true) {
    auto step = stmt->step();
    if (!step || *step != Step::row) break;
    rows.emplace(stmt->column_text(0).value(), stmt->column_text(1).value());
  }
  return rows;
}

// Splits a frame written by send back into its reply-to id and body.
std::optional<Message> parse_frame(const std::string& frame) {
  if (frame.size() < 4) return std::nullopt;
  std::size_t length = 0;
  for (int k = 0; k < 4; ++k) length = length << 8 | static_cast<unsigned char>(frame[k]);
  const std::string_view text = std::string_view(frame).substr(4);
  constexpr std::string_view kPrefix = "__REPLY_TO__:";
  if (length != text.size() || !text.starts_with(kPrefix) || !text.ends_with('\n')) {
    return std::nullopt;
  }
  const std::size_t lf = text.find('\n');
  return Message{std::string(text.substr(kPrefix.size(), lf - kPrefix.size())),
                 std::string(text.substr(lf + 1, text.size() - lf - 2))};
}

TEST(Stress, SendersIntoAnOfflinePerchLoseNothingWhileListAndDoctorWalk) {
  TempHome home{TempHome::Env::kelv_home};
  ASSERT_TRUE(make_perch_dir(home.perch("offline"), perch_record("listener", 0u), false));

  const StressRun run =
      run_stress("offline", "{\"target\":\"offline\",\"status\":\"queued\",\"queued\":true}\n");
  expect_clean(run);

  const fs::path spool = home.perch("offline") / "spool.db";
  const std::set<Message> stored = spooled(spool);
  std::cout << stored.size() << " distinct messages stored\n";
  EXPECT_EQ(stored, run.sent);
  EXPECT_EQ(query_int(spool, "SELECT COUNT(*) FROM messages"), kSenders * kPerSender)
      << "a message was stored twice";
  EXPECT_EQ(query_int(spool, "SELECT COUNT(*) FROM messages WHERE delivered = 0"),
            kSenders * kPerSender);
}

TEST(Stress, SendersToALivePerchAllReachItsListener) {
  TempHome home{TempHome::Env::kelv_home};
  // This test process stands in for the perch's session; nothing stops it.
  ASSERT_TRUE(make_perch_dir(home.perch("live"), perch_record("live", current_process_id()), true));
  LoopbackListener listener;
  ASSERT_TRUE(open_registry(home.veskery()).has_value());
  exec_sql(home.veskery() / ".registry", "INSERT INTO agents VALUES ('live', '" +
                                             listener.address() + "', " +
                                             std::to_string(current_process_id()) + ", 't')");

  const StressRun run =
      run_stress("live", "{\"target\":\"live\",\"status\":\"sent\",\"queued\":false}\n");
  expect_clean(run);

  std::set<Message> received;
  std::size_t frames = 0;
  for (const std::string& bytes : listener.finish()) {
    if (bytes.empty()) continue;  // the doctor's probe connects and sends nothing
    ++frames;
    const auto message = parse_frame(bytes);
    ASSERT_TRUE(message.has_value()) << "not one whole frame: " << bytes.size() << " bytes";
    received.insert(*message);
  }
  // A message the listener did not confirm in time (its one thread starved
  // on a loaded machine) was spooled by its sender: none is lost, and only
  // such a message may be found in both places.
  const std::set<Message> fell_back = spooled(home.perch("live") / "spool.db");
  std::cout << frames << " frames received, " << received.size() << " distinct messages, "
            << fell_back.size() << " spooled\n";
  EXPECT_EQ(frames, received.size()) << "a frame arrived twice";
  std::set<Message> everywhere = received;
  everywhere.insert(fell_back.begin(), fell_back.end());
  EXPECT_EQ(everywhere, run.sent);
}

}  // namespace
}  // namespace kelv::testing
