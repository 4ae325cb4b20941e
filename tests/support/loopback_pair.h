// Both ends of loopback TCP connections inside the test process, for tests
// that look at a connection from the accepting side: a listener whose
// accepted sockets stay open, and a client socket that can be left open,
// half-closed, closed or reset.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "platform/net.h"

namespace kelv::testing {

class LoopbackServer {
 public:
  // Listens on `address` (port 0: one of the system's choice). An IPv6
  // socket bound to an IPv4-mapped address also takes IPv4 connections.
  // nullptr when the system cannot bind it (no IPv6 loopback, say).
  static std::unique_ptr<LoopbackServer> listen(const SocketAddress& address);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  SocketAddress address() const;  // as bound, with the chosen port

  struct Ends {
    SocketAddress local;   // getsockname of the accepted socket
    SocketAddress remote;  // getpeername of the accepted socket
  };
  // Accepts the next connection, waiting at most 5 s; absent when none came.
  // The accepted socket stays open as long as the server.
  std::optional<Ends> accept();

 private:
  struct Impl;
  explicit LoopbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class LoopbackClient {
 public:
  // A blocking connect; nullptr when it fails. An IPv6 socket may connect
  // to an IPv4-mapped address.
  static std::unique_ptr<LoopbackClient> connect(const SocketAddress& address);
  ~LoopbackClient();  // closes the socket if still open
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool send(std::string_view bytes);  // all of them, blocking; false on an error
  void shutdown_send();               // the end of our stream goes out; the socket stays open
  void close();                       // an orderly close
  void reset();                       // a close that sends a reset (zero linger time)

 private:
  struct Impl;
  explicit LoopbackClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether this test runs under Wine, whose connection table names no
// owning process (see the peer-owner tests).
bool running_under_wine();

}  // namespace kelv::testing
