// Runs a program to completion with the given arguments and standard input,
// capturing its exit status and both output streams byte for byte. The child
// inherits this process's environment (set variables with kelv::set_env).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelv::testing {

struct ProgramResult {
  int exit_code = -1;  // -1 when the program could not be started or did not exit normally
  std::string out;
  std::string err;
};

struct RunOptions {
  // Standard output is a handle that takes no bytes: every write fails (and
  // out stays empty).
  bool unwritable_stdout = false;
  // Standard output is a pipe whose reading end is already closed, as when
  // the program's reader has gone (`vesk recv | head -0`).
  bool closed_pipe_stdout = false;
};

ProgramResult run_program(const std::filesystem::path& program,
                          const std::vector<std::string>& args, std::string_view input = {},
                          const RunOptions& options = {});

// The built vesk program.
std::filesystem::path vesk_program();

}  // namespace kelv::testing
