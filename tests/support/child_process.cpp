/*
 * Carries the platform-independent half of the child handling: the public ways to start a child
 * all lead into start_redirected, and the moves and the destructor keep each child with exactly
 * one owner. Ending a child goes through kill_and_reap, which does nothing once the child has been
 * reaped.
 */
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>

#include "platform/process.h"
#include "platform/text.h"

namespace kelv::testing {

std::filesystem::path test_program(const char* exe_name) {
  return join(path_from_utf8(KELV_TEST_BIN_DIR), exe_name);
}

Result<ChildProcess> ChildProcess::start(const std::filesystem::path& program,
                                         const std::vector<std::string>& args) {
  return start_redirected(program, args, nullptr);
}

Result<ChildProcess> ChildProcess::start(const std::filesystem::path& program,
                                         const std::vector<std::string>& args,
                                         const Output& output) {
  return start_redirected(program, args, &output);
}

Result<ChildProcess> start_sleeper(int seconds) {
  auto child = ChildProcess::start(test_program(KELV_KELV_SLEEPER_EXE), {std::to_string(seconds)});
  if (!child) ADD_FAILURE() << "cannot start the sleeper: " << child.error().message;
  return child;
}

// running_ and unread_pipe_ are reset in the source, so its destructor neither kills the child nor
// closes the pipe now held here. The pid and status are only copied and stay readable there.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      handle_(std::exchange(other.handle_, nullptr)),
      running_(std::exchange(other.running_, false)),
      unread_pipe_(std::exchange(other.unread_pipe_, -1)),
      status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  // Without this test, moving an object onto itself would kill its own child.
  if (this != &other) {
    // Must come before the members are overwritten, since it finds the old child through pid_ or
    // handle_.
    kill_and_reap();
    close_unread_pipe();
    pid_ = other.pid_;
    handle_ = std::exchange(other.handle_, nullptr);
    running_ = std::exchange(other.running_, false);
    unread_pipe_ = std::exchange(other.unread_pipe_, -1);
    status_ = other.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  kill_and_reap();
  close_unread_pipe();
}

Result<ChildProcess> ChildProcess::start_with_unread_output(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args,
                                                            const std::filesystem::path& err) {
  const Output output{err, err};  // out is not used
  return start_redirected(program, args, &output, true);
}

// For a child that has already been reaped this just returns the status stored then.
ExitStatus ChildProcess::kill() {
  kill_and_reap();
  return status_;
}

std::uint32_t dead_pid() {
  auto child = start_sleeper(0);
  if (!child) return 0;
  const ExitStatus status = child->wait();
  EXPECT_EQ(status.exit_code, 0) << "the sleeper did not run to its end";
  // Under Wine an exited child's id stays openable for a moment after its
  // last handle is closed.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Bounded at 10 seconds, so an id that stays alive or is reused ends in a failed expectation
  // below instead of a hang.
  while (is_process_alive(child->pid()) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(is_process_alive(child->pid())) << "pid " << child->pid() << " still tests alive";
  return child->pid();
}

}  // namespace kelv::testing
