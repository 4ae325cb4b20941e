#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/child_process.h"

namespace kelv {
namespace {

TEST(ProcessPrimitives, OwnProcessIsAliveAndPidZeroIsNot) {
  EXPECT_TRUE(is_process_alive(current_process_id()));
  EXPECT_FALSE(is_process_alive(0));
  terminate_process(0);  // nothing to open: returns, and this process goes on
  EXPECT_TRUE(is_process_alive(current_process_id()));
}

TEST(ProcessPrimitives, TerminatedChildEndsAndIsNotAliveOnceReaped) {
  auto child = testing::start_sleeper(60);
  ASSERT_TRUE(child);
  const std::uint32_t pid = child->pid();
  EXPECT_TRUE(is_process_alive(pid));
  terminate_process(pid);
  terminate_process(pid);  // a second call on the same id is harmless
  const testing::ExitStatus status = child->wait();
  const testing::ExitStatus terminated = testing::terminated_status();
  EXPECT_EQ(status.exit_code, terminated.exit_code);
  EXPECT_EQ(status.signal, terminated.signal);
  EXPECT_FALSE(is_process_alive(pid));
  terminate_process(pid);  // an id that no longer opens
}

TEST(ProcessPrimitives, ChildThatEndsByItselfIsNotAliveOnceReaped) {
  auto child = testing::start_sleeper(0);
  ASSERT_TRUE(child);
  const testing::ExitStatus status = child->wait();
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.signal, 0);
  EXPECT_FALSE(is_process_alive(child->pid()));

  const std::uint32_t dead = testing::dead_pid();
  ASSERT_NE(dead, 0u);
  EXPECT_FALSE(is_process_alive(dead));
  terminate_process(dead);
}

// Start times tell a recorded process from a newer one with the same id.
TEST(ProcessPrimitives, StartTimesOrderProcessesByCreation) {
  using std::chrono::system_clock;
  const auto own = process_start_time(current_process_id());
  ASSERT_TRUE(own.has_value());
  const auto before_child = system_clock::now();
  EXPECT_LE(*own, before_child);
  auto child = testing::start_sleeper(60);
  ASSERT_TRUE(child);
  const auto child_start = process_start_time(child->pid());
  ASSERT_TRUE(child_start.has_value());
  EXPECT_GT(*child_start, *own);
  // Within a clock tick of when it was asked for.
  EXPECT_GE(*child_start, before_child - std::chrono::milliseconds(50));
  EXPECT_LE(*child_start, system_clock::now() + std::chrono::milliseconds(50));
  child->kill();
  EXPECT_FALSE(process_start_time(child->pid()).has_value());
  EXPECT_FALSE(process_start_time(0).has_value());
}

TEST(ChildProcessSupport, OwnerKillsAndReapsItsChild) {
  std::uint32_t pid = 0;
  {
    auto child = testing::start_sleeper(60);
    ASSERT_TRUE(child);
    testing::ChildProcess owner = std::move(child).value();
    pid = owner.pid();
    EXPECT_TRUE(is_process_alive(pid));
  }
  EXPECT_FALSE(is_process_alive(pid));

  const auto missing = testing::ChildProcess::start(testing::test_program("no-such-program"));
  EXPECT_FALSE(missing.has_value());
}

}  // namespace
}  // namespace kelv
