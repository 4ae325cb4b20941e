/*
 * Runs a program with its standard streams normally tied to files in a fresh temporary directory,
 * waits for it, then reads the output files back. With files, a child that writes a lot cannot
 * block on a full pipe while this side sits in waitpid. Each call makes its own directory, so
 * calls from several threads do not mix their output.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "support/run_program.h"
#include "support/temp_home.h"

namespace kelv::testing {
namespace fs = std::filesystem;

ProgramResult run_program(const fs::path& program, const std::vector<std::string>& args,
                          std::string_view input, const RunOptions& options) {
  ProgramResult result;
  char dir_template[] = "/tmp/kelv-run-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return result;
  const fs::path dir = dir_template;
  const fs::path in = dir / "in", out = dir / "out", err = dir / "err";
  write_text(in, input);

  std::vector<std::string> argv_storage{program.string()};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into argv_storage, which must not change until the program has been
  // spawned.
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  // posix_spawn rather than fork: copying a large sanitized test process for
  // every program run is what made many runs slow, and tests run programs
  // from several threads at once.
  int pipe_ends[2] = {-1, -1};
  if (options.closed_pipe_stdout) {
    // Close-on-exec keeps both ends out of programs that other threads start meanwhile; a stray
    // copy of the reading end would let writes succeed.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return result;
    ::close(pipe_ends[0]);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  if (options.closed_pipe_stdout) {
    // The copy made by dup2 does not carry close-on-exec, so descriptor 1 stays open in the
    // program.
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  } else if (options.unwritable_stdout) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
  if (spawned == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal keeps the exit code -1.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  }
  // With either special stdout the out file was never created, and the failed read becomes an
  // empty string.
  result.out = read_text(out).value_or("");
  result.err = read_text(err).value_or("");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return result;
}

}  // namespace kelv::testing
