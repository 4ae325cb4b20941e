/*
 * Fills a Winsock listener's backlog from inside the same process and records how the first
 * attempt that did not complete ended. Winsock has to be up before the first socket call, so the
 * constructor checks that first. Completed connections move into the fillers and stay there,
 * unaccepted, for the life of the object.
 */
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/handles.h"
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
  // WSAEWOULDBLOCK is how Winsock reports a non-blocking connect still in progress.
  if (WSAGetLastError() != WSAEWOULDBLOCK) return Answer::refused;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  // Winsock reports a failed connect in the exception set, not the write set, so watching only for
  // writability would make a refusal look like silence.
  FD_SET(s, &failed);
  // Splits milliseconds into seconds and microseconds: 300 gives {0, 300000}, and 1500 would give
  // {1, 500000}.
  timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
  if (::select(0, nullptr, &writable, &failed, &tv) <= 0) return Answer::none;
  return FD_ISSET(s, &writable) ? Answer::connected : Answer::refused;
}

}  // namespace

struct FullBacklogListener::Impl {
  // Declared first, so it is destroyed after the sockets below.
  WinsockUse winsock;
  UniqueSocket listener;
  sockaddr_in addr{};
  std::vector<UniqueSocket> fillers;
  bool silent = false;
};

FullBacklogListener::FullBacklogListener() : impl_(std::make_unique<Impl>()) {
  if (!impl_->winsock.ok()) throw std::runtime_error("WSAStartup failed");
  impl_->listener.reset(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  const SOCKET listener = impl_->listener.get();
  impl_->addr.sin_family = AF_INET;
  impl_->addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof impl_->addr;
  if (listener == INVALID_SOCKET ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&impl_->addr), sizeof impl_->addr) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&impl_->addr), &len) != 0 ||
      ::listen(listener, 0) != 0) {
    throw std::runtime_error("cannot set up a loopback listener");
  }
  // Connections that complete wait in the backlog, since nothing accepts;
  // they are held open so that it stays full.
  for (int i = 0; i < kMaxFillers; ++i) {
    UniqueSocket s(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!s) break;
    const Answer answer = attempt(s.get(), impl_->addr, 300);
    if (answer == Answer::connected) {
      impl_->fillers.push_back(std::move(s));
      continue;
    }
    impl_->silent = answer == Answer::none;
    break;
  }
}

// Defaulted here because unique_ptr needs the complete Impl to delete it.
FullBacklogListener::~FullBacklogListener() = default;

std::string FullBacklogListener::address() const {
  return "127.0.0.1:" + std::to_string(ntohs(impl_->addr.sin_port));
}

bool FullBacklogListener::silent() const { return impl_->silent; }

}  // namespace kelv::testing
