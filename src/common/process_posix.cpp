#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <type_traits>

#include "common/process.h"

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

std::optional<std::uint32_t> parent_process_id() {
  // 0 when the parent lives outside our PID namespace.
  const pid_t parent = ::getppid();
  if (parent <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(parent);
}

}  // namespace kelv
