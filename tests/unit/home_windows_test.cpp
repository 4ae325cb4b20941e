// The Windows default home: LOCALAPPDATA, then USERPROFILE\AppData\Local;
// and which reparse points count as links below it.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/result.h"
#include "platform/text.h"
#include "platform/tree.h"
#include "platform/windows/tree_windows.h"
#include "store/home.h"
#include "support/result_assertions.h"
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
  ScopedWideEnv(const wchar_t* name, const std::optional<std::wstring>& value) : name_(name) {
    // With no buffer the call returns the size needed, terminator included, so a variable that is
    // set but empty gives 1 and an unset one gives 0. That difference decides whether the
    // destructor writes an empty value back or removes the variable.
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n > 0) {
      std::wstring saved(n, L'\0');
      // On success this second call returns the length without the terminator, so the resize drops
      // the trailing null. For "C:\p", n is 5 and got is 4.
      const DWORD got = GetEnvironmentVariableW(name, saved.data(), n);
      saved.resize(got);
      saved_ = std::move(saved);
    }
    // A null value removes the variable, while an empty string leaves it set and empty; the cases
    // below need both states.
    SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  ~ScopedWideEnv() { SetEnvironmentVariableW(name_, saved_ ? saved_->c_str() : nullptr); }
  // A copy would restore the variable a second time, possibly after another scope had set it.
  ScopedWideEnv(const ScopedWideEnv&) = delete;
  ScopedWideEnv& operator=(const ScopedWideEnv&) = delete;

 private:
  // Only the pointer is kept, and the destructor reads it, so the name must outlive this object.
  // The callers pass string literals.
  const wchar_t* name_;
  std::optional<std::wstring> saved_;
};

TEST(DefaultHomeWindows, FollowsLocalAppDataThenUserProfile) {
  // The trailing ": " matters: the loop takes an expected text with that ending to be a message,
  // not a path.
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
    ScopedWideEnv local(L"LOCALAPPDATA", c.local);
    // Both variables are set or removed in every case, so the machine's own values cannot decide
    // an outcome. Both are put back at the end of each pass.
    ScopedWideEnv profile(L"USERPROFILE", c.profile);
    std::string got;
    // A path and a fatal message end up in the same string, so one prefix check serves both kinds
    // of case.
    try {
      got = utf8_from_path(default_home());
    } catch (const FatalError& e) {
      got = e.what();
    }
    const std::string expected = utf8_from_path(fs::path(c.expected));
    EXPECT_TRUE(got.starts_with(expected)) << got;
    // A message must go on after the prefix, whereas a path must match in full: the prefix check
    // alone would also accept "C:\la\kelv\more" for "C:\la\kelv".
    if (expected.ends_with(": ")) {
      EXPECT_GT(got.size(), expected.size());
    } else {
      EXPECT_EQ(got, expected);
    }
  }
}

TEST(DefaultHomeWindows, UnusableKelvHomeFallsBackToTheDefault) {
  testing::TempHome temp{testing::TempHome::Env::kelv_home};
  const fs::path local = temp.root() / "local";
  // This keeps the fallback inside the temporary root, so make_root does not create a directory in
  // the real user's profile.
  ScopedWideEnv local_var(L"LOCALAPPDATA", local.native());
  const std::optional<std::wstring> values[] = {std::nullopt, L"", kNotUnicode};
  for (const auto& value : values) {
    SCOPED_TRACE(::testing::Message() << "case " << (&value - values));
    ScopedWideEnv kelv_home_var(L"KELV_HOME", value);
    // The first pass creates the directory; later passes find it there, and make_root must accept
    // that too.
    EXPECT_EQ(Home::from_environment().make_root().native(), (local / "kelv").native());
    EXPECT_TRUE(fs::is_directory(local / "kelv"));
  }
}

TEST(DefaultHomeWindows, EmptyUserProfileGivesARelativeHome) {
  testing::TempHome temp{testing::TempHome::Env::kelv_home};
  ScopedWideEnv kelv_home_var(L"KELV_HOME", std::nullopt);
  ScopedWideEnv local(L"LOCALAPPDATA", std::nullopt);
  // Empty, not removed: with LOCALAPPDATA gone as well, a missing USERPROFILE would be fatal
  // instead of giving a relative path.
  ScopedWideEnv profile(L"USERPROFILE", L"");
  // The member initialiser saves the old directory before the constructor body changes it. Being
  // declared last, cwd is destroyed first, so the process has left the temporary root before temp
  // goes; Windows does not remove a directory that is a process's current one.
  struct ScopedCwd {
    fs::path saved = fs::current_path();
    explicit ScopedCwd(const fs::path& dir) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(saved); }
  } cwd(temp.root());
  EXPECT_EQ(Home::from_environment().make_root().native(), L"AppData\\Local\\kelv");
  EXPECT_TRUE(fs::is_directory(temp.root() / "AppData" / "Local" / "kelv"));
}

