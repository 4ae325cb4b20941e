// Measures an operation against its floor. Each iteration runs both, in
// alternating order, each on its own clock readings, so that a machine that
// slows down or speeds up part-way affects both alike. The benchmark's time
// is ours per iteration. Counters, per call: ours_us and floor_us (wall
// clock); over the whole run: ratio = our wall time / the floor's, and
// cpu_ratio, the same for the CPU time of the calling thread, which time
// spent waiting for a busy machine's cores does not blur.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>

namespace kelv::bench {

struct Spent {
  double wall = 0;
  double cpu = 0;
};

inline double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct NoPreparation {
  void operator()(bool /*for_ours*/) const {}
};

// `batch` calls of each per iteration, for operations too short for clock
// readings of their own. `prepare(for_ours)` runs untimed before each side's
// batch, for operations that use up their fixture (a receive takes the
// messages the next one needs).
template <typename Ours, typename Floor, typename Prepare = NoPreparation>
void against_floor(benchmark::State& state, Ours ours, Floor floor, int batch = 1,
                   Prepare prepare = {}) {
  using Clock = std::chrono::steady_clock;
  const auto timed = [batch, &prepare](auto& run, Spent& total, bool is_ours) {
    prepare(is_ours);
    const double cpu_start = thread_cpu_seconds();
    const auto start = Clock::now();
    for (int i = 0; i < batch; ++i) run();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    total.wall += wall;
    total.cpu += thread_cpu_seconds() - cpu_start;
    return wall;
  };
  // Which side goes first alternates across runs too, since a run may have
  // a single iteration.
  static bool ours_first = true;
  Spent ours_total;
  Spent floor_total;
  for (auto _ : state) {
    double ours_wall = 0;
    if (ours_first) {
      ours_wall = timed(ours, ours_total, true);
      timed(floor, floor_total, false);
    } else {
      timed(floor, floor_total, false);
      ours_wall = timed(ours, ours_total, true);
    }
    ours_first = !ours_first;
    state.SetIterationTime(ours_wall);
  }
  const double calls = static_cast<double>(state.iterations()) * batch;
  state.counters["ours_us"] = ours_total.wall / calls * 1e6;
  state.counters["floor_us"] = floor_total.wall / calls * 1e6;
  state.counters["ratio"] = floor_total.wall > 0 ? ours_total.wall / floor_total.wall : 0;
  state.counters["cpu_ratio"] = floor_total.cpu > 0 ? ours_total.cpu / floor_total.cpu : 0;
}

}  // namespace kelv::bench
