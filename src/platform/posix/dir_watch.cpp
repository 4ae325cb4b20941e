#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/dir_watch.h"
#include "platform/handles.h"
#include "platform/os_error.h"

namespace kelv {

struct DirectoryWatch::State {
  UniqueFd fd;
  std::string name;
  bool gone = false;
};

namespace {

using Clock = std::chrono::steady_clock;

// What the file's writers do: create it, write and close it (truncating an
// existing one), rename a finished file onto it, or touch it.
constexpr std::uint32_t kFileEvents = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB;
constexpr std::uint32_t kDirectoryEvents = IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

DirectoryWatch::DirectoryWatch(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept = default;
DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&& other) noexcept = default;
DirectoryWatch::~DirectoryWatch() = default;

Result<DirectoryWatch> DirectoryWatch::open(const std::filesystem::path& dir,
                                            std::string_view name) {
  auto state = std::make_unique<State>();
  state->name = std::string(name);
  state->fd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!state->fd) return Error{os_error_text(errno)};
  if (::inotify_add_watch(state->fd.get(), dir.c_str(),
                          kFileEvents | kDirectoryEvents | IN_ONLYDIR) < 0) {
    return Error{os_error_text(errno)};
  }
  return DirectoryWatch(std::move(state));
}

DirectoryWatch::Event DirectoryWatch::wait(std::chrono::milliseconds timeout) {
  State& s = *state_;
  const auto deadline = Clock::now() + timeout;
  // Events are read in whole: the kernel never splits one across reads.
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    if (s.gone) return Event::gone;
    bool changed = false;
    for (;;) {
      const ssize_t n = ::read(s.fd.get(), buffer, sizeof buffer);
      if (n <= 0) break;  // EAGAIN: the queue is empty
      for (ssize_t at = 0; at < n;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        const std::string_view entry(buffer + at + sizeof event,
                                     ::strnlen(buffer + at + sizeof event, event.len));
        if ((event.mask & (kDirectoryEvents | IN_IGNORED)) != 0) s.gone = true;
        // An overflowed queue may have dropped the change we wait for.
        if ((event.mask & IN_Q_OVERFLOW) != 0) changed = true;
        if ((event.mask & kFileEvents) != 0 && entry == s.name) changed = true;
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
    }
    if (changed) return Event::changed;
    if (s.gone) return Event::gone;

    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Event::timed_out;
    pollfd p{s.fd.get(), POLLIN, 0};
    const int ready =
        ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (ready < 0 && errno != EINTR) {
      // The descriptor cannot fail in practice; waiting out the time-out keeps
      // a caller that re-checks on its own from spinning.
      ::usleep(static_cast<useconds_t>(std::min<std::int64_t>(left.count(), 1000) * 1000));
      return Event::timed_out;
    }
  }
}

DirectoryWatch::ReadyHandle DirectoryWatch::ready_handle() const noexcept {
  return state_->fd.get();
}

}  // namespace kelv
