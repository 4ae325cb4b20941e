#include "vesk/console.h"

#include <signal.h>

namespace kelv {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

void prepare_stdio() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace kelv
