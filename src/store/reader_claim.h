// Reader claims: a reader marks the rows it is about to write out with its
// claim's number (the spool's `deferred` column; 0 is unclaimed) in one short
// transaction, writes them out holding no lock on the spool, and marks them
// delivered in a second. A claim is named by the file .recv-<number> in the
// perch directory, on which its reader holds an operating-system lock (the
// one HostLock takes) from before the rows are claimed until after they are
// settled or released. The system lets go of that lock however the reader
// ends, so another reader tells a live claim (file locked) from a dead one
// (file missing or free) without trusting process ids or clocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/file_lock.h"
#include "platform/result.h"

namespace kelv {

class ReaderClaim {
 public:
  // Creates and locks the file of a claim with a fresh number. Call it inside
  // the spool's write transaction, as every judgement of claims is made, so
  // that no reader sees the file before it is locked. Errors: the file cannot
  // be created or locked.
  static Result<ReaderClaim> make(const std::filesystem::path& perch_dir);

  ReaderClaim(ReaderClaim&& other) noexcept;
  ReaderClaim& operator=(ReaderClaim&&) = delete;
  ReaderClaim(const ReaderClaim&) = delete;
  ReaderClaim& operator=(const ReaderClaim&) = delete;
  // Removes the file and then lets go of the lock: from then on the claim is
  // dead, and rows still carrying its number go back to the next reader.
  ~ReaderClaim();

  // Positive, never 0.
  std::int64_t number() const { return number_; }

 private:
  ReaderClaim(std::filesystem::path file, std::int64_t number, HostLock lock)
      : file_(std::move(file)), number_(number), lock_(std::move(lock)) {}

  std::filesystem::path file_;  // empty once moved from
  std::int64_t number_ = 0;
  std::optional<HostLock> lock_;
};

// Whether a live reader holds the claim. One whose file is missing is dead;
// one whose file this call can lock is dead, and its file is removed. A file
// that cannot be examined counts as live: taking its rows could hand them out
// twice, while keeping them only delays them until the file goes.
bool claim_is_live(const std::filesystem::path& perch_dir, std::int64_t number);

// The numbers of the claim files in the perch directory (empty when it cannot
// be listed).
std::vector<std::int64_t> claim_files(const std::filesystem::path& perch_dir);

}  // namespace kelv
