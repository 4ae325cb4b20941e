#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "host/host_io.h"
#include "platform/native_address.h"

namespace kelv {
namespace {

std::string system_message(int code) { return std::system_category().message(code); }

void close_fd(int fd) noexcept {
  // A close error cannot be acted on: the descriptor is released either way.
  if (fd >= 0) ::close(fd);
}

Connection::ReadResult receive(int fd, char* buffer, std::size_t size, int flags) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, flags | MSG_DONTWAIT);
    if (n > 0) return {Connection::ReadStatus::data, static_cast<std::size_t>(n)};
    if (n == 0) return {Connection::ReadStatus::end, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Connection::ReadStatus::would_block, 0};
    return {Connection::ReadStatus::failed, 0};
  }
}

}  // namespace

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

Connection::ReadResult Connection::read(char* buffer, std::size_t size) {
  return receive(static_cast<int>(handle_), buffer, size, 0);
}

Connection::ReadResult Connection::peek(char* buffer, std::size_t size) {
  return receive(static_cast<int>(handle_), buffer, size, MSG_PEEK);
}

bool Connection::peer_reset() const {
  // Linux keeps the data that arrived before a reset readable, so a peek
  // alone would miss it; the reset shows as an error or a hang-up (both
  // directions closed, which an orderly end of the peer's side is not).
  pollfd entry{static_cast<int>(handle_), POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready > 0 && (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
  char byte;
  return receive(static_cast<int>(handle_), &byte, 1, MSG_PEEK).status == ReadStatus::failed;
}

void Connection::close_orderly() noexcept {
  if (!is_open()) return;
  char sink[4096];
  // Bounded, so a peer that keeps sending cannot hold the loop here; what is
  // left after that is its own doing.
  for (int i = 0; i < 16 && read(sink, sizeof sink).status == ReadStatus::data; ++i) {
  }
  close_fd(static_cast<int>(std::exchange(handle_, kNoHandle)));
}

void Connection::reset() noexcept {
  if (!is_open()) return;
  const int fd = static_cast<int>(std::exchange(handle_, kNoHandle));
  const linger abort{1, 0};
  // Should the option fail, the close below is orderly instead: the peer then
  // counts a message as stored that was not, so this is worth the comment
  // but leaves nothing to do.
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close_fd(fd);
}

// ---- ListenSocket ----------------------------------------------------------

Result<ListenSocket> ListenSocket::open(const SocketAddress& address) {
  NativeAddress native = to_native(address);
  sockaddr_storage& storage = native.storage;
  auto length = static_cast<socklen_t>(native.length);
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{system_message(errno)};
  ListenSocket socket(static_cast<SocketHandle>(fd), address);
  // A host that restarts at once may find its old port still in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    return Error{system_message(errno)};
  }
  length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return Error{system_message(errno)};
  }
  socket.address_ = from_native(storage);
  return socket;
}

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
  if (is_open()) close_fd(static_cast<int>(std::exchange(handle_, kNoHandle)));
}

Result<std::optional<Connection>> ListenSocket::accept() {
  for (;;) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    const int fd = ::accept4(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&storage),
                             &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // The connection's own end, which the owner check needs: the listener
      // may be bound to an address that is not the one the peer reached.
      sockaddr_storage own{};
      socklen_t own_length = sizeof own;
      SocketAddress local = address_;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_length) == 0) {
        local = from_native(own);
      }
      return std::optional<Connection>(
          Connection(static_cast<SocketHandle>(fd), local, from_native(storage)));
    }
    // A connection that was reset while it waited is simply gone.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Connection>();
    return Error{system_message(errno)};
  }
}

// ---- Budget ----------------------------------------------------------------

std::size_t connection_budget() {
  // What the host needs besides its connections: standard streams, the
  // listener, the lock, the wake-up pipe and watch, the spool and registry
  // databases with their journals, and a margin for what SQLite opens.
  constexpr rlim_t kReserve = 64;
  constexpr rlim_t kWanted = rlim_t{kMaxHostConnections} + kReserve;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kWanted &&
      limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kWanted : std::min(limit.rlim_max, kWanted);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const rlim_t usable = limit.rlim_cur == RLIM_INFINITY ? kWanted : limit.rlim_cur;
  const rlim_t budget = usable > 2 * kReserve ? usable - kReserve : usable / 2;
  return static_cast<std::size_t>(std::min<rlim_t>(budget, kMaxHostConnections));
}

// ---- PollSet ---------------------------------------------------------------

struct PollSet::Impl {
  std::vector<pollfd> fds;
};

PollSet::PollSet() : impl_(std::make_unique<Impl>()) {}
PollSet::PollSet(PollSet&&) noexcept = default;
PollSet& PollSet::operator=(PollSet&&) noexcept = default;
PollSet::~PollSet() = default;

