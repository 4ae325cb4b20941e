#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/run_program.h"
#include "support/temp_home.h"

namespace kelv::testing {
namespace fs = std::filesystem;

ProgramResult run_program(const fs::path& program, const std::vector<std::string>& args,
                          std::string_view input) {
  ProgramResult result;
  char dir_template[] = "/tmp/kelv-run-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return result;
  const fs::path dir = dir_template;
  const fs::path in = dir / "in", out = dir / "out", err = dir / "err";
  write_text(in, input);

  std::vector<std::string> argv_storage{program.string()};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd_in = ::open(in.c_str(), O_RDONLY);
    const int fd_out = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int fd_err = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd_in < 0 || fd_out < 0 || fd_err < 0) ::_exit(127);
    ::dup2(fd_in, 0);
    ::dup2(fd_out, 1);
    ::dup2(fd_err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  }
  result.out = read_text(out).value_or("");
  result.err = read_text(err).value_or("");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return result;
}

}  // namespace kelv::testing
