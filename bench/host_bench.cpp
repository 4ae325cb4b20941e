// Direct delivery to a perch host, and the host under concurrent senders,
// each against its floor (host_floors.h): our host runs in this process on
// a thread of its own, as the floor's does.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "against_floor.h"
#include "home_fixture.h"
#include "host/perch_host.h"
#include "host_floors.h"
#include "platform/env.h"
#include "store/home.h"
#include "store/spool.h"
#include "wire/delivery.h"

namespace kelv::bench {
namespace {

constexpr const char* kBody =
    "build 4711 finished: 3 tests failed in spool_test; see the log for details";

// A home of its own with both hosts up: ours for "ours", the floor's for
// "floor". Everything goes again at the end of the benchmark.
class Hosts {
 public:
  Hosts() {
    set_env("KELV_HOME", (scratch_.path() / "home").string());
    HostOptions options;
    options.id = "ours";
    options.home = Home::from_environment();
    auto started = PerchHost::start(std::move(options));
    if (!started) throw std::runtime_error(started.error().message);
    host_.emplace(std::move(started).value());
    thread_ = std::thread([this] { host_->run(); });
    floor_.emplace("floor");
  }
  ~Hosts() {
    host_->request_stop();
    thread_.join();
    floor_.reset();
  }

  std::int64_t stored(const std::string& id) const {
    const auto count = pending_count(id, Home::from_environment().make_veskery());
    return count ? *count : -1;
  }

 private:
  ScratchDir scratch_;
  std::optional<PerchHost> host_;
  std::thread thread_;
  std::optional<FloorHost> floor_;
};

void BM_deliver_to_host(benchmark::State& state) {
  Hosts hosts;
  if (deliver("ours", "bench", kBody).kind != DeliveryKind::written ||
      !floor_deliver("floor", "bench", kBody) || hosts.stored("ours") != 1 ||
      hosts.stored("floor") != 1) {
    state.SkipWithError("deliver and its floor disagree");
    return;
  }
  against_floor(
      state, [] { benchmark::DoNotOptimize(deliver("ours", "bench", kBody)); },
      [] { benchmark::DoNotOptimize(floor_deliver("floor", "bench", kBody)); });
}
BENCHMARK(BM_deliver_to_host)->UseManualTime()->Unit(benchmark::kMicrosecond);

// `senders` threads deliver 25 messages each at once; one iteration is the
// whole round of them.
void BM_host_throughput(benchmark::State& state) {
  const int senders = static_cast<int>(state.range(0));
  constexpr int kEach = 25;
  Hosts hosts;
  const auto round = [senders](auto deliver_one) {
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) deliver_one();
      });
    }
    for (auto& t : threads) t.join();
  };
  std::atomic<int> unconfirmed{0};
  against_floor(
      state,
      [&] {
        round([&] {
          if (deliver("ours", "bench", kBody).kind != DeliveryKind::written) ++unconfirmed;
        });
      },
      [&] {
        round([&] {
          if (!floor_deliver("floor", "bench", kBody)) ++unconfirmed;
        });
      });
  const auto rounds = static_cast<std::int64_t>(state.iterations());
  if (unconfirmed.load() != 0 || hosts.stored("ours") != rounds * senders * kEach ||
      hosts.stored("floor") != rounds * senders * kEach) {
    state.SkipWithError("a message was not confirmed or not stored");
  }
  // The calling thread only waits here: its CPU time says nothing.
  state.counters["cpu_ratio"] = 0;
}
BENCHMARK(BM_host_throughput)
    ->Arg(8)
    ->ArgName("senders")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// 8 lanes at once, each streaming 50 messages of its own through deliver_all
// (a few frames in flight, in order), as `vesk send --lines` does; one
// iteration is the whole round. The floor streams the same way on raw
// sockets to a host that commits what arrived together.
void BM_host_stream(benchmark::State& state) {
  constexpr int kLanes = 8;
  constexpr int kEach = 50;
  Hosts hosts;
  std::vector<std::string> bodies;
  for (int i = 0; i < kEach; ++i) bodies.push_back(kBody + std::string(" #") + std::to_string(i));
  const std::vector<std::string_view> views(bodies.begin(), bodies.end());
  const auto round = [](auto lane) {
    std::vector<std::thread> threads;
    for (int l = 0; l < kLanes; ++l)
      threads.emplace_back([&, l] { lane("lane-" + std::to_string(l)); });
    for (auto& t : threads) t.join();
  };
  std::atomic<int> unconfirmed{0};
  const Home home = Home::from_environment();
  against_floor(
      state,
      [&] {
        round([&](const std::string& sender) {
          for (const Delivery& d : deliver_all(home, "ours", sender, views)) {
            if (d.kind != DeliveryKind::written) ++unconfirmed;
          }
        });
      },
      [&] {
        round([&](const std::string& sender) {
          const std::size_t confirmed =
              floor_deliver_all("floor", sender, bodies, kStreamConnections);
          unconfirmed += static_cast<int>(bodies.size() - confirmed);
        });
      });
  const auto rounds = static_cast<std::int64_t>(state.iterations());
  if (unconfirmed.load() != 0 || hosts.stored("ours") != rounds * kLanes * kEach ||
      hosts.stored("floor") != rounds * kLanes * kEach) {
    state.SkipWithError("a message was not confirmed or not stored");
  }
  state.counters["cpu_ratio"] = 0;
}
BENCHMARK(BM_host_stream)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelv::bench
