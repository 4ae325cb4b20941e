// Waiting for one file in one directory to be written, without polling:
// inotify on Linux, ReadDirectoryChangesW on Windows. A watch records every
// change from the moment it is opened, so a change that happens between two
// waits is reported by the next one. One watch belongs to one thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/result.h"

namespace kelv {

class DirectoryWatch {
 public:
  enum class Event {
    changed,    // the file was created, written, touched or renamed into place
    timed_out,  // nothing of the kind happened within the time-out
    gone,       // the directory was removed or renamed; later waits say so at once
  };
  // On Windows the watch holds the directory open, and a removed directory
  // lasts until its last handle is closed: under Wine the watch never sees it
  // go. A caller that must notice a removal closes the watch now and then.

  // Starts watching dir for changes to its entry `name`. An error when the
  // directory cannot be watched (missing, not a directory, out of watches).
  static Result<DirectoryWatch> open(const std::filesystem::path& dir, std::string_view name);

  DirectoryWatch(DirectoryWatch&& other) noexcept;
  DirectoryWatch& operator=(DirectoryWatch&& other) noexcept;
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;
  ~DirectoryWatch();

  // Blocks until the file changes (or has changed since the last wait), the
  // time-out passes or the directory goes. Changes to other entries are
  // passed over without ending the wait.
  Event wait(std::chrono::milliseconds timeout);

 private:
  struct State;  // the platform's handles, in dir_watch_<platform>.cpp
  explicit DirectoryWatch(std::unique_ptr<State> state) noexcept;

  std::unique_ptr<State> state_;
};

}  // namespace kelv
