/*
 * Fills the backlog by connecting to its own loopback port until an attempt fails to complete. The
 * constructor does all the work: each completed connection is kept as a filler, and the first
 * attempt that does not complete sets the silent flag and ends the loop. After that the state no
 * longer changes, so the accessors only read it and the destructor closes every descriptor.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "support/full_backlog_listener.h"

namespace kelv::testing {
namespace {

constexpr int kMaxFillers = 16;

enum class Answer { connected, refused, none };

// One non-blocking attempt; `fd` is left open (the caller decides).
Answer attempt(int fd, const sockaddr_in& addr, int wait_ms) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return Answer::connected;
  }
  // EINPROGRESS means the handshake is still under way; another errno counts as refused, whatever
  // its cause.
  if (errno != EINPROGRESS) return Answer::refused;
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return Answer::none;
  // Writable only says that the attempt has ended. SO_ERROR holds the outcome: 0 when established,
  // otherwise an error such as ECONNREFUSED.
  int error = 0;
  socklen_t len = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
  return error == 0 ? Answer::connected : Answer::refused;
}

}  // namespace

struct FullBacklogListener::Impl {
  int listener = -1;
  sockaddr_in addr{};
  std::vector<int> fillers;
  bool silent = false;
};

FullBacklogListener::FullBacklogListener() : impl_(std::make_unique<Impl>()) {
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  impl_->addr.sin_family = AF_INET;
  impl_->addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof impl_->addr;
  // Port 0 in the bind lets the system choose, and getsockname writes the chosen port back into
  // addr, which the fillers connect to and address() prints.
  if (impl_->listener < 0 ||
      ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&impl_->addr), sizeof impl_->addr) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&impl_->addr), &len) != 0 ||
      ::listen(impl_->listener, 0) != 0) {
    if (impl_->listener >= 0) ::close(impl_->listener);
    throw std::runtime_error("cannot set up a loopback listener");
  }
  // Connections that complete wait in the backlog, since nothing accepts;
  // they are held open so that it stays full.
  for (int i = 0; i < kMaxFillers; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    const Answer answer = attempt(fd, impl_->addr, 300);
    if (answer == Answer::connected) {
      impl_->fillers.push_back(fd);
      continue;
    }
    ::close(fd);
    // Stays false when all 16 attempts connect or a filler socket cannot be created, since neither
    // shows an unanswered attempt.
    impl_->silent = answer == Answer::none;
    break;
  }
}

FullBacklogListener::~FullBacklogListener() {
  for (int fd : impl_->fillers) ::close(fd);
  ::close(impl_->listener);
}

std::string FullBacklogListener::address() const {
  return "127.0.0.1:" + std::to_string(ntohs(impl_->addr.sin_port));
}

bool FullBacklogListener::silent() const { return impl_->silent; }

}  // namespace kelv::testing
