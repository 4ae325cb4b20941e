// Real child processes for tests that need a live (or certainly dead) process
// id. A ChildProcess owns its child: when it goes out of scope without wait()
// the child is killed and reaped, so no test leaves a process or a zombie
// behind. POSIX starts children with fork/exec, Windows with CreateProcessW;
// under Wine only Windows children are visible to the process primitives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"

namespace kelv::testing {

// How a child ended.
struct ExitStatus {
  int exit_code = -1;  // the code it exited with; -1 when a signal ended it
  int signal = 0;      // POSIX: the signal that ended it, 0 when it exited itself; Windows: 0
};

class ChildProcess {
 public:
  // Starts program with the UTF-8 arguments args (argv[1] onwards); the child
  // inherits the environment and the standard streams. An error when the
  // program cannot be started.
  static Result<ChildProcess> start(const std::filesystem::path& program,
                                    const std::vector<std::string>& args = {});

  // As above, with the child's standard output and standard error written
  // to the given files (created or truncated) instead of inherited.
  struct Output {
    std::filesystem::path out;
    std::filesystem::path err;
  };
  static Result<ChildProcess> start(const std::filesystem::path& program,
                                    const std::vector<std::string>& args, const Output& output);

  // As above, but standard output is a pipe that nobody reads (standard
  // error still goes to the file `err`): once the pipe is full, the child's
  // writes block. The reading end is closed when the child is reaped.
  static Result<ChildProcess> start_with_unread_output(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args,
                                                       const std::filesystem::path& err);

  // For a child started with unread output: the bytes it has written into
  // the pipe so far (0 for any other child).
  std::size_t unread_bytes() const;

  ChildProcess(ChildProcess&& other) noexcept;
  // Kills and reaps the child this object held before taking other's.
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The child's process id; it stays readable after wait().
  std::uint32_t pid() const { return pid_; }

  // Blocks until the child has ended and reaps it (POSIX) or closes its
  // handle (Windows), after which its id no longer names a live process
  // (under Wine that takes up to about half a second more, which wait()
  // waits out). Later calls return the same status at once.
  ExitStatus wait();

  // Ends the child at once (SIGKILL, TerminateProcess with exit code 1) and
  // reaps it as wait() does; its status is then terminated_status().
  ExitStatus kill();

  // Whether the child has ended, without waiting; an ended child is reaped
  // as by wait(). Unlike a liveness test by id, this sees a child that was
  // killed but not yet reaped (a zombie, on POSIX) as ended.
  bool has_exited();

 private:
  ChildProcess() = default;
  static Result<ChildProcess> start_redirected(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               const Output* output, bool unread_out = false);
  void kill_and_reap() noexcept;
  void close_unread_pipe() noexcept;

  std::uint32_t pid_ = 0;
  void* handle_ = nullptr;          // Windows: the process handle; unused on POSIX
  bool running_ = false;            // started and not yet reaped
  std::intptr_t unread_pipe_ = -1;  // the pipe's reading end: an fd, or a HANDLE on Windows
  ExitStatus status_{};
};

// What wait() reports for a child that terminate_process ended: exit code 1
// on Windows, SIGKILL on POSIX.
ExitStatus terminated_status();

// The directory that holds the test programs (tests/programs/<name>.cpp)
// joined with exe_name, e.g. test_program(KELV_KELV_SLEEPER_EXE).
std::filesystem::path test_program(const char* exe_name);

// kelv_sleeper: a child that sleeps for the given seconds, then exits 0.
// Fails the calling test (and returns an error) when it cannot be started.
Result<ChildProcess> start_sleeper(int seconds = 60);

// The id of a process that has already exited and been reaped: a child that
// ran to its end. The system may hand the id out again later, but not within
// a test's time span in practice. Returns 0 (which never names a live process)
// and fails the calling test when the child cannot be run.
std::uint32_t dead_pid();

}  // namespace kelv::testing
