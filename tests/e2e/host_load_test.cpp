// Exactly-once delivery under load: 8 sender processes of 200 messages each
// against a `vesk listen` process while two `vesk recv --wait` readers drain
// the perch, once undisturbed and once with the host killed and started
// again in the middle of the run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "support/child_process.h"
#include "support/host_process.h"
#include "support/result_assertions.h"
#include "support/run_program.h"
#include "support/sqlite_files.h"
#include "support/temp_home.h"
#include "wire/delivery.h"

namespace kelv::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kSenders = 8;
constexpr int kEach = 200;

class HostLoad : public ::testing::Test {
 protected:
  // Starts the sender processes; each writes what became of each message
  // into a file of its own.
  void start_senders(const std::string& target) {
    for (int s = 0; s < kSenders; ++s) {
      const std::string name = "sender-" + std::to_string(s);
      auto child = ChildProcess::start(
          test_program(KELV_KELV_SENDER_EXE), {target, name, std::to_string(kEach)},
          {home_.root() / (name + ".out"), home_.root() / (name + ".err")});
      ASSERT_OK(child);
      senders_.push_back(std::move(child).value());
    }
  }

  // Waits for every sender; returns, by body, what each sender reported.
  std::map<std::string, std::string> finish_senders() {
    std::map<std::string, std::string> reported;
    for (int s = 0; s < kSenders; ++s) {
      const std::string name = "sender-" + std::to_string(s);
      EXPECT_EQ(senders_[s].wait().exit_code, 0)
          << name << ": " << read_text(home_.root() / (name + ".err")).value_or("");
      std::istringstream lines(read_text(home_.root() / (name + ".out")).value_or(""));
      int i = 0;
      std::string kind;
      while (lines >> i >> kind) reported[name + "#" + std::to_string(i)] = kind;
    }
    EXPECT_EQ(reported.size(), static_cast<std::size_t>(kSenders * kEach));
    return reported;
  }

  std::int64_t stored_count(const std::string& id) const {
    const fs::path file = home_.perch(id) / "spool.db";
    return fs::exists(file) ? query_int(file, "SELECT COUNT(*) FROM messages") : 0;
  }

  // How often each body is stored; every row must be whole: a body its
  // sender sent, under that sender's id.
  std::map<std::string, int> stored_bodies(const std::string& id) const {
    const fs::path file = home_.perch(id) / "spool.db";
    const auto from = query_texts(file, "SELECT from_id FROM messages ORDER BY id");
    const auto body = query_texts(file, "SELECT body FROM messages ORDER BY id");
    std::map<std::string, int> count;
    for (std::size_t i = 0; i < body.size(); ++i) {
      EXPECT_EQ(body[i].rfind(from[i] + "#", 0), 0u) << "not whole: " << from[i] << " " << body[i];
      ++count[body[i]];
    }
    return count;
  }

  // Two readers drain the perch with `vesk recv --wait` while the senders
  // send, and go on until a wait finds nothing after the senders are done.
  void start_readers(const std::string& target) {
    for (int r = 0; r < 2; ++r) {
      readers_.emplace_back([this, target] {
        for (;;) {
          const bool last_look = senders_done_.load();
          const auto result = run_program(vesk_program(), {"recv", "--timeout", "1", target});
          const auto line = nlohmann::json::parse(result.out, nullptr, false);
          if (result.exit_code != 0 || line.is_discarded() || !line.contains("messages")) {
            std::lock_guard lock(mutex_);
            reader_failures_.push_back(result.out + result.err);
            return;
          }
          std::lock_guard lock(mutex_);
          for (const auto& m : line["messages"]) {
            taken_.push_back({m["seq"].get<std::int64_t>(), m["body"].get<std::string>()});
          }
          if (last_look && line["messages"].empty()) return;
        }
      });
    }
  }

  // Every message the readers took, once the senders are done: (seq, body).
  std::vector<std::pair<std::int64_t, std::string>> finish_readers() {
    senders_done_ = true;
    for (auto& reader : readers_) reader.join();
    readers_.clear();
    for (const auto& failure : reader_failures_) ADD_FAILURE() << "vesk recv failed: " << failure;
    return taken_;
  }

  // What the readers took must be every stored row once: no seq twice, and
  // the bodies as often as they are stored.
  void expect_taken_once(const std::vector<std::pair<std::int64_t, std::string>>& taken,
                         const std::map<std::string, int>& stored) {
    std::set<std::int64_t> seqs;
    std::map<std::string, int> bodies;
    for (const auto& [seq, body] : taken) {
      EXPECT_TRUE(seqs.insert(seq).second) << "message " << seq << " was taken twice";
      ++bodies[body];
    }
    EXPECT_EQ(bodies, stored);
    EXPECT_EQ(stored_count("target"), static_cast<std::int64_t>(taken.size()));
  }

