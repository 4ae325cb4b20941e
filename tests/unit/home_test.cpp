/*
 * Checks how the home directory and the paths below it are worked out and created, and tries the
 * environment and file helpers beside them. A Home comes from the environment, read anew at each
 * call, or from a temporary directory object. Its path methods compute without creating anything,
 * while the make_ methods create directories and return their paths. A directory that cannot be
 * created raises FatalError; an invalid id or a failed write comes back as a result without a
 * value.
 */
#include "store/home.h"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/result.h"
#include "platform/text.h"
#include "platform/tree.h"
#include "store/perch_record.h"
#include "support/result_assertions.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace kelv {
namespace {
namespace fs = std::filesystem;

const std::string kSep(1, static_cast<char>(fs::path::preferred_separator));

// Two paths compare equal even if one doubles a separator; comparing text makes such a difference
// show.
std::string text(const fs::path& p) { return utf8_from_path(p); }

// The message of the FatalError that call raises, or a note that it raised none.
std::string fatal_message(const std::function<void()>& call) {
  try {
    call();
  } catch (const FatalError& e) {
    return e.what();
  }
  // A note in place of an empty string fails the prefix check with a readable message. Exceptions
  // of other types pass through.
  return "(no FatalError)";
}

TEST(KelvHome, ConfiguredHomeIsCreatedWithItsParentsAndUsedAsGiven) {
  testing::TempHome temp{testing::TempHome::Env::kelv_home};
  const std::string root = text(temp.root());
  const std::string cases[] = {
      root + kSep + "a" + kSep + "b" + kSep + "home",  // missing parents
      root + kSep + "hömé-π",                          // not ASCII
      root + kSep + "trailing" + kSep,                 // ends with a separator
  };
  for (const std::string& home : cases) {
    SCOPED_TRACE(home);
    set_env("KELV_HOME", home);
    EXPECT_EQ(text(Home::from_environment().make_root()), home);
    EXPECT_TRUE(fs::is_directory(path_from_utf8(home)));
    // A home that already ends with a separator gets no second one: root/trailing/ becomes
    // root/trailing/veskery.
    const std::string sep = home.ends_with(kSep) ? "" : kSep;
    EXPECT_EQ(text(Home::from_environment().make_veskery()), home + sep + "veskery");
    EXPECT_EQ(text(Home::from_environment().make_status()), home + sep + "status");
  }
  // The name reached the file system as Unicode, not through a code page.
  EXPECT_TRUE(fs::is_directory(temp.root() / path_from_utf8("hömé-π") / "veskery"));
}

TEST(KelvHome, EnvironmentIsReadOnEveryCall) {
  testing::TempHome temp{testing::TempHome::Env::kelv_home};
  const std::string first = text(temp.root()) + kSep + "first";
  const std::string second = text(temp.root()) + kSep + "second";
  set_env("KELV_HOME", first);
  EXPECT_EQ(text(Home::from_environment().make_veskery()), first + kSep + "veskery");
  set_env("KELV_HOME", second);
  EXPECT_EQ(text(Home::from_environment().make_veskery()), second + kSep + "veskery");
}

TEST(KelvHome, UncreatableDirectoriesAreFatal) {
  testing::TempHome temp{testing::TempHome::Env::kelv_home};
  // A directory cannot be made below a plain file by any user, so these cases fail for root too.
  const fs::path file = temp.root() / "plain-file";
  testing::write_text(file, "x");
  struct Case {
    const char* name;
    fs::path home;
    std::function<void()> call;
    std::string expected_start;
  };
  // The message names the directory that was asked for: where the home itself is a file,
  // make_veskery reports the veskery and make_status the status directory.
  const Case cases[] = {
      {"home below a file", file / "home", [] { (void)Home::from_environment().make_root(); },
       "Failed to create KELV_HOME directory: "},
      {"veskery in a home that is a file", file,
       [] { (void)Home::from_environment().make_veskery(); },
       "Failed to create veskery directory: "},
      {"status in a home that is a file", file,
       [] { (void)Home::from_environment().make_status(); }, "Failed to create status directory: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_env("KELV_HOME", text(c.home));
    const std::string message = fatal_message(c.call);
    EXPECT_TRUE(message.starts_with(c.expected_start)) << message;
    EXPECT_GT(message.size(), c.expected_start.size()) << "the system's reason is missing";
  }
  EXPECT_TRUE(fs::is_regular_file(file)) << "a home that is a file is left alone";
}

TEST(Layout, PathsBelowTheHomeAndWhatTheyCreate) {
  testing::TempHome temp;
  const Home home_value = temp.as_home();
  const std::string home = text(temp.home());
  const std::string veskery = home + kSep + "veskery";

  // perch and ready depend on an id that may be invalid, so their result may hold no value; the
  // other paths are fixed names.
  const auto perch = home_value.perch("alpha");
  ASSERT_TRUE(perch.has_value());
  EXPECT_EQ(text(*perch), veskery + kSep + "alpha");
  const auto ready = home_value.ready("alpha");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(text(*ready), veskery + kSep + "alpha" + kSep + "ready");
  EXPECT_EQ(text(home_value.session_cache()), veskery + kSep + ".session-cache");
  EXPECT_EQ(text(home_value.registry()), veskery + kSep + ".registry");
  EXPECT_EQ(text(home_value.status()), home + kSep + "status");
  EXPECT_FALSE(path_exists(temp.root() / "home")) << "paths are pure: nothing is created";

  // From here on the order matters: make_veskery runs first to show that it makes neither the
  // perch nor the status directory, and make_status runs last.
  EXPECT_EQ(text(home_value.make_veskery()), veskery);
  EXPECT_TRUE(fs::is_directory(temp.veskery()));
  EXPECT_FALSE(path_exists(*perch)) << "the perch is never created by the layout";
  EXPECT_FALSE(path_exists(temp.home() / "status")) << "status is made only on demand";
  EXPECT_EQ(text(home_value.make_status()), home + kSep + "status");
  EXPECT_TRUE(fs::is_directory(temp.home() / "status"));
}

TEST(Layout, FileNamedVeskeryIsReturnedAsItIs) {
  testing::TempHome temp;
  testing::write_text(temp.veskery(), "not a directory");
  // Unlike a home that is a file, a file in the veskery's own place raises nothing: the path is
  // returned and the file keeps its content.
  EXPECT_EQ(text(temp.as_home().make_veskery()), text(temp.veskery()));
  EXPECT_EQ(text(temp.as_home().perch("alpha").value()), text(temp.veskery()) + kSep + "alpha");
  EXPECT_TRUE(fs::is_regular_file(temp.veskery()));
  EXPECT_EQ(testing::read_text(temp.veskery()), "not a directory");
}

TEST(PerchId, ValidityAndInvalidIdsTouchNothing) {
  // Refused are the empty id, the names of one and of two dots, and an id with a slash, a
  // backslash or a colon, whatever the platform. Joined to the veskery, two dots would name the
  // home itself; three dots pass as a name.
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"alpha", true}, {"...", true},     {".a", true},     {"a.", true}, {"a b", true},
      {"ünï-π", true}, {"-", true},       {"", false},      {".", false}, {"..", false},
      {"a\\b", false}, {"a/b", false},    {"C:\\x", false}, {":", false}, {"/", false},
      {"\\", false},   {"alpha/", false}, {"x:", false},
  };
  testing::TempHome temp;
  for (const auto& c : cases) {
    SCOPED_TRACE("id \"" + c.id + "\"");
    EXPECT_EQ(is_valid_perch_id(c.id), c.valid);
    if (!c.valid) {
      EXPECT_FALSE(temp.as_home().perch(c.id).has_value());
      EXPECT_FALSE(temp.as_home().ready(c.id).has_value());
    }
  }
  EXPECT_FALSE(path_exists(temp.home())) << "an invalid id must not create the home";
}

