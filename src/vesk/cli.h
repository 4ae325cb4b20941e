// The vesk command line: parses the arguments, runs one command operation and
// prints its outcome. Returns the process exit status.
#pragma once

#include <string>
#include <vector>

namespace kelv {

// 0: an outcome was printed; 1: the operation failed (its message, or a
// fatal error, on standard error); 2: usage error, nothing was run.
int run_vesk(const std::vector<std::string>& args);

}  // namespace kelv
