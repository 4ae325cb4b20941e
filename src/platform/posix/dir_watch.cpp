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
  int entries = -1;  // the directory's watch
  int parent = -1;   // its parent's, or -1 without one
  std::string name;
  std::string dir_name;  // the directory's name in its parent
  bool gone = false;
};

namespace {

using Clock = std::chrono::steady_clock;

// What the file's writers do: create it, write and close it (truncating an
// existing one), rename a finished file onto it, or touch it.
constexpr std::uint32_t kFileEvents = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB;
// The directory itself removed or renamed. IN_DELETE_SELF comes only once
// the last process that has the directory open (or as its working
// directory) has let go of it; the parent's event below comes at once.
constexpr std::uint32_t kDirectoryEvents = IN_DELETE_SELF | IN_MOVE_SELF;
// The directory's name in its parent: removed, renamed away, or taken by
// another directory renamed onto it. The parent itself removed or renamed
// takes the directory's path with it.
constexpr std::uint32_t kNameEvents = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t kParentEvents = kNameEvents | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

DirectoryWatch::DirectoryWatch(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept = default;
DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&& other) noexcept = default;
DirectoryWatch::~DirectoryWatch() = default;

Result<DirectoryWatch> DirectoryWatch::open(const std::filesystem::path& dir, std::string_view name,
                                            std::string_view) {
  auto state = std::make_unique<State>();
  state->name = std::string(name);
  state->fd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!state->fd) return Error{os_error_text(errno)};
  state->entries = ::inotify_add_watch(state->fd.get(), dir.c_str(),
                                       kFileEvents | kDirectoryEvents | IN_ONLYDIR);
  if (state->entries < 0) return Error{os_error_text(errno)};
  // "a/b/" names b as "a/b" does; "." and ".." have no name of their own
  // to follow.
  const std::filesystem::path named = dir.has_filename() ? dir : dir.parent_path();
  const std::filesystem::path dir_name = named.filename();
  if (!dir_name.empty() && dir_name != "." && dir_name != "..") {
    const std::filesystem::path parent = named.has_parent_path() ? named.parent_path() : ".";
    state->dir_name = dir_name.native();
    state->parent =
        ::inotify_add_watch(state->fd.get(), parent.c_str(), kParentEvents | IN_ONLYDIR);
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
        if (event.wd == s.entries) {
          if ((event.mask & (kDirectoryEvents | IN_IGNORED)) != 0) s.gone = true;
          if ((event.mask & kFileEvents) != 0 && entry == s.name) changed = true;
        } else if (s.parent >= 0 && event.wd == s.parent) {
          if ((event.mask & kNameEvents) != 0 && entry == s.dir_name) s.gone = true;
          if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) s.gone = true;
        }
        // An overflowed queue may have dropped the change we wait for, or
        // the directory's removal: the caller looks.
        if ((event.mask & IN_Q_OVERFLOW) != 0) changed = true;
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
