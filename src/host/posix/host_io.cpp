#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <optional>

#include "host/host_io.h"
#include "platform/dir_watch.h"
#include "platform/handles.h"
#include "platform/os_error.h"

namespace kelv {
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
  UniqueFd pipe_read;
  UniqueFd pipe_write;
  std::optional<DirectoryWatch> watch;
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
  }
};

HostWakeups::HostWakeups(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HostWakeups::HostWakeups(HostWakeups&&) noexcept = default;
HostWakeups& HostWakeups::operator=(HostWakeups&&) noexcept = default;
HostWakeups::~HostWakeups() = default;

Result<HostWakeups> HostWakeups::open(const std::filesystem::path& watched_dir,
                                      std::string_view watched_name, bool catch_stop_signals) {
  auto impl = std::make_unique<Impl>();
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return Error{os_error_text(errno)};
  impl->pipe_read.reset(fds[0]);
  impl->pipe_write.reset(fds[1]);

  // Without a watch (too many instances, say) the loop looks by itself.
  if (auto watch = DirectoryWatch::open(watched_dir, watched_name)) {
    impl->watch.emplace(std::move(watch).value());
  }

  if (catch_stop_signals) {
    g_signalled.store(false);
    g_signal_fd.store(impl->pipe_write.get());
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
  std::vector<SocketHandle> handles{static_cast<SocketHandle>(impl_->pipe_read.get())};
  if (impl_->watch) handles.push_back(static_cast<SocketHandle>(impl_->watch->ready_handle()));
  return handles;
}

bool HostWakeups::drain() noexcept {
  char buffer[64];
  bool news = false;
  while (::read(impl_->pipe_read.get(), buffer, sizeof buffer) > 0) news = true;
  if (impl_->watch && impl_->watch->take() != DirectoryWatch::Event::timed_out) news = true;
  return news;
}

bool HostWakeups::stop_signalled() const noexcept { return impl_->catching && g_signalled.load(); }

bool HostWakeups::watching() const noexcept { return impl_->watch.has_value(); }

void HostWakeups::wake() noexcept {
  // A full pipe already holds a wake-up.
  [[maybe_unused]] const auto n = ::write(impl_->pipe_write.get(), "w", 1);
}

void HostWakeups::finished() noexcept {}

}  // namespace kelv