  TempHome home_{TempHome::Env::kelv_home};
  std::vector<ChildProcess> senders_;
  std::vector<std::thread> readers_;
  std::atomic<bool> senders_done_{false};
  std::mutex mutex_;
  std::vector<std::pair<std::int64_t, std::string>> taken_;
  std::vector<std::string> reader_failures_;
};

TEST_F(HostLoad, EveryMessageIsStoredExactlyOnce) {
  auto host = HostProcess::start({"target"});
  ASSERT_OK(host);
  start_senders("target");
  start_readers("target");
  const auto reported = finish_senders();
  const auto taken = finish_readers();
  const auto stored = stored_bodies("target");
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kSenders * kEach));
  expect_taken_once(taken, stored);
  for (const auto& [body, kind] : reported) {
    EXPECT_EQ(stored.count(body) ? stored.at(body) : 0, 1) << body << " (" << kind << ")";
    EXPECT_EQ(kind, "written") << body;
  }
  // The readers' claims hold the spool's write lock now and then, which the
  // host waits out; it refuses nothing.
  std::istringstream err(host->err());
  for (std::string line; std::getline(err, line);) {
    EXPECT_EQ(line.rfind("vesk listen: the spool is busy, retrying: ", 0), 0u) << line;
  }
}

// The design keeps one window, and this test counts what falls into it: a
// host that dies after its commit but before its close makes the sender
// spool a message already stored (a duplicate). Nothing may be lost, nothing
// else doubled, and every row must be whole.
TEST_F(HostLoad, AHostKilledAndRestartedMidRunLosesNothingElse) {
  auto host = HostProcess::start({"target"});
  ASSERT_OK(host);
  start_senders("target");
  start_readers("target");
  ASSERT_TRUE(eventually([&] { return stored_count("target") >= kSenders * kEach / 4; }, 60s));
  const std::int64_t at_kill = stored_count("target");
  host->process().kill();
  std::this_thread::sleep_for(200ms);
  auto restarted = HostProcess::start({"target"});
  ASSERT_OK(restarted);
  const auto reported = finish_senders();
  const auto taken = finish_readers();

  const auto stored = stored_bodies("target");
  expect_taken_once(taken, stored);
  int duplicates = 0;
  int losses = 0;
  std::map<std::string, int> kinds;
  for (const auto& [body, kind] : reported) {
    ++kinds[kind];
    const int times = stored.count(body) ? stored.at(body) : 0;
    if (times == 2) {
      ++duplicates;
      EXPECT_EQ(kind, "spooled") << body << " stored twice, though its sender did not spool it";
    } else if (times == 0) {
      ++losses;
      ADD_FAILURE() << body << " lost, though its sender saw it " << kind;
    } else {
      EXPECT_EQ(times, 1) << body;
    }
  }
  EXPECT_EQ(stored.size() + static_cast<std::size_t>(losses), reported.size())
      << "a row that no sender sent";
  std::ostringstream summary;
  summary << "killed with " << at_kill << " stored; senders saw";
  for (const auto& [kind, n] : kinds) summary << " " << n << " " << kind;
  summary << "; duplicates (died between commit and close): " << duplicates
          << "; losses: " << losses;
  std::cout << summary.str() << "\n";
  RecordProperty("duplicates", duplicates);
  RecordProperty("losses", losses);
}

// vesk stop in the middle of a burst asks the host to finish first: it
// confirms every frame it stored, so no sender stores a second copy. Only a
// host that did not finish within stop's wait (and was terminated) may leave
// duplicates, which are counted.
TEST_F(HostLoad, AStopDuringABurstStoresEachMessageOnce) {
  auto host = HostProcess::start({"target"});
  ASSERT_OK(host);
  start_senders("target");
  ASSERT_TRUE(eventually([&] { return stored_count("target") >= kSenders * kEach / 4; }, 60s));
  const auto stopped = run_program(vesk_program(), {"stop", "target"});
  EXPECT_EQ(stopped.out, "{\"stopped\":[\"target\"],\"mode\":\"single\"}\n") << stopped.err;
  const ExitStatus ended = host->process().wait();
  const auto reported = finish_senders();

  const auto stored = stored_bodies("target");
  int duplicates = 0;
  for (const auto& [body, kind] : reported) {
    const int times = stored.count(body) ? stored.at(body) : 0;
    EXPECT_GE(times, 1) << body << " lost, though its sender saw it " << kind;
    EXPECT_LE(times, 2) << body;
    if (times == 2) ++duplicates;
  }
  if (ended.exit_code == 0) {
    EXPECT_EQ(duplicates, 0) << "the host finished, so it confirmed every frame it stored";
  }
  std::cout << "host " << (ended.exit_code == 0 ? "finished" : "terminated")
            << "; duplicates: " << duplicates << "\n";
  RecordProperty("duplicates", duplicates);
}