TEST(PerchId, UnicodeIdRoundTripsThroughTheFileSystem) {
  testing::TempHome temp;
  const std::string id = "ünï-π";
  const auto perch = temp.as_home().perch(id);
  // create_directory makes one level, so the veskery must exist before the perch is created below
  // it.
  temp.as_home().make_veskery();
  ASSERT_TRUE(perch.has_value());
  ASSERT_TRUE(fs::create_directory(*perch));
  testing::write_text(
      join(*perch, "info.json"),
      R"({"vesk_id":"ünï-π","started":"s","mode":"m","pid":7,"session_id":"x","state":"live"})");

  std::vector<std::string> names;
  // Listing returns the name as the file system stored it and also shows that nothing else was
  // created.
  for (const auto& entry : fs::directory_iterator(temp.veskery())) {
    names.push_back(utf8_filename(entry.path()));
  }
  EXPECT_EQ(names, std::vector<std::string>{id});
  const auto record = read_perch_record(*perch);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->vesk_id, id);
  EXPECT_EQ(recorded_pid(*perch), 7u);
}

TEST(Layout, ManyThreadsCreateAFreshHomeTogether) {
  testing::TempHome temp{testing::TempHome::Env::kelv_home};
  constexpr int kThreads = 16;
  // Sized before the threads start and written one element per thread, so it needs no lock; it is
  // read after the joins.
  std::vector<std::string> results(kThreads);
  // The count equals the number of threads: they are released together once the last arrives,
  // which makes them race to create the same directories. A higher count would leave them waiting
  // for good.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        results[i] = text(Home::from_environment().make_veskery());
      } catch (const std::exception& e) {
        // An exception that left a thread would end the program, so it is kept as text and fails
        // the comparison below.
        results[i] = std::string("error: ") + e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string expected = text(temp.veskery());
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i], expected) << "thread " << i;
  EXPECT_TRUE(fs::is_directory(temp.veskery()));
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(temp.home())) {
    entries.push_back(utf8_filename(entry.path()));
  }
  EXPECT_EQ(entries, std::vector<std::string>{"veskery"});
}

