// Homes for the benchmarks, built the same way on every run: N perch
// directories under <home>/veskery, each with a record, a ready marker and a
// spool of M messages, written straight on the file system and the SQLite C
// API so that building a home does not depend on the code being measured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kelv::bench {

// "perch-0000", "perch-0001", ...: the name order is the index order.
std::string perch_id(int index);

// A record as a session writes it (pretty-printed, every field present).
// Perch i has the state listener, capsule or live (i mod 3); even perches
// record live_pid, odd ones a pid and a parent pid that no process can have,
// so half the perches are online and half offline, and every one is reported.
std::string perch_record(int index, std::uint32_t live_pid);

// A pid above any system's pid limit but within the range kill() accepts.
inline constexpr std::uint32_t kDeadPid = 2147483646;

// Creates <home>/veskery with `perches` perch directories as described above,
// each holding `messages` spooled messages of which every fourth is marked
// delivered. Throws std::runtime_error when anything cannot be written.
void make_home(const std::filesystem::path& home, int perches, int messages,
               std::uint32_t live_pid);

// The home of `perches` perches with `messages` messages each, made on first
// use inside a scratch directory that lasts as long as the process, and
// named by KELV_HOME from this call on.
std::filesystem::path use_fixture_home(int perches, int messages);

// A unique empty directory below the system's temporary directory, removed
// with everything in it on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kelv::bench
