// The doctor over a home whose registry holds 100 live rows whose address
// never answers: each probe waits out its whole 200 ms window, so the floor is
// one window (the other steps find an empty home).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "home_fixture.h"
#include "platform/process.h"
#include "support/full_backlog_listener.h"
#include "vesk/doctor.h"

namespace kelv::bench {
namespace {

constexpr int kRows = 100;
constexpr double kProbeWindowSeconds = 0.2;

bool write_registry(const std::filesystem::path& file, const std::string& address) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) == SQLITE_OK;
  std::string sql =
      "CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL, "
      "started TEXT NOT NULL);";
  for (int i = 0; i < kRows; ++i) {
    sql += "INSERT INTO agents VALUES ('agent-" + std::to_string(i) + "', '" + address + "', " +
           std::to_string(current_process_id()) + ", '2024-05-14T09:31:00Z');";
  }
  ok = ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close_v2(db);
  return ok;
}

// The registry step's detail.
std::string registry_detail(const DoctorOutcome& outcome) {
  for (const DoctorCheck& check : outcome.checks) {
    if (check.name == "registry") return check.detail;
  }
  return {};
}

void BM_doctor_registry_probe(benchmark::State& state) {
  const testing::FullBacklogListener silent;
  if (!silent.silent()) {
    state.SkipWithError("a full backlog does not leave connection attempts unanswered here");
    return;
  }
  const ScratchDir scratch;
  const std::filesystem::path veskery = scratch.path() / "veskery";
  std::filesystem::create_directories(veskery);
  const Home home(scratch.path());
  if (!write_registry(veskery / ".registry", silent.address()) ||
      registry_detail(doctor_result(home, false)) != "0 alive, 100 stale") {
    state.SkipWithError("the registry step does not see 100 unanswered rows");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(doctor_result(home, false));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  // The counters every benchmark here reports; CPU time has no floor to
  // compare with.
  const double per_iteration = total / static_cast<double>(state.iterations());
  state.counters["ours_us"] = per_iteration * 1e6;
  state.counters["floor_us"] = kProbeWindowSeconds * 1e6;
  state.counters["ratio"] = per_iteration / kProbeWindowSeconds;
  state.counters["cpu_ratio"] = 0;
}
BENCHMARK(BM_doctor_registry_probe)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelv::bench