// What `vesk send --lines` senders report: for each body ("sender-S#I"), the
// status its line's outcome gave. Each sender sends kEach lines.
class StreamedLoad : public HostLoad {
 protected:
  void start_streams(const std::string& target) {
    for (int s = 0; s < kSenders; ++s) {
      streams_.emplace_back([this, target, s] {
        const std::string name = "sender-" + std::to_string(s);
        std::string input;
        for (int i = 0; i < kEach; ++i) input += name + "#" + std::to_string(i) + "\n";
        ProgramResult r =
            run_program(vesk_program(), {"send", "--from", name, target, "--lines"}, input);
        std::lock_guard lock(mutex_);
        results_[name] = std::move(r);
      });
    }
  }

  // Waits for the senders; every one must have ended well and given each of
  // its lines one outcome, in order.
  std::map<std::string, std::string> finish_streams() {
    for (auto& stream : streams_) stream.join();
    streams_.clear();
    std::map<std::string, std::string> reported;
    for (const auto& [name, r] : results_) {
      EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
      EXPECT_EQ(r.err, "") << name;
      std::istringstream lines(r.out);
      int expected_line = 1;
      for (std::string line; std::getline(lines, line); ++expected_line) {
        const auto outcome = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(outcome.is_discarded()) << line;
        if (outcome.is_discarded()) continue;
        EXPECT_EQ(outcome.value("line", 0), expected_line) << line;
        reported[name + "#" + std::to_string(expected_line - 1)] = outcome.value("status", line);
      }
    }
    EXPECT_EQ(reported.size(), static_cast<std::size_t>(kSenders * kEach));
    return reported;
  }

  // The message numbers of each sender in the order the spool holds them.
  std::map<std::string, std::vector<int>> stored_order(const std::string& id) const {
    std::map<std::string, std::vector<int>> order;
    for (const auto& body :
         query_texts(home_.perch(id) / "spool.db", "SELECT body FROM messages ORDER BY id")) {
      const auto hash = body.find('#');
      order[body.substr(0, hash)].push_back(std::stoi(body.substr(hash + 1)));
    }
    return order;
  }

  std::vector<std::thread> streams_;
  std::map<std::string, ProgramResult> results_;
};

TEST_F(StreamedLoad, EachSendersStreamIsStoredOnceAndInOrder) {
  auto host = HostProcess::start({"target"});
  ASSERT_OK(host);
  start_streams("target");
  const auto reported = finish_streams();
  const auto stored = stored_bodies("target");
  for (const auto& [body, status] : reported) {
    EXPECT_EQ(status, "sent") << body;
    EXPECT_EQ(stored.count(body) ? stored.at(body) : 0, 1) << body;
  }
  std::vector<int> in_order(kEach);
  for (int i = 0; i < kEach; ++i) in_order[i] = i;
  for (const auto& [sender, numbers] : stored_order("target")) {
    EXPECT_EQ(numbers, in_order) << sender << "'s messages are stored out of order";
  }
}

// A kill -9 of the host in the middle of streamed bursts: every message a
// sender was told is sent or queued is stored, and a message is stored twice
// only where the host died between its commit and its close, which is at
// most the frames a sender has in flight at once.
TEST_F(StreamedLoad, AHostKilledDuringStreamedBurstsLosesNoAcknowledgedMessage) {
  auto host = HostProcess::start({"target"});
  ASSERT_OK(host);
  start_streams("target");
  ASSERT_TRUE(eventually([&] { return stored_count("target") >= kSenders * kEach / 4; }, 60s));
  const std::int64_t at_kill = stored_count("target");
  host->process().kill();
  const auto reported = finish_streams();

  const auto stored = stored_bodies("target");
  int duplicates = 0;
  std::map<std::string, int> statuses;
  for (const auto& [body, status] : reported) {
    ++statuses[status];
    EXPECT_TRUE(status == "sent" || status == "queued") << body << ": " << status;
    const int times = stored.count(body) ? stored.at(body) : 0;
    EXPECT_GE(times, 1) << body << " lost, though its sender saw it " << status;
    EXPECT_LE(times, 2) << body;
    if (times == 2) ++duplicates;
  }
  EXPECT_EQ(stored.size(), reported.size()) << "a row that no sender sent";
  EXPECT_LE(duplicates, kSenders * static_cast<int>(kStreamConnections));
  std::ostringstream summary;
  summary << "killed with " << at_kill << " stored; senders saw";
  for (const auto& [status, n] : statuses) summary << " " << n << " " << status;
  summary << "; duplicates (died between commit and close): " << duplicates;
  std::cout << summary.str() << "\n";
  RecordProperty("duplicates", duplicates);
}

}  // namespace
}  // namespace kelv::testing
