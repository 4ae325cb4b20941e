#include "vesk/console.h"

#include <signal.h>
#include <unistd.h>

namespace kelv {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

void prepare_stdio() { ::signal(SIGPIPE, SIG_IGN); }

bool stdout_is_console() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderr_is_console() { return ::isatty(STDERR_FILENO) == 1; }

// A terminal takes UTF-8 and escape sequences as they are.
bool prepare_console_output(bool) { return true; }

}  // namespace kelv
