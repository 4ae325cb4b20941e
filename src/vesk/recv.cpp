/*
 * Both forms translate the request into ReceiveOptions, wrap the caller's print as the hand-out
 * given to receive, and reduce its result to success or an error.
 */
#include "vesk/recv.h"

#include <string>
#include <vector>

#include "store/receive.h"

namespace kelv {
namespace {

ReceiveOptions receive_options(const RecvRequest& request) {
  ReceiveOptions options;
  options.max = request.max;
  options.peek = request.peek;
  // A timeout alone implies waiting: wait false with 500 ms still waits.
  options.wait = request.wait || request.timeout.has_value();
  options.timeout = request.timeout;
  return options;
}

// The id is copied but print is captured by reference, so the returned hand-out must not outlive
// it.
HandOut print_as_outcome(std::string_view id, const RecvPrint& print) {
  return [id = std::string(id), &print](const std::vector<ReceivedMessage>& messages) {
    return print(RecvOutcome{id, messages});
  };
}

Result<void> nothing_more(const Result<std::vector<ReceivedMessage>>& taken) {
  if (!taken) return taken.error();
  return {};
}

}  // namespace

Result<void> recv_messages(std::string_view id, const RecvRequest& request,
                           const RecvPrint& print) {
  return nothing_more(receive(id, receive_options(request), print_as_outcome(id, print)));
}

Result<void> recv_messages(const Home& home, std::string_view id, const RecvRequest& request,
                           const RecvPrint& print) {
  return nothing_more(receive(home, id, receive_options(request), print_as_outcome(id, print)));
}

}  // namespace kelv
