#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/handles.h"
#include "platform/os_error.h"
#include "support/child_process.h"

namespace kelv::testing {
namespace {

// Both ends of a pipe, closed on every path out of start(); both close on
// exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;

  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.reset(fds[0]);
    write.reset(fds[1]);
    return true;
  }
};

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

Result<ChildProcess> ChildProcess::start_redirected(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args,
                                                    const Output* output, bool unread_out) {
  // Everything the child needs is built before fork: between fork and exec
  // only async-signal-safe calls are allowed.
  std::vector<std::string> storage{program.native()};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The child reports a failed exec through this pipe; a successful exec
  // closes it (close-on-exec), so the parent reads end-of-file.
  Pipe report;
  if (!report.open()) {
    return Error{std::string("pipe: ") + os_error_text(errno)};
  }

  // Both ends close on exec; the child's copy of the writing end is its
  // standard output, which dup2 makes without the flag.
  Pipe out_pipe;
  if (unread_out && !out_pipe.open()) {
    return Error{std::string("pipe: ") + os_error_text(errno)};
  }

  const pid_t pid = ::fork();
  if (pid < 0) return Error{std::string("fork: ") + os_error_text(errno)};
  if (pid == 0) {
    if (output != nullptr) {
      // open and dup2 are async-signal-safe; the paths were built before fork.
      const int out = unread_out ? ::dup(out_pipe.write.get())
                                 : ::open(output->out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(output->err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
        const int error = errno;
        [[maybe_unused]] const auto written = ::write(report.write.get(), &error, sizeof error);
        ::_exit(127);
      }
      ::close(out);
      ::close(err);
    }
    ::execv(argv[0], argv.data());
    const int error = errno;
    [[maybe_unused]] const auto written = ::write(report.write.get(), &error, sizeof error);
    ::_exit(127);
  }
  report.write.reset();
  int exec_error = 0;
  ssize_t n = 0;
  while ((n = ::read(report.read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    wait_for(pid);
    return Error{"cannot run " + program.native() + ": " + os_error_text(exec_error)};
  }
  ChildProcess child;
  child.pid_ = static_cast<std::uint32_t>(pid);
  child.running_ = true;
  if (unread_out) child.unread_pipe_ = out_pipe.read.release();
  return child;
}

ExitStatus ChildProcess::wait() {
  if (running_) {
    const int status = wait_for(static_cast<pid_t>(pid_));
    running_ = false;
    if (WIFEXITED(status)) {
      status_ = ExitStatus{WEXITSTATUS(status), 0};
    } else if (WIFSIGNALED(status)) {
      status_ = ExitStatus{-1, WTERMSIG(status)};
    }
  }
  return status_;
}

bool ChildProcess::has_exited() {
  if (!running_) return true;
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (reaped == 0) return false;
  running_ = false;
  if (WIFEXITED(status)) {
    status_ = ExitStatus{WEXITSTATUS(status), 0};
  } else if (WIFSIGNALED(status)) {
    status_ = ExitStatus{-1, WTERMSIG(status)};
  }
  return true;
}

void ChildProcess::kill_and_reap() noexcept {
  if (!running_) return;
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  wait();
}

std::size_t ChildProcess::unread_bytes() const {
  int n = 0;
  if (unread_pipe_ < 0 || ::ioctl(static_cast<int>(unread_pipe_), FIONREAD, &n) != 0) return 0;
  return static_cast<std::size_t>(n);
}

void ChildProcess::close_unread_pipe() noexcept {
  if (unread_pipe_ >= 0) ::close(static_cast<int>(std::exchange(unread_pipe_, -1)));
}

ExitStatus terminated_status() { return ExitStatus{-1, SIGKILL}; }

}  // namespace kelv::testing
