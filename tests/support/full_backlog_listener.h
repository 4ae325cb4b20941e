// A listener on 127.0.0.1 whose backlog is full and which never accepts: the
// system drops further connection attempts, so they neither succeed nor fail
// until the client gives up. It stands in for an agent that never answers.
#pragma once

#include <memory>
#include <string>

namespace kelv::testing {

class FullBacklogListener {
 public:
  // Listens with the smallest backlog and fills it with connections held
  // open. Throws when no socket can be set up.
  FullBacklogListener();
  ~FullBacklogListener();
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;

  std::string address() const;  // "127.0.0.1:<port>"

  // Whether, once the backlog was full, a further attempt stayed unanswered
  // for the whole of a 300 ms wait. False on a system that refuses or
  // accepts instead; tests that need silence skip then.
  bool silent() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelv::testing
