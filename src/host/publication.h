// How a perch host makes itself known, and takes it back: the perch record
// (info.json), its row in the registry (its address, for senders) and the
// ready marker, written in that order. The record stays when the host goes;
// the row and the marker do not.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "host/host_events.h"
#include "platform/result.h"
#include "store/perch_record.h"

namespace kelv {

// The record a host writes: a listener with the host's own pid, and no
// parent pid on purpose (readers count a perch live while either recorded
// process lives, and only the host's own life means that messages are taken
// now; its parent, a shell or init for a detached host, would keep a killed
// host's perch online). The working directory is recorded when it can be
// read; the session id is a fresh random UUID when none is given.
InfoJson host_record(const std::string& id, const std::string& started, std::uint32_t pid,
                     const std::optional<std::string>& session_id);

// A random version-4 UUID as text.
std::string random_session_id();

class Publication {
 public:
  Publication(std::string id, std::filesystem::path veskery, std::filesystem::path perch,
              std::uint32_t pid, std::string address);

  // Writes the record (atomically), registers the row (replacing an older
  // one of the id) and creates ready, stopping at the first step that fails.
  // What was written by then is taken back by withdraw().
  Result<void> publish(const InfoJson& record);

  // Takes back the row, while it still names our pid (a newer host of the
  // id may have replaced it), and the marker, unless `perch_is_ours` is
  // false: a new directory of the perch's name holds a new host's marker.
  // Does nothing when nothing is published. The row's failure is told.
  std::optional<UnregisterFailed> withdraw(bool perch_is_ours);

  bool published() const noexcept { return published_; }

 private:
  std::string id_;
  std::filesystem::path veskery_;
  std::filesystem::path perch_;
  std::uint32_t pid_;
  std::string address_;
  bool published_ = false;  // the registry row and ready marker may be ours
};

}  // namespace kelv
