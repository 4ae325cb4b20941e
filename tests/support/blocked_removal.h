// Makes the removal of one file fail for a while, without making the file
// unreadable: on POSIX its directory loses write permission (and a process
// running as root gives up, on the calling thread only, the capability that
// overrides permissions); on Windows the file is held open without delete
// sharing. Everything is put back when the object goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kelv::testing {

class BlockedRemoval {
 public:
  explicit BlockedRemoval(const std::filesystem::path& file);
  BlockedRemoval(const BlockedRemoval&) = delete;
  BlockedRemoval& operator=(const BlockedRemoval&) = delete;
  ~BlockedRemoval();

  // Empty when the removal is blocked; otherwise why this system cannot
  // block it (a test then skips).
  const std::string& why_not() const { return why_not_; }

 private:
  std::string why_not_;
  std::filesystem::path dir_;          // POSIX: the directory made read-only
  unsigned saved_mode_ = 0;            // POSIX: its permissions before
  bool dropped_capability_ = false;    // POSIX: CAP_DAC_OVERRIDE given up
  std::uint32_t saved_effective_ = 0;  // POSIX: the thread's effective capabilities
  void* handle_ = nullptr;             // Windows: the file held open
};

}  // namespace kelv::testing
