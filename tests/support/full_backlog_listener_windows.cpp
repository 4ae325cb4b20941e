#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>
#include <vector>

#include "support/full_backlog_listener.h"

namespace kelv::testing {
namespace {

constexpr int kMaxFillers = 16;

enum class Answer { connected, refused, none };

// One non-blocking attempt; `s` is left open (the caller decides).
Answer attempt(SOCKET s, const sockaddr_in& addr, int wait_ms) {
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return Answer::connected;
  }
  if (WSAGetLastError() != WSAEWOULDBLOCK) return Answer::refused;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
  if (::select(0, nullptr, &writable, &failed, &tv) <= 0) return Answer::none;
  return FD_ISSET(s, &writable) ? Answer::connected : Answer::refused;
}

}  // namespace

struct FullBacklogListener::Impl {
  bool started = false;
  SOCKET listener = INVALID_SOCKET;
  sockaddr_in addr{};
  std::vector<SOCKET> fillers;
  bool silent = false;

  ~Impl() {
    for (SOCKET s : fillers) closesocket(s);
    if (listener != INVALID_SOCKET) closesocket(listener);
    if (started) WSACleanup();
  }
};

FullBacklogListener::FullBacklogListener() : impl_(std::make_unique<Impl>()) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
  impl_->started = true;
  impl_->listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  impl_->addr.sin_family = AF_INET;
  impl_->addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof impl_->addr;
  if (impl_->listener == INVALID_SOCKET ||
      ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&impl_->addr), sizeof impl_->addr) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&impl_->addr), &len) != 0 ||
      ::listen(impl_->listener, 0) != 0) {
    throw std::runtime_error("cannot set up a loopback listener");
  }
  // Connections that complete wait in the backlog, since nothing accepts;
  // they are held open so that it stays full.
  for (int i = 0; i < kMaxFillers; ++i) {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) break;
    const Answer answer = attempt(s, impl_->addr, 300);
    if (answer == Answer::connected) {
      impl_->fillers.push_back(s);
      continue;
    }
    closesocket(s);
    impl_->silent = answer == Answer::none;
    break;
  }
}

FullBacklogListener::~FullBacklogListener() = default;

std::string FullBacklogListener::address() const {
  return "127.0.0.1:" + std::to_string(ntohs(impl_->addr.sin_port));
}

bool FullBacklogListener::silent() const { return impl_->silent; }

}  // namespace kelv::testing
