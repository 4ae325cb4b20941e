// One wait over many handles that answers with what each ready handle
// stands for: the caller adds every handle with its tag (the handler, or
// whatever tells it which handler to call) and gets back the tags of those
// that are ready, in the order they were added. Filled afresh before each
// wait.
#pragma once

#include <chrono>
#include <utility>
#include <vector>

#include "host/host_io.h"
#include "platform/result.h"

namespace kelv {

template <class Tag>
class TaggedPollSet {
 public:
  void clear() noexcept {
    poll_.clear();
    tags_.clear();
  }

  void add(SocketHandle handle, Tag tag) {
    poll_.add(handle);
    tags_.push_back(std::move(tag));
  }

  // Waits until a handle is ready or the timeout has passed (a signal may
  // end the wait early, with none ready); the tags of the ready handles.
  Result<std::vector<Tag>> wait(std::chrono::milliseconds timeout) {
    if (auto waited = poll_.wait(timeout); !waited) return waited.error();
    std::vector<Tag> ready;
    for (std::size_t i = 0; i < tags_.size(); ++i) {
      if (poll_.ready(i)) ready.push_back(tags_[i]);
    }
    return ready;
  }

 private:
  PollSet poll_;
  std::vector<Tag> tags_;  // tags_[i] for the i-th handle added
};

}  // namespace kelv
