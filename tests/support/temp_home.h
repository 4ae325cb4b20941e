// A fresh, empty home directory for one test: KELV_HOME points at it while
// the object lives, and the directory is removed afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelv::testing {

class TempHome {
 public:
  // Creates a unique directory below the system's temporary directory and
  // points KELV_HOME at `<dir>/home` (not created: the library makes it).
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }  // the unique directory
  const std::filesystem::path& home() const { return home_; }  // root()/home
  std::filesystem::path veskery() const { return home_ / "veskery"; }
  std::filesystem::path perch(std::string_view id) const;

  // Creates veskery/<id> (and parents); returns its path.
  std::filesystem::path make_perch(std::string_view id) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::optional<std::string> saved_kelv_home_;
};

// Writes a file (creating parent directories); fails the test on error.
void write_text(const std::filesystem::path& file, std::string_view content);

// Whole file content; empty optional when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& file);

}  // namespace kelv::testing
