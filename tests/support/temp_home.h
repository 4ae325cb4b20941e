// A fresh, empty home directory for one test, removed afterwards. The library
// is pointed at it with as_home(); only a test that runs programs or checks
// how the environment names the home asks for KELV_HOME to point at it too.
//
// Every test program linked with this support runs with KELV_HOME naming a
// guard directory that must never come into being: a test that reaches the
// environment's home without asking fails, instead of writing into the home
// of whoever runs the tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/home.h"

namespace kelv::testing {

class TempHome {
 public:
  enum class Env {
    untouched,  // KELV_HOME keeps the guard
    kelv_home,  // KELV_HOME names home() while the object lives
  };

  // Creates a unique directory below the system's temporary directory; the
  // home is `<dir>/home`, not created: the library makes it.
  explicit TempHome(Env env = Env::untouched);
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }  // the unique directory
  const std::filesystem::path& home() const { return home_; }  // root()/home
  std::filesystem::path veskery() const { return home_ / "veskery"; }
  kelv::Home as_home() const { return kelv::Home(home_); }
  std::filesystem::path perch(std::string_view id) const;

  // Creates veskery/<id> (and parents); returns its path.
  std::filesystem::path make_perch(std::string_view id) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::optional<std::string> saved_kelv_home_;
  bool sets_env_ = false;
};

// A test on a fresh home whose veskery exists.
class HomeTest : public ::testing::Test {
 protected:
  explicit HomeTest(TempHome::Env env = TempHome::Env::untouched) : home_(env) {}

  std::filesystem::path spool_file(std::string_view id) const {
    return home_.perch(id) / "spool.db";
  }

  TempHome home_;
  const std::filesystem::path veskery_ = home_.as_home().make_veskery();
};

// Writes a file (creating parent directories); fails the test on error.
void write_text(const std::filesystem::path& file, std::string_view content);

// Whole file content; empty optional when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& file);

}  // namespace kelv::testing
