// The process's console: arguments as UTF-8 and binary standard streams.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelv {

// The command-line arguments after the program name, as UTF-8. On Windows
// they come from the wide command line, so any Unicode text arrives intact.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Switches standard input and output to binary ("\n" stays "\n"), and makes
// a write to a reader that has gone fail with an error that the program
// reports, instead of ending the process (SIGPIPE, on POSIX).
void prepare_stdio();

// Writes all of text to standard output or standard error; false on failure.
bool write_stdout(std::string_view text);
bool write_stderr(std::string_view text);

// All of standard input, as is; absent when it cannot be read.
std::optional<std::string> read_stdin();

}  // namespace kelv
