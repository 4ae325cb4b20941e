// The loopback listener on the library's own sockets: a ListenSocket, the
// Connections it accepts, and a PollSet for the waits that make their
// non-blocking reads block as a plain socket's would.
#include "support/loopback_listener.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/listen_socket.h"

namespace kelv::testing {
namespace {

using std::chrono::milliseconds;

// Whether the socket becomes readable (or its peer closes, or it fails)
// within `timeout`.
bool wait_readable(SocketHandle socket, milliseconds timeout) {
  PollSet set;
  const std::size_t index = set.add(socket);
  return set.wait(timeout) && set.ready(index);
}

// A listening socket on 127.0.0.1 with a port of the system's choice.
ListenSocket listen_on_loopback() {
  auto socket = ListenSocket::open(*parse_socket_address("127.0.0.1:0"));
  if (!socket)
    throw std::runtime_error("cannot listen on a loopback port: " + socket.error().message);
  return std::move(socket).value();
}

std::string loopback(const ListenSocket& socket) { return format_socket_address(socket.address()); }

// Reads up to `size` bytes, waiting for them as a blocking read does; 0 at
// the end of the stream or when the connection broke.
std::size_t read_some(Connection& connection, char* buffer, std::size_t size) {
  for (;;) {
    const auto read = connection.read(buffer, size);
    if (read.status == Connection::ReadStatus::data) return read.bytes;
    if (read.status != Connection::ReadStatus::would_block) return 0;
    PollSet set;
    set.add(connection.handle());
    if (!set.wait(std::chrono::hours(1))) return 0;
  }
}

// Reads exactly one frame; the bytes read, however many arrived.
std::string read_frame(Connection& connection) {
  std::string bytes;
  std::size_t want = 4;
  char buf[65536];
  while (bytes.size() < want) {
    const std::size_t n =
        read_some(connection, buf, std::min<std::size_t>(sizeof buf, want - bytes.size()));
    if (n == 0) break;
    bytes.append(buf, n);
    if (want == 4 && bytes.size() == 4) {
      want += static_cast<std::size_t>(static_cast<unsigned char>(bytes[0])) << 24 |
              static_cast<std::size_t>(static_cast<unsigned char>(bytes[1])) << 16 |
              static_cast<std::size_t>(static_cast<unsigned char>(bytes[2])) << 8 |
              static_cast<std::size_t>(static_cast<unsigned char>(bytes[3]));
    }
  }
  return bytes;
}

}  // namespace

struct LoopbackListener::Impl {
  ListenSocket socket = listen_on_loopback();
  Mode mode = Mode::read_all;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<std::string> received;
  std::vector<Connection> held;  // connections kept open until finish()
  std::thread thread;

  void serve() {
    for (;;) {
      const bool stopping = stop.load();
      // Once stopping, take only what is already queued.
      if (!wait_readable(socket.handle(), milliseconds(stopping ? 0 : 20))) {
        if (stopping) return;
        continue;
      }
      auto accepted = socket.accept();
      if (!accepted || !*accepted) continue;
      Connection connection = std::move(**accepted);
      std::string bytes;
      char buf[65536];
      if (mode == Mode::read_all) {
        while (const std::size_t n = read_some(connection, buf, sizeof buf)) bytes.append(buf, n);
      } else if (mode == Mode::reset_mid_read) {
        // Once the sender is writing, the reset reaches it mid-write.
        bytes.append(buf, read_some(connection, buf, sizeof buf));
      } else if (mode != Mode::close_at_once && mode != Mode::hold_unread) {
        bytes = read_frame(connection);
      }
      if (mode == Mode::reset_mid_read || mode == Mode::frame_then_reset) {
        connection.reset();
      } else if (mode == Mode::frame_then_hold || mode == Mode::hold_unread) {
        held.push_back(std::move(connection));
      } else {
        connection.close_orderly();
      }
      std::lock_guard lock(mutex);
      received.push_back(std::move(bytes));
    }
  }
};

LoopbackListener::LoopbackListener(Mode mode) : impl_(std::make_unique<Impl>()) {
  impl_->mode = mode;
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

LoopbackListener::~LoopbackListener() { finish(); }

std::string LoopbackListener::address() const { return loopback(impl_->socket); }

std::vector<std::string> LoopbackListener::finish() {
  impl_->stop = true;
  if (impl_->thread.joinable()) impl_->thread.join();
  for (auto& connection : impl_->held) connection.close_orderly();
  impl_->held.clear();
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::string refused_address() {
  // Closed at once: nobody listens on the port any more.
  return loopback(listen_on_loopback());
}

}  // namespace kelv::testing
