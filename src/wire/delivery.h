// One-shot direct delivery to a perch's host, with the perch's spool as the
// fall-back.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// How many connections deliver_all keeps open at once by default: enough
// that the host commits several frames of one sender with one sync of the
// disk, few enough to leave the host's connections to everyone else.
inline constexpr std::size_t kStreamConnections = 8;

// Delivers many messages of one sender to one recipient, each as deliver()
// would, and says what became of each, in their order. The recipient's
// address is looked up once; up to `connections` messages are in flight at
// once, each on a connection of its own (a frame per connection, as always),
// opened only once the frame before it is written, so that the host stores
// them in their order. What the host does not confirm, and everything when
// it is not there, goes to the spool, in order, in one transaction: those
// messages are stored after the ones the host confirmed. `settled`, when
// given, is told each message's fate in their order as soon as it and every
// one before it are settled, so a caller can pass it on while later ones are
// still in flight. FatalError when the home cannot be created.
using DeliverySettled = std::function<void(std::size_t index, const Delivery& delivery)>;
std::vector<Delivery> deliver_all(const Home& home, std::string_view recipient,
                                  std::string_view sender, std::span<const std::string_view> bodies,
                                  const DeliverySettled& settled = {},
                                  std::size_t connections = kStreamConnections);

}  // namespace kelv