void PollSet::clear() noexcept { impl_->fds.clear(); }

std::size_t PollSet::add(SocketHandle handle) {
  impl_->fds.push_back(pollfd{static_cast<int>(handle), POLLIN, 0});
  return impl_->fds.size() - 1;
}

Result<void> PollSet::wait(std::chrono::milliseconds timeout) {
  for (auto& p : impl_->fds) p.revents = 0;
  const int n = ::poll(impl_->fds.data(), static_cast<nfds_t>(impl_->fds.size()),
                       static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, INT_MAX)));
  if (n < 0 && errno != EINTR) return Error{system_message(errno)};
  return {};
}

bool PollSet::ready(std::size_t index) const noexcept { return impl_->fds[index].revents != 0; }

// ---- HostWakeups -----------------------------------------------------------

namespace {

// The write end of the wake-up pipe of the object that catches signals, for
// the handler; -1 when none does.
std::atomic<int> g_signal_fd{-1};
std::atomic<bool> g_signalled{false};

constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  g_signalled.store(true);
  const int fd = g_signal_fd.load();
  // A full pipe already holds a wake-up; nothing more is needed.
  if (fd >= 0) {
    [[maybe_unused]] const auto n = ::write(fd, "s", 1);
  }
  errno = saved;
}

}  // namespace

struct HostWakeups::Impl {
  int pipe_read = -1;
  int pipe_write = -1;
  int inotify = -1;
  bool catching = false;
  std::array<struct sigaction, kStopSignals.size()> previous{};
  struct sigaction previous_pipe {};
  struct sigaction previous_file_size {};

  ~Impl() {
    if (catching) {
      for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
        ::sigaction(kStopSignals[i], &previous[i], nullptr);
      }
      ::sigaction(SIGPIPE, &previous_pipe, nullptr);
      ::sigaction(SIGXFSZ, &previous_file_size, nullptr);
      g_signal_fd.store(-1);
    }
    close_fd(inotify);
    close_fd(pipe_read);
    close_fd(pipe_write);
  }
};

HostWakeups::HostWakeups(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HostWakeups::HostWakeups(HostWakeups&&) noexcept = default;
HostWakeups& HostWakeups::operator=(HostWakeups&&) noexcept = default;
HostWakeups::~HostWakeups() = default;

Result<HostWakeups> HostWakeups::open(const std::filesystem::path& watched_dir,
                                      bool catch_stop_signals) {
  auto impl = std::make_unique<Impl>();
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return Error{system_message(errno)};
  impl->pipe_read = fds[0];
  impl->pipe_write = fds[1];

  impl->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify >= 0 && ::inotify_add_watch(impl->inotify, watched_dir.c_str(),
                                                IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF |
                                                    IN_MOVE_SELF | IN_ONLYDIR) < 0) {
    // Without a watch (too many instances, say) the loop looks by itself.
    close_fd(std::exchange(impl->inotify, -1));
  }

  if (catch_stop_signals) {
    g_signalled.store(false);
    g_signal_fd.store(impl->pipe_write);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
      ::sigaction(kStopSignals[i], nullptr, &impl->previous[i]);
      // A signal ignored from the start (nohup ignores SIGHUP, a shell
      // without job control SIGINT for background jobs) stays ignored: the
      // one who started the host meant it not to stop on it.
      if (kStopSignals[i] != SIGTERM && impl->previous[i].sa_handler == SIG_IGN) continue;
      ::sigaction(kStopSignals[i], &action, nullptr);
    }
    // The host writes its announcement to a pipe that may have been closed;
    // that must fail as an error, not end the process untidily.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &impl->previous_pipe);
    // A spool that would grow past the file size limit fails its store (the
    // frames go back to their senders) instead of ending the host.
    ::sigaction(SIGXFSZ, &ignore, &impl->previous_file_size);
    impl->catching = true;
  }
  return HostWakeups(std::move(impl));
}

std::vector<SocketHandle> HostWakeups::handles() const {
  std::vector<SocketHandle> handles{static_cast<SocketHandle>(impl_->pipe_read)};
  if (impl_->inotify >= 0) handles.push_back(static_cast<SocketHandle>(impl_->inotify));
  return handles;
}

void HostWakeups::drain() noexcept {
  alignas(inotify_event) char buffer[4096];
  for (const int fd : {impl_->pipe_read, impl_->inotify}) {
    if (fd < 0) continue;
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  }
}

bool HostWakeups::stop_signalled() const noexcept { return impl_->catching && g_signalled.load(); }

bool HostWakeups::watching() const noexcept { return impl_->inotify >= 0; }

void HostWakeups::wake() noexcept {
  // A full pipe already holds a wake-up.
  [[maybe_unused]] const auto n = ::write(impl_->pipe_write, "w", 1);
}

void HostWakeups::finished() noexcept {}

}  // namespace kelv
