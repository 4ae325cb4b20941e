// The benchmark program, with two helpers for timing whole vesk processes
// from outside (scripts/bench.sh):
//   kelv_bench --make-home DIR PERCHES MESSAGES PID
//       builds a fixture home;
//   kelv_bench --time-processes RUNS WARMUP PROGRAM ARGS... -- PROGRAM ARGS...
//       times the two commands against each other and prints, for each, a
//       line with its median wall time and median CPU time in ms.
// Anything else goes to Google Benchmark.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "home_fixture.h"
#include "process_timer.h"

namespace {

int make_home(int argc, char** argv) {
  if (argc != 6) {
    std::fputs("usage: kelv_bench --make-home DIR PERCHES MESSAGES PID\n", stderr);
    return 2;
  }
  kelv::bench::make_home(argv[2], std::stoi(argv[3]), std::stoi(argv[4]),
                         static_cast<std::uint32_t>(std::stoul(argv[5])));
  return 0;
}

int time_processes(int argc, char** argv) {
  std::vector<std::string> commands[2];
  int which = 0;
  for (int i = 4; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--" && which == 0) {
      which = 1;
    } else {
      commands[which].emplace_back(argv[i]);
    }
  }
  if (argc < 4 || commands[0].empty() || commands[1].empty()) {
    std::fputs(
        "usage: kelv_bench --time-processes RUNS WARMUP PROGRAM ARGS... -- PROGRAM ARGS...\n",
        stderr);
    return 2;
  }
  const auto figures =
      kelv::bench::time_processes(commands[0], commands[1], std::stoi(argv[2]), std::stoi(argv[3]));
  for (const auto& f : figures) {
    std::printf("%.3f %.3f\n", f.median_ms, f.median_cpu_ms);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc >= 2 ? argv[1] : "";
  if (mode == "--make-home" || mode == "--time-processes") {
    try {
      return mode == "--make-home" ? make_home(argc, argv) : time_processes(argc, argv);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kelv_bench: %s\n", e.what());
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
