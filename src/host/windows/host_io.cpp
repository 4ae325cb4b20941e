#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "host/host_io.h"
#include "platform/dir_watch.h"
#include "platform/handles.h"
#include "platform/os_error.h"

namespace kelv {
namespace {

bool set_nonblocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

}  // namespace

// ---- Budget ----------------------------------------------------------------

// WSAPoll takes any number of sockets (no FD_SETSIZE), but each wait walks
// all of them; a few thousand keep a turn of the loop short.
std::size_t connection_budget() { return kMaxHostConnections; }

// ---- HostWakeups -----------------------------------------------------------

namespace {

// The part of the wake-ups that a console handler (on a thread of its own)
// and the directory watcher reach.
struct Signalling {
  UniqueSocket wake_socket;  // UDP, connected to itself
  UniqueHandle done;
  std::atomic<bool> signalled{false};

  void wake() noexcept { send(wake_socket.get(), "w", 1, 0); }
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
      DuplicateHandle(GetCurrentProcess(), g_console_catcher->done.get(), GetCurrentProcess(),
                      &done, 0, FALSE, DUPLICATE_SAME_ACCESS);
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
  WinsockUse winsock;  // given back last, after the wake-up socket closes
  Signalling shared;
  std::optional<DirectoryWatch> watch;  // only the watcher thread uses it
  UniqueHandle quit;
  std::thread watcher;
  bool catching = false;

  // The watch's handle is not a socket, so WSAPoll cannot wait for it: this
  // thread does, and passes news of the watched entry on as a wake-up.
  void pass_on_changes() noexcept {
    const HANDLE handles[2] = {quit.get(), watch->ready_handle()};
    for (;;) {
      if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
      const DirectoryWatch::Event event = watch->take();
      if (event != DirectoryWatch::Event::timed_out) shared.wake();
      // A watch that saw its directory go says nothing more.
      if (event == DirectoryWatch::Event::gone) return;
    }
  }

  ~Impl() {
    if (catching) {
      SetConsoleCtrlHandler(on_console_event, FALSE);
      std::lock_guard lock(g_console_mutex);
      g_console_catcher = nullptr;
    }
    if (watcher.joinable()) {
      SetEvent(quit.get());
      watcher.join();
    }
    if (shared.done) SetEvent(shared.done.get());
  }
};

HostWakeups::HostWakeups(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HostWakeups::HostWakeups(HostWakeups&&) noexcept = default;
HostWakeups& HostWakeups::operator=(HostWakeups&&) noexcept = default;
HostWakeups::~HostWakeups() = default;

Result<HostWakeups> HostWakeups::open(const std::filesystem::path& watched_dir,
                                      std::string_view watched_name, bool catch_stop_signals) {
  auto impl = std::make_unique<Impl>();
  if (!impl->winsock.ok()) return Error{os_error_text(impl->winsock.error())};
  // Everything the loop waits for must be a socket for WSAPoll, so wake-ups
  // are datagrams a socket sends to itself on loopback. Anyone local could
  // send one too; a wake-up only makes the loop look, it decides nothing.
  impl->shared.wake_socket.reset(WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  const SOCKET wake_socket = impl->shared.wake_socket.get();
  if (wake_socket == INVALID_SOCKET) return Error{os_error_text(WSAGetLastError())};
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof self;
  if (bind(wake_socket, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
      getsockname(wake_socket, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
      connect(wake_socket, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
      !set_nonblocking(wake_socket)) {
    return Error{os_error_text(WSAGetLastError())};
  }

  impl->quit.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  impl->shared.done.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->quit || !impl->shared.done) {
    return Error{os_error_text(GetLastError())};
  }
  // Without a watch (the system refused) the loop looks by itself.
  if (auto watch = DirectoryWatch::open(watched_dir, watched_name)) {
    impl->watch.emplace(std::move(watch).value());
    impl->watcher = std::thread([raw = impl.get()] { raw->pass_on_changes(); });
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
  return {static_cast<SocketHandle>(impl_->shared.wake_socket.get())};
}

bool HostWakeups::drain() noexcept {
  char buffer[64];
  bool news = false;
  while (recv(impl_->shared.wake_socket.get(), buffer, sizeof buffer, 0) > 0) news = true;
  return news;
}

bool HostWakeups::stop_signalled() const noexcept { return impl_->shared.signalled.load(); }

bool HostWakeups::watching() const noexcept { return impl_->watch.has_value(); }

void HostWakeups::wake() noexcept { impl_->shared.wake(); }

void HostWakeups::finished() noexcept { SetEvent(impl_->shared.done.get()); }

}  // namespace kelv
