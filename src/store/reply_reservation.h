// Reply reservations: while a ring waits for its target's answer, the
// ringing perch's directory holds a file .ring-<pid>-<token> that names the
// ringing process, the target, the row the answer must lie above and the
// second the reservation runs out. A reader that names no sender leaves the
// reserved messages in the spool for the ring. A reservation holds only while
// its process is alive and its second has not passed, so one left behind by
// a ring that died holds nothing back; whoever finds it so removes it.
//
// The file is four lines: pid, row, second, and the target's id, which runs
// to the end of the file (an id may hold any character but / \ :). It is
// written whole under a temporary name first, so a reader never sees a part.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace kelv {

struct Reservation {
  std::uint32_t pid = 0;        // the ringing process
  std::string target;           // messages from this sender...
  std::int64_t after_seq = 0;   // ...in rows above this one are held back
  std::int64_t expires_at = 0;  // Unix seconds; after this second nothing is held
};

// How long a ring's reservation lasts: past `now`, its time-out, and a
// minute for the delivery that comes between the reservation and the wait.
// It bounds what a dead ring whose pid the system has handed to a new
// process can hold back: never longer than the ring itself would have.
std::int64_t reservation_expiry(std::int64_t now, std::chrono::milliseconds timeout);

// A reservation written into a perch directory; it is removed when the
// object goes (best effort: one left behind is stale once its process ends).
class HeldReservation {
 public:
  // Errors: the file cannot be written (then nothing of it stays).
  static Result<HeldReservation> write(const std::filesystem::path& perch_dir,
                                       const Reservation& reservation);

  HeldReservation(HeldReservation&& other) noexcept;
  HeldReservation& operator=(HeldReservation&&) = delete;
  HeldReservation(const HeldReservation&) = delete;
  HeldReservation& operator=(const HeldReservation&) = delete;
  ~HeldReservation();

  const std::filesystem::path& file() const { return file_; }

  // Removes the file now; later calls do nothing.
  void release() noexcept;

 private:
  explicit HeldReservation(std::filesystem::path file) : file_(std::move(file)) {}
  std::filesystem::path file_;  // empty once released
};

// Whether a directory entry's name is that of a reservation file.
bool is_reservation_name(std::string_view name);

// The reservations in the perch directory that hold at `now`. A file that
// does not read as a reservation is passed over and left alone; a stale one
// is passed over and removed. Empty when the directory cannot be listed.
std::vector<Reservation> holding_reservations(const std::filesystem::path& perch_dir,
                                              std::int64_t now);

}  // namespace kelv
