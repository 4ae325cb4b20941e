// One-shot direct delivery to a perch's host, with the perch's spool as the
// fall-back.
#pragma once

#include <string>
#include <string_view>

#include "store/home.h"

namespace kelv {

// What became of a delivered message.
enum class DeliveryKind {
  written,  // the listener took the frame and closed the connection in order
  spooled,  // stored in the recipient's spool
  lost,     // neither handed over nor stored
};

struct Delivery {
  DeliveryKind kind;
  std::string reason;  // why the message was lost; empty otherwise
};

// Hands the message to the recipient's registered listener, or stores it in
// the recipient's spool when that is not possible. A listener is written to
// only while the registered process is alive (a dead one's row is removed,
// while it still names that pid) and only once the connection (one attempt,
// 2 s) shows a listener of our own user; another user's listener is reset
// before it gets a byte and the row is removed. After the frame, the
// connection is half-closed and the listener's close is awaited for up to
// 5 s: a listener closes in order only once it has stored the message.
// Anything else (a write that fails or takes no bytes for 5 s, a reset, no
// answer) resets the connection and sends the message to the spool. lost,
// with the spool's error as reason, when the message was neither handed over
// nor stored. FatalError when the home cannot be created. The first form
// finds the home in the environment.
Delivery deliver(std::string_view recipient, std::string_view sender, std::string_view body);
Delivery deliver(const Home& home, std::string_view recipient, std::string_view sender,
                 std::string_view body);

}  // namespace kelv
