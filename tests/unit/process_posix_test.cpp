// The POSIX process primitives must never hand kill() an id that it reads as
// a process group: 0 is our own group, a value above INT_MAX turns into a
// negative pid_t (another group), and 4294967295 becomes -1, which signals
// every process we may signal. Calling the real kill() with those values to
// watch what happens would be unsafe, so this file replaces kill() for the
// whole test binary: the definition below takes precedence over the C
// library's, forwards every single-process id to the kernel and refuses, and
// counts, the dangerous ones.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "platform/process.h"
#include "support/child_process.h"

namespace {
std::atomic<int> refused_kills{0};
}  // namespace

extern "C" int kill(pid_t pid, int sig) noexcept {
  if (pid <= 0 || (pid == 1 && sig != 0)) {
    ++refused_kills;
    errno = EPERM;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_kill, pid, sig));
}

namespace kelv {
namespace {

TEST(ProcessPrimitivesPosix, GroupIdsAreNeverHandedToKill) {
  // The replacement is in force: a direct call with a group id is refused.
  const int before_probe = refused_kills;
  EXPECT_EQ(::kill(0, 0), -1);
  ASSERT_EQ(refused_kills, before_probe + 1) << "kill() is not replaced; the test proves nothing";

  const auto max_pid = static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max());
  const std::uint32_t own_group_negated = 0u - static_cast<std::uint32_t>(::getpgrp());
  const std::uint32_t ids[] = {0u, max_pid + 1, 0xFFFFFFFEu, 4294967295u, own_group_negated};
  const int before = refused_kills;
  for (const std::uint32_t id : ids) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(is_process_alive(id));
    terminate_process(id);
  }
  terminate_process(1);  // init is never a perch's process
  EXPECT_EQ(refused_kills, before);
  EXPECT_TRUE(is_process_alive(current_process_id()));

  // Ordinary ids still reach the kernel.
  auto child = testing::start_sleeper(60);
  ASSERT_TRUE(child);
  EXPECT_TRUE(is_process_alive(child->pid()));
  terminate_process(child->pid());
  EXPECT_EQ(child->wait().signal, SIGKILL);
  EXPECT_EQ(refused_kills, before);
}

}  // namespace
}  // namespace kelv
