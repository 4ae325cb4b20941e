// Times two programs against each other from outside: runs them alternately,
// so that a machine whose load changes part-way slows both alike, and takes
// the CPU time of each run from the kernel. (Not the peak memory: a child's
// figure includes the parent's size at the time of the spawn.)
#pragma once

#include <string>
#include <vector>

namespace kelv::bench {

struct ProcessFigures {
  double median_ms = 0;      // wall time
  double median_cpu_ms = 0;  // user + system time
};

// Runs `warmup` untimed rounds, then `runs` timed rounds of a then b (b then
// a every other round), each with standard output sent to /dev/null. Throws
// std::runtime_error when a program cannot be started or exits other than
// with status 0.
std::vector<ProcessFigures> time_processes(const std::vector<std::string>& a,
                                           const std::vector<std::string>& b, int runs, int warmup);

}  // namespace kelv::bench
