/*
 * Runs two commands in turn as child processes, each to its end, and reduces their wall and CPU
 * times to medians. A child that cannot be started or does not exit with 0 throws, which abandons
 * the whole measurement.
 */
#include "process_timer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

extern char** environ;

namespace kelv::bench {
namespace {

struct Run {
  double wall_ms;
  double cpu_ms;
};

double ms(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) * 1e-3;
}

// `command` must not be empty, and its first element must be a path, since posix_spawn does not
// search PATH. The argv pointers borrow from `command`.
Run run_once(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + command[0]);
  int status = 0;
  rusage usage{};
  // A signal can interrupt the wait, so EINTR retries. wait4 reports the usage of this one child,
  // where RUSAGE_CHILDREN would add up earlier runs too.
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) throw std::runtime_error("cannot wait for " + command[0]);
  }
  const auto wall = std::chrono::steady_clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(command[0] + " failed");
  }
  return Run{std::chrono::duration<double, std::milli>(wall).count(),
             ms(usage.ru_utime) + ms(usage.ru_stime)};
}

// Takes a copy because sorting reorders it; it must hold at least one value. {4, 1, 3, 2} gives (2
// + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

std::vector<ProcessFigures> time_processes(const std::vector<std::string>& a,
                                           const std::vector<std::string>& b, int runs,
                                           int warmup) {
  const std::vector<std::string>* commands[] = {&a, &b};
  std::vector<double> wall[2];
  std::vector<double> cpu[2];
  std::vector<ProcessFigures> figures(2);
  for (int round = 0; round < warmup + runs; ++round) {
    for (int k = 0; k < 2; ++k) {
      // Even rounds run a then b, odd rounds b then a, so neither command always profits from
      // going second.
      const int which = round % 2 == 0 ? k : 1 - k;
      const Run run = run_once(*commands[which]);
      // Warm-up runs are dropped only after running, so a failure there still throws. `runs` must
      // be at least 1 for the medians.
      if (round < warmup) continue;
      wall[which].push_back(run.wall_ms);
      cpu[which].push_back(run.cpu_ms);
    }
  }
  for (int which = 0; which < 2; ++which) {
    figures[which].median_ms = median(wall[which]);
    figures[which].median_cpu_ms = median(cpu[which]);
  }
  return figures;
}

}  // namespace kelv::bench
