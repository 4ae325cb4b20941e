#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "host/host_io.h"
#include "platform/native_address.h"
#include "platform/windows/win_text.h"

namespace kelv {
namespace {

std::string system_message(int code) {
  return windows_error_text(static_cast<unsigned long>(code));
}

// Each object that holds sockets holds a Winsock reference of its own: the
// library has no start-up of its own, and a connection may outlive the
// listening socket that accepted it.
bool take_winsock() noexcept {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void close_socket(SOCKET s) noexcept {
  // A close error cannot be acted on: the socket is released either way.
  closesocket(s);
  WSACleanup();
}

bool set_nonblocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

Connection::ReadResult receive(SOCKET s, char* buffer, std::size_t size, int flags) {
  const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
  for (;;) {
    const int n = recv(s, buffer, chunk, flags);
    if (n > 0) return {Connection::ReadStatus::data, static_cast<std::size_t>(n)};
    if (n == 0) return {Connection::ReadStatus::end, 0};
    const int error = WSAGetLastError();
    if (error == WSAEINTR) continue;
    if (error == WSAEWOULDBLOCK) return {Connection::ReadStatus::would_block, 0};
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
  return receive(static_cast<SOCKET>(handle_), buffer, size, 0);
}

Connection::ReadResult Connection::peek(char* buffer, std::size_t size) {
  return receive(static_cast<SOCKET>(handle_), buffer, size, MSG_PEEK);
}

bool Connection::peer_reset() const {
  // Windows drops the unread data on a reset, and the peek fails; Wine keeps
  // it readable as Linux does, and reports the reset as an error in the
  // poll. A hang-up alone is no sign: Windows reports an orderly end of the
  // peer's side that way too.
  WSAPOLLFD entry{};
  entry.fd = static_cast<SOCKET>(handle_);
  entry.events = POLLRDNORM;
  if (WSAPoll(&entry, 1, 0) > 0 && (entry.revents & (POLLERR | POLLNVAL)) != 0) return true;
  char byte;
  return receive(static_cast<SOCKET>(handle_), &byte, 1, MSG_PEEK).status == ReadStatus::failed;
}

void Connection::close_orderly() noexcept {
  if (!is_open()) return;
  char sink[4096];
  // Bounded, so a peer that keeps sending cannot hold the loop here; what is
  // left after that is its own doing.
  for (int i = 0; i < 16 && read(sink, sizeof sink).status == ReadStatus::data; ++i) {
  }
  close_socket(static_cast<SOCKET>(std::exchange(handle_, kNoHandle)));
}

void Connection::reset() noexcept {
  if (!is_open()) return;
  const auto s = static_cast<SOCKET>(std::exchange(handle_, kNoHandle));
  const linger abort{1, 0};
  // Should the option fail, the close below is orderly instead; nothing
  // better is left to do.
  setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
  close_socket(s);
}

// ---- ListenSocket ----------------------------------------------------------

Result<ListenSocket> ListenSocket::open(const SocketAddress& address) {
  if (!take_winsock()) return Error{system_message(WSAGetLastError())};
  NativeAddress native = to_native(address);
  sockaddr_storage& storage = native.storage;
  int length = native.length;
  const SOCKET s = WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    WSACleanup();
    return Error{system_message(error)};
  }
  ListenSocket socket(static_cast<SocketHandle>(s), address);
  if (bind(s, reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      listen(s, SOMAXCONN) != 0 || !set_nonblocking(s)) {
    return Error{system_message(WSAGetLastError())};
  }
  length = sizeof storage;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return Error{system_message(WSAGetLastError())};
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
  if (is_open()) close_socket(static_cast<SOCKET>(std::exchange(handle_, kNoHandle)));
}

Result<std::optional<Connection>> ListenSocket::accept() {
  for (;;) {
    sockaddr_storage storage{};
    int length = sizeof storage;
    const SOCKET s =
        ::accept(static_cast<SOCKET>(handle_), reinterpret_cast<sockaddr*>(&storage), &length);
    if (s != INVALID_SOCKET) {
      // The connection holds a reference of its own (see take_winsock), and
      // stays non-blocking whatever it inherited.
      if (!take_winsock()) {
        closesocket(s);
        return Error{"Winsock could not be referenced"};
      }
      sockaddr_storage own{};
      int own_length = sizeof own;
      SocketAddress local = address_;
      if (getsockname(s, reinterpret_cast<sockaddr*>(&own), &own_length) == 0) {
        local = from_native(own);
      }
      Connection connection(static_cast<SocketHandle>(s), local, from_native(storage));
      if (!set_nonblocking(s)) return Error{system_message(WSAGetLastError())};
      return std::optional<Connection>(std::move(connection));
    }
    const int error = WSAGetLastError();
    // A connection that was reset while it waited is simply gone.
    if (error == WSAEINTR || error == WSAECONNRESET) continue;
    if (error == WSAEWOULDBLOCK) return std::optional<Connection>();
    return Error{system_message(error)};
  }
}

// ---- Budget ----------------------------------------------------------------

// WSAPoll takes any number of sockets (no FD_SETSIZE), but each wait walks
// all of them; a few thousand keep a turn of the loop short.
std::size_t connection_budget() { return kMaxHostConnections; }

// ---- PollSet ---------------------------------------------------------------

struct PollSet::Impl {
  std::vector<WSAPOLLFD> fds;
};

PollSet::PollSet() : impl_(std::make_unique<Impl>()) {}
PollSet::PollSet(PollSet&&) noexcept = default;
PollSet& PollSet::operator=(PollSet&&) noexcept = default;
PollSet::~PollSet() = default;

void PollSet::clear() noexcept { impl_->fds.clear(); }

std::size_t PollSet::add(SocketHandle handle) {
  impl_->fds.push_back(WSAPOLLFD{static_cast<SOCKET>(handle), POLLRDNORM, 0});
  return impl_->fds.size() - 1;
}

Result<void> PollSet::wait(std::chrono::milliseconds timeout) {
  for (auto& p : impl_->fds) p.revents = 0;
  const auto ms = static_cast<INT>(std::clamp<std::int64_t>(timeout.count(), 0, INT_MAX));
  if (WSAPoll(impl_->fds.data(), static_cast<ULONG>(impl_->fds.size()), ms) == SOCKET_ERROR) {
    const int error = WSAGetLastError();
    if (error != WSAEINTR) return Error{system_message(error)};
  }
  return {};
}

bool PollSet::ready(std::size_t index) const noexcept { return impl_->fds[index].revents != 0; }

// ---- HostWakeups -----------------------------------------------------------

namespace {

// The part of the wake-ups that a console handler (on a thread of its own)
// and the directory watcher reach.
struct Signalling {
  SOCKET wake_socket = INVALID_SOCKET;  // UDP, connected to itself
  HANDLE done = nullptr;
  std::atomic<bool> signalled{false};

  void wake() noexcept { send(wake_socket, "w", 1, 0); }
};

std::mutex g_console_mutex;
Signalling* g_console_catcher = nullptr;

BOOL WINAPI on_console_event(DWORD type) {
  HANDLE done = nullptr;
  {
    std::lock_guard lock(g_console_mutex);
    if (g_console_catcher == nullptr) return FALSE;
    g_console_catcher->signalled.store(true);
    g_console_catcher->wake();
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
      DuplicateHandle(GetCurrentProcess(), g_console_catcher->done, GetCurrentProcess(), &done, 0,
                      FALSE, DUPLICATE_SAME_ACCESS);
    }
  }
  if (done != nullptr) {
    // Windows ends the process as soon as this returns (and after 5 s in any
    // case), so the host's tidy-up is waited for here.
    WaitForSingleObject(done, 4500);
    CloseHandle(done);
  }
  return TRUE;
}

}  // namespace

struct HostWakeups::Impl {
  bool winsock = false;
  Signalling shared;
  HANDLE change = INVALID_HANDLE_VALUE;
  HANDLE quit = nullptr;
  std::thread watcher;
  bool catching = false;

  void watch() noexcept {
    const HANDLE handles[2] = {quit, change};
    for (;;) {
      if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
      shared.wake();
      if (!FindNextChangeNotification(change)) return;
    }
  }

  ~Impl() {
    if (catching) {
      SetConsoleCtrlHandler(on_console_event, FALSE);
      std::lock_guard lock(g_console_mutex);
      g_console_catcher = nullptr;
    }
    if (watcher.joinable()) {
      SetEvent(quit);
      watcher.join();
    }
    if (change != INVALID_HANDLE_VALUE) FindCloseChangeNotification(change);
    if (quit != nullptr) CloseHandle(quit);
    if (shared.done != nullptr) {
      SetEvent(shared.done);
      CloseHandle(shared.done);
    }
    if (shared.wake_socket != INVALID_SOCKET) closesocket(shared.wake_socket);
    if (winsock) WSACleanup();
  }
};

HostWakeups::HostWakeups(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HostWakeups::HostWakeups(HostWakeups&&) noexcept = default;
HostWakeups& HostWakeups::operator=(HostWakeups&&) noexcept = default;
HostWakeups::~HostWakeups() = default;

Result<HostWakeups> HostWakeups::open(const std::filesystem::path& watched_dir,
                                      bool catch_stop_signals) {
  auto impl = std::make_unique<Impl>();
  impl->winsock = take_winsock();
  if (!impl->winsock) return Error{system_message(WSAGetLastError())};
  // Everything the loop waits for must be a socket for WSAPoll, so wake-ups
  // are datagrams a socket sends to itself on loopback. Anyone local could
  // send one too; a wake-up only makes the loop look, it decides nothing.
  SOCKET& wake_socket = impl->shared.wake_socket;
  wake_socket = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                           WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (wake_socket == INVALID_SOCKET) return Error{system_message(WSAGetLastError())};
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof self;
  if (bind(wake_socket, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
      getsockname(wake_socket, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
      connect(wake_socket, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
      !set_nonblocking(wake_socket)) {
    return Error{system_message(WSAGetLastError())};
  }

  impl->quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  impl->shared.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (impl->quit == nullptr || impl->shared.done == nullptr) {
    return Error{system_message(static_cast<int>(GetLastError()))};
  }
  // A thread waits for the directory's change notifications, which are not
  // sockets, and passes each on as a wake-up. Without one (the system
  // refused) the loop looks by itself.
  impl->change = FindFirstChangeNotificationW(
      watched_dir.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME);
  if (impl->change != INVALID_HANDLE_VALUE) {
    impl->watcher = std::thread([raw = impl.get()] { raw->watch(); });
  }

  if (catch_stop_signals) {
    {
      std::lock_guard lock(g_console_mutex);
      g_console_catcher = &impl->shared;
    }
    SetConsoleCtrlHandler(on_console_event, TRUE);
    impl->catching = true;
  }
  return HostWakeups(std::move(impl));
}

std::vector<SocketHandle> HostWakeups::handles() const {
  return {static_cast<SocketHandle>(impl_->shared.wake_socket)};
}

void HostWakeups::drain() noexcept {
  char buffer[64];
  while (recv(impl_->shared.wake_socket, buffer, sizeof buffer, 0) > 0) {
  }
}

bool HostWakeups::stop_signalled() const noexcept { return impl_->shared.signalled.load(); }

bool HostWakeups::watching() const noexcept { return impl_->change != INVALID_HANDLE_VALUE; }

void HostWakeups::wake() noexcept { impl_->shared.wake(); }

void HostWakeups::finished() noexcept { SetEvent(impl_->shared.done); }

}  // namespace kelv
