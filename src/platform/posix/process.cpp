#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>

#include "platform/process.h"

namespace kelv {
namespace {

constexpr auto kMaxPid = static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max());

}  // namespace

// kill() treats 0 and negative ids as process groups (-1: every process the
// user owns), so only ids that name a single process are ever passed to it.
bool is_process_alive(std::uint32_t pid) {
  if (pid == 0 || pid > kMaxPid) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

void terminate_process(std::uint32_t pid) {
  // Never pid 1 (init) either.
  if (pid < 2 || pid > kMaxPid) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

namespace {

// Whether the process has ended: no such process, or one that waits to be
// collected by its parent (state Z, or X on its way out).
bool has_ended(std::uint32_t pid) {
  if (!is_process_alive(pid)) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return !is_process_alive(pid);
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
  const char state = stat[name_end + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace

bool wait_for_exit(std::uint32_t pid, std::chrono::milliseconds timeout) {
  // A process that is not our child cannot be waited for by the system;
  // looking every few milliseconds costs little over at most `timeout`.
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!has_ended(pid)) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid) {
  if (pid == 0 || pid > kMaxPid) return std::nullopt;
  // The start time is field 22 of /proc/PID/stat, in clock ticks since boot;
  // the name in field 2 is in parentheses and may hold anything, so fields
  // are counted from the last closing one.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int i = 3; i < 22; ++i) fields >> field;  // fields 3 to 21
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;

  // Boot time from the two clocks now, finer than the whole second that
  // /proc/stat's btime gives. Ticks count on the boot-time clock, which
  // goes on through suspend.
  timespec real{}, boot{};
  if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const auto since_boot = seconds(boot.tv_sec) + nanoseconds(boot.tv_nsec);
  const auto per_tick = static_cast<unsigned long long>(hz);
  const auto started_after_boot =
      seconds(ticks / per_tick) + nanoseconds(ticks % per_tick * 1'000'000'000ULL / per_tick);
  const auto now = system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(real.tv_sec) + nanoseconds(real.tv_nsec)));
  return now - duration_cast<system_clock::duration>(since_boot - started_after_boot);
}

}  // namespace kelv