TEST(Environment, UnsetEmptyAndSetAreToldApart) {
  constexpr const char* kName = "KELV_TEST_VARIABLE";
  const struct {
    std::optional<std::string> value;
  } cases[] = {{std::nullopt}, {""}, {"plain"}, {"ünï-π"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    testing::ScopedEnv scoped(kName, c.value);
    const auto read = env_utf8(kName);
    ASSERT_TRUE(read.has_value());
    // Unset reads as a success holding no string and an empty variable as one holding an empty
    // string, so a caller can tell the two apart.
    EXPECT_EQ(*read, c.value);
  }
}

// Where the system removes "the file X": a file goes, a directory of that
// name stays whether empty or not, and a name already gone is done.
// A directory keeps its identity when renamed; another one made under its
// old name has an identity of its own.
TEST(DirectoryIdentity, FollowsTheDirectoryNotItsName) {
  testing::TempHome temp;
  const fs::path first = temp.root() / "first";
  ASSERT_OK(create_private_directories(first));
  const auto before = directory_identity(first);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(directory_identity(first), before);
  const fs::path moved = temp.root() / "moved";
  fs::rename(first, moved);
  EXPECT_EQ(directory_identity(moved), before);
  // `moved` still exists, so the file system cannot hand its identity to the new directory; had it
  // been deleted, the identity might be reused and the two would compare equal.
  ASSERT_OK(create_private_directories(first));
  const auto again = directory_identity(first);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again, before);
  EXPECT_EQ(directory_identity(temp.root() / "missing"), std::nullopt);
  testing::write_text(temp.root() / "file", "x");
  EXPECT_EQ(directory_identity(temp.root() / "file"), std::nullopt);
}

TEST(RemoveNonDirectory, FilesGoDirectoriesStay) {
  const std::string is_a_directory = std::make_error_code(std::errc::is_a_directory).message();
  testing::TempHome temp;
  const fs::path dir = temp.root();
  testing::write_text(dir / "file", "f");
  fs::create_directory(dir / "empty");
  testing::write_text(dir / "full" / "inside", "i");
  // An empty error means success. A missing name counts as done even when its parent is missing as
  // well.
  const struct {
    const char* name;
    std::string error;
    bool stays;
  } cases[] = {
      {"file", "", false},    {"empty", is_a_directory, true}, {"full", is_a_directory, true},
      {"missing", "", false}, {"missing/below", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::error_text(remove_non_directory(dir / c.name)), c.error);
    EXPECT_EQ(fs::exists(dir / c.name), c.stays);
  }
  EXPECT_EQ(testing::read_text(dir / "full" / "inside"), "i");
}

// A write that fails gives the system's reason, and leaves nothing behind.
TEST(WriteFile, FailuresSayWhy) {
  testing::TempHome temp;
  const fs::path dir = temp.root() / "w";
  fs::create_directory(dir);
  // The parent is missing, and neither function may make it, so both fail before there is a file.
  const fs::path missing = dir / "missing" / "file";
#ifdef _WIN32
  const std::string no_directory = "(os error 3)";  // ERROR_PATH_NOT_FOUND, after its text
#else
  const std::string no_directory =
      std::make_error_code(std::errc::no_such_file_or_directory).message();
#endif
  const struct {
    const char* name;
    std::function<Result<void>()> write;
  } cases[] = {
      {"write_file", [&] { return write_file(missing, "x"); }},
      {"write_file_atomically", [&] { return write_file_atomically(missing, "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = c.write();
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().message.ends_with(no_directory)) << written.error().message;
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
  // The temporary file of a replacement that fails goes again.
  fs::create_directory(dir / "taken");
  // A file cannot be renamed over a directory, so the replacement fails after the temporary file
  // was written.
  testing::write_text(dir / "taken" / "inside", "i");
  EXPECT_FALSE(write_file_atomically(dir / "taken", "x").has_value());
  std::vector<std::string> left;
  // A temporary file left beside its target would be listed here.
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(utf8_filename(entry.path()));
  EXPECT_EQ(left, std::vector<std::string>{"taken"});
}

// A link goes as the link, whatever it leads to.
TEST(RemoveNonDirectory, LinksGoAsLinks) {
  testing::TempHome temp;
  const fs::path dir = temp.root();
  testing::write_text(dir / "full" / "inside", "i");
  std::error_code ec;
  // Creating links may need a privilege, as on Windows. The first one is a trial whose failure
  // skips the test; after it the second must succeed.
  fs::create_directory_symlink(dir / "full", dir / "dir-link", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  fs::create_symlink(dir / "full" / "inside", dir / "file-link", ec);
  ASSERT_FALSE(ec) << ec.message();
  for (const char* name : {"dir-link", "file-link"}) {
    SCOPED_TRACE(name);
    EXPECT_OK(remove_non_directory(dir / name));
    // symlink_status looks at the name itself, so a link left in place would be seen whatever its
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name)));
  }
  EXPECT_EQ(testing::read_text(dir / "full" / "inside"), "i");
}

}  // namespace
}  // namespace kelv
