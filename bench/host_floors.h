// Floors for direct delivery to a perch host and for the host itself: the
// same observable result on the POSIX socket calls and the SQLite C API, with
// the least work the rules allow. The rules that leave no room:
//   - the sender finds the home afresh from KELV_HOME, opens the registry as
//     every registry use does (busy timeout, WAL, CREATE TABLE IF NOT
//     EXISTS), looks the address up and closes it again;
//   - it writes the frame, half-closes and waits for the host's close, which
//     comes only once the message is committed;
//   - the host stores the frames that arrived together in one transaction,
//     through a spool connection it keeps open, writes the .has-messages
//     marker after the commit, and then closes each connection.
// What the rules leave open the floor does the cheapest way: blocking calls
// without time-outs, the frame read whole as soon as its connection is
// accepted, no limit on the frame's length, no watch for stop signals or
// poison, and an address parsed only in its IPv4 form.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelv::bench {

// The floor of a perch host: serves the perch `id` of the home KELV_HOME
// names from a thread of its own, and registers its address there.
class FloorHost {
 public:
  explicit FloorHost(const std::string& id);
  ~FloorHost();
  FloorHost(const FloorHost&) = delete;
  FloorHost& operator=(const FloorHost&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// deliver() of a message to a perch whose host confirms it: true when the
// host closed in order.
bool floor_deliver(std::string_view recipient, std::string_view sender, std::string_view body);

// deliver_all() of messages to a perch whose host confirms them: the address
// looked up once, up to `connections` frames in flight, each on its own
// connection opened once the frame before it is written, each awaited in
// order. How many the host confirmed.
std::size_t floor_deliver_all(std::string_view recipient, std::string_view sender,
                              const std::vector<std::string>& bodies, std::size_t connections);

}  // namespace kelv::bench
