// Watching a directory without polling: inotify on Linux,
// ReadDirectoryChangesW on Windows. A watch records every change from the
// moment it is opened, so a change that happens between two waits is
// reported by the next one. One watch belongs to one thread.
//
// Besides the directory's entries, a watch follows the directory's own name
// in its parent, so that its removal, a rename away and a replacement by a
// new directory of the same name are all reported as they happen: Wine
// never tells a watch of its own directory's removal or rename, Windows
// tells only of a removal (as a failed read), and Linux tells of a removal
// only once the last process that has the directory open, or as its working
// directory, has let go of it.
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

// How often the perch host looks at its perch by itself even while its watch
// says nothing: a safety net (a look costs two file-status calls). A waiting
// reader wakes only when its watch says something, or this often while
// pending rows are held by others (their holder's end writes nothing).
inline constexpr std::chrono::milliseconds kWatchRecheck{2000};

// How often to look when the directory cannot be watched at all (out of
// watches, say).
inline constexpr std::chrono::milliseconds kUnwatchedLook{100};

class DirectoryWatch {
 public:
  enum class Event {
    changed,    // the entry was created, written, touched or renamed into place,
                // or the watch may have missed that (its queue overflowed)
    timed_out,  // nothing of the kind happened within the time-out
    gone,       // the directory was removed, renamed or replaced; later waits
                // say so at once
  };

#ifdef _WIN32
  using ReadyHandle = void*;  // an event object, set while the watch has news
#else
  using ReadyHandle = int;  // a descriptor, readable while the watch has news
#endif

  // Starts watching dir for changes to its entry `name`, and dir's parent
  // for changes to dir's name. An error when either cannot be watched
  // (missing, not a directory, out of watches); on Linux a parent that
  // cannot be watched is done without, as the directory's own events
  // still tell of its removal, if later.
  //
  // `keystone`, when not empty, names an entry without which the directory
  // is on its way out (a perch's spool). Where a watch keeps its removed
  // directory in being (Windows, until the watch's handle is closed; Wine
  // then says nothing at all), the keystone's removal makes the watch let go
  // of the directory for a while and follow its name only, so that the
  // removal can finish: the wait then ends with gone, or with changed when
  // the directory stayed (the entry went unwatched meanwhile; the end of
  // that while does not make ready_handle() ready, so a keystone is for
  // callers of wait()). Elsewhere the keystone is not needed and is passed
  // over.
  static Result<DirectoryWatch> open(const std::filesystem::path& dir, std::string_view name,
                                     std::string_view keystone = {});

  DirectoryWatch(DirectoryWatch&& other) noexcept;
  DirectoryWatch& operator=(DirectoryWatch&& other) noexcept;
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;
  ~DirectoryWatch();

  // Blocks until the entry changes (or has changed since the last wait), the
  // time-out passes or the directory goes. Changes to other entries, and to
  // other names in the parent, are passed over without ending the wait.
  Event wait(std::chrono::milliseconds timeout);

  // What has happened since the last wait or take, without blocking; it
  // also makes ready_handle() quiet again until something new happens.
  Event take() { return wait(std::chrono::milliseconds(0)); }

  // Ready when the watch may have news (a change to another entry, or to
  // another name in the parent, also makes it ready; take() then says
  // timed_out).
  ReadyHandle ready_handle() const noexcept;

 private:
  struct State;  // the platform's handles, in <platform>/dir_watch.cpp
  explicit DirectoryWatch(std::unique_ptr<State> state) noexcept;

  std::unique_ptr<State> state_;
};

}  // namespace kelv
