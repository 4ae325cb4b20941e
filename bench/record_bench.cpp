// parse_perch_record on a typical record, and to_json of a ListOutcome with
// 1000 entries.

#include <benchmark/benchmark.h>

#include <string>

#include "against_floor.h"
#include "floors.h"
#include "home_fixture.h"
#include "store/perch_record.h"

namespace kelv::bench {
namespace {

constexpr int kCallsPerIteration = 1000;

// An iteration is kCallsPerIteration parses; ours_us is per parse.
void BM_parse_perch_record(benchmark::State& state) {
  const std::string text = perch_record(7, 48213);
  // Checked once before timing, so that a ratio is reported only for two parsers that build equal
  // records from this text.
  if (!(parse_perch_record(text).value() == floor_parse_record(text))) {
    state.SkipWithError("parse_perch_record and its floor disagree on the record");
    // SkipWithError only marks the run as failed; without this return the timing below would still
    // start.
    return;
  }
  // DoNotOptimize keeps the compiler from dropping a parse whose result nothing reads.
  against_floor(
      state, [&] { benchmark::DoNotOptimize(parse_perch_record(text)); },
      [&] { benchmark::DoNotOptimize(floor_parse_record(text)); }, kCallsPerIteration);
}
BENCHMARK(BM_parse_perch_record)->UseManualTime()->Unit(benchmark::kNanosecond);

// 500 online and 500 offline entries as list reports them.
ListOutcome list_outcome(int entries) {
  constexpr const char* kStates[] = {"listener", "capsule", "live"};
  ListOutcome outcome;
  for (int i = 0; i < entries; ++i) {
    // Parity picks the list and i % 3 the state, so six entries in a row cover every state in both
    // lists: 0 is an online listener, 3 an offline one. The last flag is true for "live" entries
    // alone, such as 2 and 5.
    const bool online = i % 2 == 0;
    (online ? outcome.online : outcome.offline)
        .push_back(PerchInfo{perch_id(i), static_cast<std::uint64_t>(i % 37), kStates[i % 3],
                             online, i % 3 == 2});
  }
  return outcome;
}

void BM_to_json_list(benchmark::State& state) {
  const ListOutcome outcome = list_outcome(static_cast<int>(state.range(0)));
  // Compares the whole rendered strings, so even a difference in member order or spacing stops the
  // benchmark.
  if (to_json(outcome).value() != floor_to_json(outcome)) {
    state.SkipWithError("to_json and its floor disagree on the outcome");
    return;
  }
  against_floor(
      state, [&] { benchmark::DoNotOptimize(to_json(outcome)); },
      [&] { benchmark::DoNotOptimize(floor_to_json(outcome)); });
}
BENCHMARK(BM_to_json_list)
    ->Arg(1000)
    ->ArgName("entries")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelv::bench
