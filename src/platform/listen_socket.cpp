// The parts of Connection, ListenSocket and PollSet that do not depend on
// the platform; the system calls are in posix/ and windows/listen_socket.cpp.
#include "platform/listen_socket.h"

#include <utility>
#include <vector>

#include "platform/poll_entry.h"
#include "platform/socket_handle.h"

namespace kelv {

// ---- Connection ------------------------------------------------------------

Connection::Connection(Connection&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)),
      local_(other.local_),
      remote_(other.remote_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    reset();
    handle_ = std::exchange(other.handle_, kNoHandle);
    local_ = other.local_;
    remote_ = other.remote_;
  }
  return *this;
}

Connection::~Connection() { reset(); }

void Connection::close_orderly() noexcept {
  if (!is_open()) return;
  char sink[4096];
  // Bounded, so a peer that keeps sending cannot hold the loop here; what is
  // left after that is its own doing.
  for (int i = 0; i < 16 && read(sink, sizeof sink).status == ReadStatus::data; ++i) {
  }
  close_socket(std::exchange(handle_, kNoHandle));
}

void Connection::reset() noexcept {
  if (!is_open()) return;
  const SocketHandle socket = std::exchange(handle_, kNoHandle);
  // Should the option fail, the close below is orderly instead: the peer then
  // counts a message as stored that was not, so this is worth the comment
  // but leaves nothing to do.
  set_reset_on_close(socket);
  close_socket(socket);
}

// ---- ListenSocket ----------------------------------------------------------

ListenSocket::ListenSocket(ListenSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), address_(other.address_) {}

ListenSocket& ListenSocket::operator=(ListenSocket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNoHandle);
    address_ = other.address_;
  }
  return *this;
}

ListenSocket::~ListenSocket() { close(); }

void ListenSocket::close() noexcept {
  if (is_open()) close_socket(std::exchange(handle_, kNoHandle));
}

// ---- PollSet ---------------------------------------------------------------

struct PollSet::Impl {
  std::vector<PollEntry> entries;
};

PollSet::PollSet() : impl_(std::make_unique<Impl>()) {}
PollSet::PollSet(PollSet&&) noexcept = default;
PollSet& PollSet::operator=(PollSet&&) noexcept = default;
PollSet::~PollSet() = default;

void PollSet::clear() noexcept { impl_->entries.clear(); }

std::size_t PollSet::add(SocketHandle handle) {
  PollEntry entry{};
  entry.fd = static_cast<decltype(entry.fd)>(handle);
  entry.events = kPollReadable;
  impl_->entries.push_back(entry);
  return impl_->entries.size() - 1;
}

Result<void> PollSet::wait(std::chrono::milliseconds timeout) {
  for (auto& entry : impl_->entries) entry.revents = 0;
  return poll_entries(impl_->entries, timeout);
}

bool PollSet::ready(std::size_t index) const noexcept { return impl_->entries[index].revents != 0; }

}  // namespace kelv
