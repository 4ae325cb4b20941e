// list_result over homes of 100 and 1000 perches, all of them reported: half
// online (their pid is this process), half offline (dead pid and parent).

#include <benchmark/benchmark.h>

#include "against_floor.h"
#include "floors.h"
#include "home_fixture.h"
#include "vesk/list.h"

namespace kelv::bench {
namespace {

constexpr int kMessagesPerSpool = 10;

void BM_list_result(benchmark::State& state) {
  const int perches = static_cast<int>(state.range(0));
  use_fixture_home(perches, kMessagesPerSpool);
  const ListOutcome ours = list_result(false, false, false);
  if (to_json(ours).value() != floor_to_json(floor_list_result()) ||
      ours.online.size() + ours.offline.size() != static_cast<std::size_t>(perches)) {
    state.SkipWithError("list_result and its floor disagree on the fixture");
    return;
  }
  against_floor(
      state, [] { benchmark::DoNotOptimize(list_result(false, false, false)); },
      [] { benchmark::DoNotOptimize(floor_list_result()); });
}
BENCHMARK(BM_list_result)
    ->Arg(100)
    ->Arg(1000)
    ->ArgName("perches")
    ->MinTime(1.0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelv::bench
