// The Windows part of platform/handles.h; include that instead.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

namespace kelv {

struct SocketTraits {
  using Native = SOCKET;
  static Native none() noexcept { return INVALID_SOCKET; }
  static bool valid(Native s) noexcept { return s != INVALID_SOCKET; }
  static void close(Native s) noexcept { ::closesocket(s); }
};

// Calls disagree on how they say "no handle" (null or INVALID_HANDLE_VALUE);
// both count as empty.
struct HandleTraits {
  using Native = HANDLE;
  static Native none() noexcept { return nullptr; }
  static bool valid(Native h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Native h) noexcept { ::CloseHandle(h); }
};

using UniqueSocket = UniqueResource<SocketTraits>;
using UniqueHandle = UniqueResource<HandleTraits>;

// One reference to Winsock, taken when made (WSAStartup) and given back when
// it goes (WSACleanup). The library has no start-up of its own: whatever
// uses sockets holds a reference for as long as it does.
class WinsockUse {
 public:
  WinsockUse() noexcept {
    WSADATA data;
    error_ = ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  WinsockUse(WinsockUse&& other) noexcept : error_(std::exchange(other.error_, kNone)) {}
  WinsockUse& operator=(WinsockUse&& other) noexcept {
    if (this != &other) {
      if (ok()) ::WSACleanup();
      error_ = std::exchange(other.error_, kNone);
    }
    return *this;
  }
  WinsockUse(const WinsockUse&) = delete;
  WinsockUse& operator=(const WinsockUse&) = delete;
  ~WinsockUse() {
    if (ok()) ::WSACleanup();
  }

  bool ok() const noexcept { return error_ == 0; }
  int error() const noexcept { return error_; }

  // Hands the reference to the caller, who gives it back with
  // WSACleanup() once.
  void release() noexcept { error_ = kNone; }

 private:
  static constexpr int kNone = -1;
  int error_;
};

}  // namespace kelv
