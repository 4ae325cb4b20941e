// send_result into an offline perch's spool, and pending_count.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <utility>

#include "against_floor.h"
#include "floors.h"
#include "home_fixture.h"
#include "store/home.h"
#include "store/spool.h"
#include "vesk/send.h"

namespace kelv::bench {
namespace {

constexpr const char* kBody =
    "  build 4711 finished: 3 tests failed in spool_test, see the log under "
    "/home/dev/projects/service-2/build for details\n";

// The sender and body of the newest message in a perch's spool.
std::string last_message(std::string_view id, const std::filesystem::path& veskery) {
  auto db = open_spool(id, veskery);
  if (!db) return {};
  auto stmt = db->prepare("SELECT from_id || '|' || body FROM messages ORDER BY id DESC LIMIT 1");
  if (!stmt) return {};
  const auto step = stmt->step();
  if (!step || *step != Step::row) return {};
  auto text = stmt->column_text(0);
  return text ? std::move(text).value() : std::string();
}

// Two offline perches (a record, no ready marker, a spool of ten messages),
// one for our sends and one for the floor's, so both spools grow alike. There
// is no registry row for either: every message is spooled.
void BM_send_result(benchmark::State& state) {
  use_fixture_home(2, 10);
  const std::filesystem::path veskery = Home::from_environment().make_veskery();
  for (int i = 0; i < 2; ++i) std::filesystem::remove(veskery / perch_id(i) / "ready");
  const std::string ours_target = perch_id(0);
  const std::string floor_target = perch_id(1);

  const auto ours = send_result(ours_target, "bench-sender", kBody);
  const SendOutcome floor = floor_send_result(floor_target, "bench-sender", kBody);
  if (!ours || ours->status != SendStatus::queued || floor.status != SendStatus::queued ||
      pending_count(ours_target, veskery).value() != pending_count(floor_target, veskery).value() ||
      last_message(ours_target, veskery) != last_message(floor_target, veskery) ||
      !std::filesystem::exists(veskery / floor_target / ".has-messages")) {
    state.SkipWithError("send_result and its floor disagree on the fixture");
    return;
  }
  against_floor(
      state, [&] { benchmark::DoNotOptimize(send_result(ours_target, "bench-sender", kBody)); },
      [&] { benchmark::DoNotOptimize(floor_send_result(floor_target, "bench-sender", kBody)); });
}
BENCHMARK(BM_send_result)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One perch whose spool holds the given number of messages.
void BM_pending_count(benchmark::State& state) {
  use_fixture_home(1, static_cast<int>(state.range(0)));
  const std::filesystem::path veskery = Home::from_environment().make_veskery();
  const std::string id = perch_id(0);
  if (pending_count(id, veskery).value() != floor_pending_count(id)) {
    state.SkipWithError("pending_count and its floor disagree on the fixture");
    return;
  }
  against_floor(
      state, [&] { benchmark::DoNotOptimize(pending_count(id, veskery)); },
      [&] { benchmark::DoNotOptimize(floor_pending_count(id)); });
}
BENCHMARK(BM_pending_count)
    ->Arg(10)
    ->Arg(1000)
    ->ArgName("messages")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelv::bench
