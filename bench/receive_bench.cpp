// receive of pending messages against its floor, and what a waiting reader
// costs: how soon it wakes for a stored message, and what it spends idle.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "against_floor.h"
#include "floors.h"
#include "home_fixture.h"
#include "platform/files.h"
#include "store/home.h"
#include "store/receive.h"
#include "store/spool.h"
#include "store/sqlite_db.h"

namespace kelv::bench {
namespace {
namespace fs = std::filesystem;

// Every message of the perch pending again, and its marker set, as a busy
// perch's spool is before a reader comes.
void make_pending(const fs::path& perch) {
  auto db = Database::open(perch / "spool.db", Database::OpenMode::existing);
  if (!db || !db->exec("UPDATE messages SET delivered = 0") ||
      !write_file(perch / ".has-messages", "")) {
    throw std::runtime_error("cannot reset the fixture's spool");
  }
}

// What vesk recv prints, without its line feed.
std::string receive_json(const std::string& id, const ReceiveOptions& options = {}) {
  std::string json;
  const auto taken = receive(id, options, [&](const std::vector<ReceivedMessage>& messages) {
    json = to_json(RecvOutcome{id, messages}).value();
    return true;
  });
  return taken ? json : std::string();
}

// Two perches of the given number of messages: one for ours, one for the
// floor, each made pending again before every call.
void BM_receive(benchmark::State& state) {
  const int messages = static_cast<int>(state.range(0));
  use_fixture_home(2, messages);
  const fs::path veskery = Home::from_environment().make_veskery();
  const std::string ours_id = perch_id(0), floor_id = perch_id(1);
  make_pending(veskery / ours_id);
  const std::string ours = receive_json(ours_id);
  make_pending(veskery / ours_id);
  const std::string floor = floor_receive(ours_id);
  if (ours.empty() || ours != floor || pending_count(ours_id, veskery).value() != 0 ||
      fs::exists(veskery / ours_id / ".has-messages") ||
      ours.find("\"seq\":" + std::to_string(messages) + ",") == std::string::npos) {
    state.SkipWithError("receive and its floor disagree on the fixture");
    return;
  }
  against_floor(
      state, [&] { benchmark::DoNotOptimize(receive_json(ours_id)); },
      [&] { benchmark::DoNotOptimize(floor_receive(floor_id)); }, 1,
      [&](bool for_ours) { make_pending(veskery / (for_ours ? ours_id : floor_id)); });
}
BENCHMARK(BM_receive)
    ->Arg(1000)
    ->ArgName("messages")
    ->MinTime(1.0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A reader waiting on an empty perch, woken by one stored message: from the
// store's start until the reader has taken and rendered it. The floor stores
// and then takes at once, so the ratio is what waiting adds.
void BM_receive_wake(benchmark::State& state) {
  use_fixture_home(1, 0);
  const fs::path veskery = Home::from_environment().make_veskery();
  const std::string id = perch_id(0);
  (void)receive_json(id);
  std::thread reader;
  std::string woken;
  ReceiveOptions wait;
  wait.wait = true;
  wait.timeout = std::chrono::seconds(30);
  const auto store = [&] {
    if (!spool_message(id, "bench-sender", "are you there?", veskery)) {
      throw std::runtime_error("cannot store");
    }
  };
  against_floor(
      state,
      [&] {
        store();
        reader.join();
        benchmark::DoNotOptimize(woken);
      },
      [&] {
        store();
        benchmark::DoNotOptimize(receive_json(id));
      },
      1,
      [&](bool for_ours) {
        if (!for_ours) return;
        reader = std::thread([&] { woken = receive_json(id, wait); });
        // Long enough for the reader to have looked and gone to sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      });
  if (woken.find("are you there?") == std::string::npos) {
    state.SkipWithError("the waiting reader did not get the message");
  }
}
BENCHMARK(BM_receive_wake)->UseManualTime()->Unit(benchmark::kMicrosecond);

// What a reader waiting on an empty perch costs: the CPU time it spends
// waiting, per minute, on its own thread, against what polling every 100 ms
// would spend (ten empty looks a second, each measured here), and how often
// it wakes. The counters are those of every benchmark (the CSV report needs
// them alike), with CPU time per minute for ours_us and floor_us. ours_us
// leaves out the reader's first look (the median of five readers that had
// no time to wait), which every reader makes however long it then waits.
void BM_receive_idle(benchmark::State& state) {
  use_fixture_home(1, 0);
  const std::string id = perch_id(0);
  constexpr auto kIdle = std::chrono::seconds(6);
  double waiting_cpu = 0;
  double first_look_cpu = 0;
  for (auto _ : state) {
    std::thread reader([&] {
      ReceiveOptions wait;
      wait.wait = true;
      wait.timeout = std::chrono::milliseconds(0);
      std::vector<double> firsts;
      for (int i = 0; i < 5; ++i) {
        const double start = thread_cpu_seconds();
        (void)receive_json(id, wait);
        firsts.push_back(thread_cpu_seconds() - start);
      }
      std::sort(firsts.begin(), firsts.end());
      first_look_cpu = firsts[firsts.size() / 2];

      wait.timeout = kIdle;
      const double start = thread_cpu_seconds();
      (void)receive_json(id, wait);
      waiting_cpu = thread_cpu_seconds() - start;
    });
    reader.join();
    state.SetIterationTime(std::chrono::duration<double>(kIdle).count());
  }
  constexpr int kLooks = 200;
  const double start = thread_cpu_seconds();
  for (int i = 0; i < kLooks; ++i) (void)receive_json(id);
  const double look_cpu = (thread_cpu_seconds() - start) / kLooks;
  const double idle_seconds = std::chrono::duration<double>(kIdle).count();
  const double ours_per_minute = std::max(0.0, waiting_cpu - first_look_cpu) / idle_seconds * 60;
  const double poll_per_minute = look_cpu * 600;
  state.counters["ours_us"] = ours_per_minute * 1e6;
  state.counters["floor_us"] = poll_per_minute * 1e6;
  state.counters["ratio"] = ours_per_minute / poll_per_minute;
  state.counters["cpu_ratio"] = 0;
}
BENCHMARK(BM_receive_idle)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// How often a reader waiting on an empty perch wakes to look again, per
// second, against the ten looks a second of polling every 100 ms: ours_us
// and floor_us hold wake-ups per second here.
void BM_receive_idle_wakeups(benchmark::State& state) {
  use_fixture_home(1, 0);
  const std::string id = perch_id(0);
  constexpr auto kIdle = std::chrono::seconds(6);
  std::atomic<std::uint64_t> wakeups{0};
  for (auto _ : state) {
    ReceiveOptions wait;
    wait.wait = true;
    wait.timeout = kIdle;
    wait.wakeups = &wakeups;
    (void)receive_json(id, wait);
    state.SetIterationTime(std::chrono::duration<double>(kIdle).count());
  }
  const double per_second = static_cast<double>(wakeups.load()) /
                            static_cast<double>(state.iterations()) /
                            std::chrono::duration<double>(kIdle).count();
  state.counters["ours_us"] = per_second;
  state.counters["floor_us"] = 10;
  state.counters["ratio"] = per_second / 10;
  state.counters["cpu_ratio"] = 0;
}
BENCHMARK(BM_receive_idle_wakeups)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelv::bench
