// Watching a directory without polling: inotify on Linux,
// ReadDirectoryChangesW on Windows. A watch records every change from the
// moment it is opened, so a change that happens between two waits is
// reported by the next one. One watch belongs to one thread.
//
// Readers block in wait(); an event loop waits on ready_handle() together
// with its other handles and then calls take().
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/result.h"

namespace kelv {

// How often a watcher looks for itself even when the watch says nothing: a
// writer may skip what the watch would see (a marker write is best effort),
// and on Windows a removed directory lasts until its last handle is closed,
// so the watch never sees it go (a watcher that must notice closes the watch
// when it looks).
inline constexpr std::chrono::milliseconds kWatchRecheck{2000};

// How often to look when the directory cannot be watched at all (out of
// watches, say).
inline constexpr std::chrono::milliseconds kUnwatchedLook{100};

class DirectoryWatch {
 public:
  enum class Event {
    changed,    // the entry was created, written, touched or renamed into place
    timed_out,  // nothing of the kind happened within the time-out
    gone,       // the directory was removed or renamed; later waits say so at once
  };

#ifdef _WIN32
  using ReadyHandle = void*;  // an event object, set while the watch has news
#else
  using ReadyHandle = int;  // a descriptor, readable while the watch has news
#endif

  // Starts watching dir for changes to its entry `name`. An error when the
  // directory cannot be watched (missing, not a directory, out of watches).
  static Result<DirectoryWatch> open(const std::filesystem::path& dir, std::string_view name);

  DirectoryWatch(DirectoryWatch&& other) noexcept;
  DirectoryWatch& operator=(DirectoryWatch&& other) noexcept;
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;
  ~DirectoryWatch();

  // Blocks until the entry changes (or has changed since the last wait), the
  // time-out passes or the directory goes. Changes to other entries are
  // passed over without ending the wait.
  Event wait(std::chrono::milliseconds timeout);

  // What has happened since the last wait or take, without blocking; it
  // also makes ready_handle() quiet again until something new happens.
  Event take() { return wait(std::chrono::milliseconds(0)); }

  // Ready when the watch may have news (a change to another entry also makes
  // it ready; take() then says timed_out).
  ReadyHandle ready_handle() const noexcept;

 private:
  struct State;  // the platform's handles, in <platform>/dir_watch.cpp
  explicit DirectoryWatch(std::unique_ptr<State> state) noexcept;

  std::unique_ptr<State> state_;
};

}  // namespace kelv
