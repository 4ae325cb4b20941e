// Recv: takes a perch's pending messages, oldest first, and passes them on
// as one outcome while the spool still holds them, so that an outcome that
// cannot be printed leaves every one of them pending.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/result.h"
#include "store/home.h"
#include "vesk/outcomes.h"

namespace kelv {

struct RecvRequest {
  std::size_t max = std::numeric_limits<std::size_t>::max();  // take at most this many
  bool peek = false;  // show the messages without taking them
  // With nothing pending, wait for a message: for `timeout` when given (then
  // the outcome is an empty list), else without a limit.
  bool wait = false;
  std::optional<std::chrono::milliseconds> timeout;
};

// Prints the outcome; false when it could not, and nothing is taken.
using RecvPrint = std::function<bool(const RecvOutcome&)>;

// Errors: an invalid id, a perch that does not exist or is removed while the
// reader waits ("no perch ID"; nothing is created), a spool that fails, an
// outcome that could not be printed. The first form finds the home in the
// environment.
Result<void> recv_messages(std::string_view id, const RecvRequest& request, const RecvPrint& print);
Result<void> recv_messages(const Home& home, std::string_view id, const RecvRequest& request,
                           const RecvPrint& print);

}  // namespace kelv
