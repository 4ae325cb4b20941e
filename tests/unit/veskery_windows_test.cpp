// The Windows default home: LOCALAPPDATA, then USERPROFILE\AppData\Local.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "common/env.h"
#include "common/result.h"
#include "common/utf8_path.h"
#include "common/veskery.h"
#include "support/temp_home.h"

namespace kelv {
namespace {
namespace fs = std::filesystem;

// A lone surrogate: a value that is not valid Unicode.
const std::wstring kNotUnicode = L"C:\\bad\xD800";

// Sets a variable to any UTF-16 value (or removes it) for a scope, bypassing
// the UTF-8 layer so that invalid values can be written too.
class ScopedWideEnv {
 public:
  // The first call returns the size with the terminator, the second the length without it: for
  // C:\p that is 5, then 4, and resize drops the extra null. An empty variable still reports 1, so
  // it is saved as an empty string, while 0 leaves saved_ absent.
  ScopedWideEnv(const wchar_t* name, const std::optional<std::wstring>& value) : name_(name) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n > 0) {
      std::wstring saved(n, L'\0');
      const DWORD got = GetEnvironmentVariableW(name, saved.data(), n);
      saved.resize(got);
      saved_ = std::move(saved);
    }
    // A null value removes the variable, which differs from setting it to an empty string.
    SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  ~ScopedWideEnv() { SetEnvironmentVariableW(name_, saved_ ? saved_->c_str() : nullptr); }
  // A copy would restore the variable a second time, possibly after another scope had changed it.
  ScopedWideEnv(const ScopedWideEnv&) = delete;
  ScopedWideEnv& operator=(const ScopedWideEnv&) = delete;

 private:
  // Only the pointer is kept and the destructor uses it again, so the name must outlive the
  // object; string literals do.
  const wchar_t* name_;
  std::optional<std::wstring> saved_;
};

// An empty, absent or invalid LOCALAPPDATA falls through to USERPROFILE. An empty USERPROFILE
// still counts as set and gives a relative path, while an absent or invalid one is fatal.
TEST(DefaultHomeWindows, FollowsLocalAppDataThenUserProfile) {
  const wchar_t* const reason = L"LOCALAPPDATA or USERPROFILE must be set on Windows: ";
  const struct {
    std::optional<std::wstring> local;
    std::optional<std::wstring> profile;
    std::wstring expected;  // the path, or the start of the fatal message
  } cases[] = {
      {L"C:\\Users\\u\\AppData\\Local", L"C:\\p", L"C:\\Users\\u\\AppData\\Local\\kelv"},
      {L"C:\\la\\", L"C:\\p", L"C:\\la\\kelv"},
      {L"", L"C:\\Users\\u", L"C:\\Users\\u\\AppData\\Local\\kelv"},
      {std::nullopt, L"C:\\Users\\u", L"C:\\Users\\u\\AppData\\Local\\kelv"},
      {kNotUnicode, L"C:\\Users\\u", L"C:\\Users\\u\\AppData\\Local\\kelv"},
      {L"C:\\Users\\\u00fc\u03c0", std::nullopt, L"C:\\Users\\\u00fc\u03c0\\kelv"},
      {std::nullopt, L"", L"AppData\\Local\\kelv"},
      {std::nullopt, std::nullopt, reason},
      {L"", std::nullopt, reason},
      {L"", kNotUnicode, reason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    // Both variables live inside the loop body, so each case puts the old values back before the
    // next one begins.
    ScopedWideEnv local(L"LOCALAPPDATA", c.local);
    ScopedWideEnv profile(L"USERPROFILE", c.profile);
    std::string got;
    try {
      got = utf8_from_path(default_home());
    } catch (const FatalError& e) {
      got = e.what();
    }
    const std::string expected = utf8_from_path(fs::path(c.expected));
    EXPECT_TRUE(got.starts_with(expected)) << got;
    // Only the fatal message ends in a colon and a space, so this tells the two kinds of case
    // apart. A fatal message must go on after that start; a path must match in full.
    if (expected.ends_with(": ")) {
      EXPECT_GT(got.size(), expected.size());
    } else {
      EXPECT_EQ(got, expected);
    }
  }
}

TEST(DefaultHomeWindows, UnusableKelvHomeFallsBackToTheDefault) {
  testing::TempHome temp;
  // The test does not create this directory, so kelv_home() has to make it along with the kelv
  // directory below it.
  const fs::path local = temp.root() / "local";
  ScopedWideEnv local_var(L"LOCALAPPDATA", local.native());
  const std::optional<std::wstring> values[] = {std::nullopt, L"", kNotUnicode};
  for (const auto& value : values) {
    SCOPED_TRACE(::testing::Message() << "case " << (&value - values));
    ScopedWideEnv kelv_home_var(L"KELV_HOME", value);
    EXPECT_EQ(kelv_home().native(), (local / "kelv").native());
    EXPECT_TRUE(fs::is_directory(local / "kelv"));
  }
}

TEST(DefaultHomeWindows, EmptyUserProfileGivesARelativeHome) {
  testing::TempHome temp;
  ScopedWideEnv kelv_home_var(L"KELV_HOME", std::nullopt);
  ScopedWideEnv local(L"LOCALAPPDATA", std::nullopt);
  ScopedWideEnv profile(L"USERPROFILE", L"");
  // The member initializer saves the old directory before the constructor body changes it. Being
  // declared after temp, cwd is destroyed first, so the process has left the temporary directory
  // by the time temp goes; Windows does not remove a directory that is in use as the current one.
  struct ScopedCwd {
    fs::path saved = fs::current_path();
    explicit ScopedCwd(const fs::path& dir) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(saved); }
  } cwd(temp.root());
  EXPECT_EQ(kelv_home().native(), L"AppData\\Local\\kelv");
  // The relative home is resolved against the current directory, here the temporary root.
  EXPECT_TRUE(fs::is_directory(temp.root() / "AppData" / "Local" / "kelv"));
}

TEST(DefaultHomeWindows, UncreatableDefaultHomeIsFatal) {
  testing::TempHome temp;
  testing::write_text(temp.root() / "file", "x");
  // The path runs through a regular file, so no directory can be created below it.
  ScopedWideEnv local(L"LOCALAPPDATA", (temp.root() / "file" / "local").native());
  ScopedWideEnv kelv_home_var(L"KELV_HOME", std::nullopt);
  try {
    (void)kelv_home();
    // Without this, a call that returned normally would let the test pass.
    ADD_FAILURE() << "no FatalError";
  } catch (const FatalError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to create kelv home directory: "))
        << e.what();
  }
}

TEST(EnvironmentWindows, InvalidUtf16IsAnError) {
  ScopedWideEnv var(L"KELV_TEST_VARIABLE", kNotUnicode);
  // The variable is set, so the result must be an error that names the encoding.
  const auto read = env_utf8("KELV_TEST_VARIABLE");
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().message.find("not valid Unicode"), std::string::npos);
}

}  // namespace
}  // namespace kelv