TEST(DefaultHomeWindows, UncreatableDefaultHomeIsFatal) {
  testing::TempHome temp{testing::TempHome::Env::kelv_home};
  testing::write_text(temp.root() / "file", "x");
  // The parent of this path is a regular file, so no directory can be created there, whatever
  // rights the test runs with.
  ScopedWideEnv local(L"LOCALAPPDATA", (temp.root() / "file" / "local").native());
  ScopedWideEnv kelv_home_var(L"KELV_HOME", std::nullopt);
  try {
    (void)Home::from_environment().make_root();
    ADD_FAILURE() << "no FatalError";
  } catch (const FatalError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to create kelv home directory: "))
        << e.what();
  }
}

// Symbolic links and junctions are links; every other reparse point is the
// file or directory it stands for, so a perch on a cloud-synchronised or
// deduplicated volume is tidied and removed like any other.
TEST(IsLinkWindows, OnlySymbolicLinksAndJunctionsAreLinks) {
  const struct {
    const char* name;
    std::uint32_t tag;
    bool link;
  } cases[] = {
      {"symbolic link", IO_REPARSE_TAG_SYMLINK, true},
      {"junction", IO_REPARSE_TAG_MOUNT_POINT, true},
      // Wine reports none for its Unix symbolic links.
      {"no tag to be read", 0, true},
      {"cloud file placeholder", 0x9000001A, false},
      {"cloud file placeholder, another provider", 0x9000601A, false},
      {"deduplicated file", 0x80000013, false},
      {"single-instance store file", 0x80000007, false},
      {"app execution alias", 0x8000001B, false},
      {"a vendor's own tag", 0x00000177, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_link_reparse_tag(c.tag), c.link);
  }
}

// The same on the file system, where this system can make reparse points
// (Wine cannot: it reports success for a symbolic link it does not make, and
// refuses to set reparse data).
TEST(IsLinkWindows, ReparsePointsOnTheFileSystem) {
  testing::TempHome temp{testing::TempHome::Env::kelv_home};
  const fs::path target = temp.root() / "target";
  testing::write_text(target / "kept.txt", "k");
  EXPECT_FALSE(is_link(target));
  EXPECT_FALSE(is_link(target / "kept.txt"));
  // Kinds that cannot be made are collected rather than skipped at once, so that one missing kind
  // does not prevent the checks of the other.
  std::vector<std::string> unmade;

  const fs::path symlink = temp.root() / "symlink";
  if (CreateSymbolicLinkW(
          symlink.c_str(), target.c_str(),
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      GetFileAttributesW(symlink.c_str()) != INVALID_FILE_ATTRIBUTES) {
    EXPECT_TRUE(is_link(symlink));
    // The link leads to a directory but must be removed as a non-directory, leaving the target's
    // contents alone.
    EXPECT_OK(remove_non_directory(symlink));
    EXPECT_EQ(testing::read_text(target / "kept.txt"), "k") << "removed through the link";
  } else {
    unmade.push_back("symbolic link");
  }

  // A directory with a vendor's reparse data: a directory all the same.
  const fs::path other = temp.root() / "other";
  fs::create_directory(other);
  // Backup semantics are required to open a directory at all, and the reparse flag opens the
  // directory itself instead of following its reparse data.
  const HANDLE h = CreateFileW(other.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  std::vector<unsigned char> buffer(REPARSE_GUID_DATA_BUFFER_HEADER_SIZE + 4);
  auto* data = reinterpret_cast<REPARSE_GUID_DATA_BUFFER*>(buffer.data());
  data->ReparseTag = 0x00000177;
  // The length counts only the four data bytes, not the header that the buffer also holds.
  data->ReparseDataLength = 4;
  data->ReparseGuid =
      GUID{0x6b656c76, 0x7265, 0x7061, {0x72, 0x73, 0x65, 0x2d, 0x74, 0x65, 0x73, 0x74}};
  DWORD returned = 0;
  const bool set = h != INVALID_HANDLE_VALUE && DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, data,
                                                                static_cast<DWORD>(buffer.size()),
                                                                nullptr, 0, &returned, nullptr);
  // The handle was opened without sharing, so it must be closed before the checks below open or
  // remove the directory.
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (set) {
    // Without this check, is_link could return false merely because the directory had stayed an
    // ordinary one.
    EXPECT_NE(GetFileAttributesW(other.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_FALSE(is_link(other));
    EXPECT_EQ(testing::error_text(remove_non_directory(other)),
              std::make_error_code(std::errc::is_a_directory).message());
  } else {
    unmade.push_back("reparse point of another kind");
  }

  // The skip comes last because it returns from the test; failures recorded above still count as
  // failures.
  if (!unmade.empty()) {
    std::string why = "cannot make here:";
    for (const auto& u : unmade) why += " " + u + ";";
    GTEST_SKIP() << why;
  }
}

TEST(EnvironmentWindows, InvalidUtf16IsAnError) {
  ScopedWideEnv var(L"KELV_TEST_VARIABLE", kNotUnicode);
  // Here the invalid value is reported as an error, whereas default_home moves on to the next
  // variable when LOCALAPPDATA holds it.
  const auto read = env_utf8("KELV_TEST_VARIABLE");
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().message.find("not valid Unicode"), std::string::npos);
}

}  // namespace
}  // namespace kelv
