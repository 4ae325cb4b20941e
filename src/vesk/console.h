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

// Whether standard output, or standard error, is a terminal that a person
// reads (a console on Windows). VESK_FORCE_TTY, set to anything but "" or
// "0", makes both count as one: for a pager that shows colour, `watch`, or
// a test.
bool stdout_is_terminal();
bool stderr_is_terminal();

// Readies standard output, found to be a terminal, for text written for a
// person, and says whether it may be coloured: not when NO_COLOR is set and
// not empty, nor when TERM is "dumb". On Windows a console is switched to
// UTF-8 and, for colour, to escape sequences (no colour where it cannot be).
bool prepare_terminal_output();

// The platform's part of the above: whether standard output is a terminal,
// whatever the environment says; readying it (true when it is ready, with
// colour when asked).
bool stdout_is_console();
bool stderr_is_console();
bool prepare_console_output(bool color);

// All of standard input, as is; absent when it cannot be read.
std::optional<std::string> read_stdin();

// Standard input as lines of at most `max` bytes, read on the calling
// thread. A line is what comes before a line feed (a carriage return before
// it is dropped) or the end of input; a longer one comes back as too long,
// and its bytes are passed over without being held.
class BoundedStdinLines {
 public:
  struct Line {
    std::string text;
    bool too_long = false;
  };

  explicit BoundedStdinLines(std::size_t max) : max_(max) {}

  // The next line; absent once the input has ended (or failed).
  std::optional<Line> next();

 private:
  std::size_t max_;
};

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
