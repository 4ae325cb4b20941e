/*
 * Serves connections one at a time on a background thread with blocking Winsock calls, treating
 * each as the mode says and then recording its bytes. The stop flag is the only signal to that
 * thread; it exits once it has seen the flag and a zero-length wait finds no queued connection.
 * Held sockets are not guarded by the mutex, so finish() touches them only after joining the
 * thread.
 */
#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/handles.h"
#include "support/loopback_listener.h"

namespace kelv::testing {
namespace {

// A Winsock reference, or an exception when none can be had.
WinsockUse winsock_or_throw() {
  WinsockUse winsock;
  if (!winsock.ok()) throw std::runtime_error("WSAStartup failed");
  return winsock;
}

// A socket on 127.0.0.1 bound to a port of the OS's choice; returns the port.
int bind_loopback(SOCKET s) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  return ntohs(addr.sin_port);
}

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// Reads exactly one frame; the bytes read, however many arrived.
std::string read_frame(SOCKET conn) {
  std::string bytes;
  // Starts as the size of the length prefix and grows by the big-endian value in it: 00 00 01 00
  // makes it 4 + 256 = 260.
  std::size_t want = 4;
  char buf[65536];
  while (bytes.size() < want) {
    // Asking for no more than the frame still lacks leaves later bytes in the socket.
    const auto n = ::recv(
        conn, buf, static_cast<int>(std::min<std::size_t>(sizeof buf, want - bytes.size())), 0);
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // A length of zero leaves want at 4, so the loop ends with just the prefix.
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
  // Initialized before the other members and destroyed after them; if Winsock is unavailable, the
  // exception leaves before a socket or thread exists.
  WinsockUse winsock = winsock_or_throw();
  SOCKET s = INVALID_SOCKET;
  int port = 0;
  Mode mode;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<std::string> received;
  std::vector<SOCKET> held;  // connections kept open until finish()
  std::thread thread;

  void serve() {
    for (;;) {
      // Read once before the wait, so both uses below agree. If stop is set during a 20 ms wait
      // that finds nothing, the loop goes round again with a zero wait before it returns.
      const bool stopping = stop.load();
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(s, &readable);
      // Once stopping, take only what is already queued.
      timeval tv{0, stopping ? 0 : 20000};
      if (::select(0, &readable, nullptr, nullptr, &tv) <= 0) {
        if (stopping) return;
        continue;
      }
      const SOCKET conn = ::accept(s, nullptr, nullptr);
      if (conn == INVALID_SOCKET) continue;
      std::string bytes;
      char buf[65536];
      int n;
      if (mode == Mode::read_all) {
        // Ends only when the peer closes or the connection breaks, so finish() blocks until then
        // in this mode.
        while ((n = ::recv(conn, buf, sizeof buf, 0)) > 0)
          bytes.append(buf, static_cast<size_t>(n));
      } else if (mode == Mode::reset_mid_read) {
        // Once the sender is writing, a zero linger time makes the close send
        // RST instead of FIN.
        if ((n = ::recv(conn, buf, sizeof buf, 0)) > 0) bytes.append(buf, static_cast<size_t>(n));
        // Linger on with zero seconds; it must be set before the closesocket below.
        const linger abort{1, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                     sizeof abort);
      } else if (mode != Mode::close_at_once && mode != Mode::hold_unread) {
        bytes = read_frame(conn);
        if (mode == Mode::frame_then_reset) {
          const linger abort{1, 0};
          ::setsockopt(conn, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                       sizeof abort);
        }
      }
      if (mode == Mode::frame_then_hold || mode == Mode::hold_unread) {
        held.push_back(conn);
      } else {
        ::closesocket(conn);
      }
      // One entry per accepted connection, even when nothing was read: three connections under
      // close_at_once give three empty strings.
      std::lock_guard lock(mutex);
      received.push_back(std::move(bytes));
    }
  }
};

LoopbackListener::LoopbackListener(Mode mode) : impl_(std::make_unique<Impl>()) {
  impl_->mode = mode;
  impl_->s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  impl_->port = bind_loopback(impl_->s);
  if (::listen(impl_->s, 64) != 0) throw std::runtime_error("cannot listen");
  // Started last, because the thread reads mode and s without a lock. It holds a plain pointer to
  // Impl, which stays valid because the destructor joins the thread before Impl goes.
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

LoopbackListener::~LoopbackListener() {
  // Joins the thread first, so the listening socket is not closed while select or accept may be
  // using it.
  finish();
  ::closesocket(impl_->s);
}

std::string LoopbackListener::address() const { return loopback(impl_->port); }

std::vector<std::string> LoopbackListener::finish() {
  impl_->stop = true;
  // The check allows a second call, such as the destructor's after a test's own. The result is a
  // copy, so a repeated call returns the same list.
  if (impl_->thread.joinable()) impl_->thread.join();
  for (const auto conn : impl_->held) ::closesocket(conn);
  impl_->held.clear();
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::string refused_address() {
  // Keeps Winsock available for the calls below; only the port number leaves the function.
  const WinsockUse winsock = winsock_or_throw();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const int port = bind_loopback(s);
  ::closesocket(s);
  return loopback(port);
}

}  // namespace kelv::testing
