// The process's console: arguments as UTF-8 and binary standard streams.
#pragma once

#include <cstdint>
#include <memory>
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

// Standard input read line by line on a thread of its own, so that whoever
// takes the lines finds every line that arrived meanwhile at once. A line is
// what comes before a line feed (or the end of input), as is.
class StdinLines {
 public:
  struct Line {
    std::uint64_t number;  // counted from 1, over every line read
    std::string text;
  };

  StdinLines();  // starts reading
  ~StdinLines();
  StdinLines(const StdinLines&) = delete;
  StdinLines& operator=(const StdinLines&) = delete;

  // Waits for at least one line, or the end of input, and takes up to `max`
  // of the lines read so far. Empty once every line was taken and the input
  // has ended.
  std::vector<Line> take(std::size_t max);

  // Whether the input ended with a read error rather than its end.
  bool failed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the reading thread, which may outlive us
};

}  // namespace kelv
