/*
 * Gives tests their own directory trees and controls what KELV_HOME names meanwhile. A global test
 * environment points the variable at a guard path before the tests and checks afterwards that
 * nothing exists there. A TempHome made with Env::kelv_home replaces that value while it lives and
 * then puts it back.
 */
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace kelv::testing {
namespace fs = std::filesystem;

namespace {

// Points KELV_HOME at a directory that no test may create, for the whole run,
// and fails the run when it has come into being.
class EnvHomeGuard : public ::testing::Environment {
 public:
  void SetUp() override {
    guard_ = fs::temp_directory_path() /
             ("kelv-test-env-home-guard-" + std::to_string(current_process_id()));
    set_env("KELV_HOME", utf8_from_path(guard_));
  }
  void TearDown() override {
    std::error_code ec;
    if (fs::exists(guard_, ec)) {
      ADD_FAILURE() << "a test reached the environment's home (" << utf8_from_path(guard_)
                    << ") without a TempHome that names it";
    }
    // Clears the path so that a later run with the same process id does not fail because of this
    // one.
    fs::remove_all(guard_, ec);
  }

 private:
  fs::path guard_;
};

// Static initialization registers the guard in time for RUN_ALL_TESTS. GoogleTest takes ownership
// of the object and deletes it.
[[maybe_unused]] const auto* const env_home_guard =
    ::testing::AddGlobalTestEnvironment(new EnvHomeGuard);

}  // namespace

TempHome::TempHome(Env env) {
  static std::atomic<unsigned> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // The process id separates programs running at once, and the counter separates homes of one
  // program even when their stamps are equal.
  const std::string name = "kelv-test-" + std::to_string(current_process_id()) + "-" +
                           std::to_string(stamp) + "-" + std::to_string(counter++);
  root_ = fs::temp_directory_path() / name;
  fs::create_directories(root_);
  home_ = root_ / "home";
  if (env == Env::kelv_home) {
    // Saved before the variable changes. If it was not set, saved_kelv_home_ stays empty and the
    // destructor unsets the variable.
    if (auto saved = env_utf8("KELV_HOME"); saved && saved->has_value()) saved_kelv_home_ = **saved;
    set_env("KELV_HOME", utf8_from_path(home_));
    sets_env_ = true;
  }
}

TempHome::~TempHome() {
  // Homes that set the variable must end in reverse order of their making, or an outdated value is
  // put back last.
  if (sets_env_) {
    if (saved_kelv_home_) {
      set_env("KELV_HOME", *saved_kelv_home_);
    } else {
      unset_env("KELV_HOME");
    }
  }
  std::error_code ec;
  // A test may have taken rights away from the root, and without them its entries could not be
  // removed. Errors go to ec because a destructor must not throw.
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

fs::path TempHome::perch(std::string_view id) const { return veskery() / path_from_utf8(id); }

fs::path TempHome::make_perch(std::string_view id) const {
  const fs::path p = perch(id);
  fs::create_directories(p);
  return p;
}

void write_text(const fs::path& file, std::string_view content) {
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  const auto written = write_file(file, content);
  // ASSERT_TRUE needs a function returning void and leaves just this one, so the calling test
  // carries on after the failure is recorded.
  ASSERT_TRUE(written.has_value())
      << "cannot write " << utf8_from_path(file) << ": " << written.error().message;
}

std::optional<std::string> read_text(const fs::path& file) { return read_file(file); }

}  // namespace kelv::testing
