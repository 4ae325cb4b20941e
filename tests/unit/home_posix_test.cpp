// The POSIX default home and the private modes of created directories.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/result.h"
#include "platform/text.h"
#include "store/home.h"
#include "store/spool.h"
#include "support/result_assertions.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace kelv {
namespace {
namespace fs = std::filesystem;

// The bytes 0xff and 0xfe occur in no UTF-8 text, so a variable with this value is set and yet
// unusable.
const std::string kNotUtf8 = "/tmp/\xff\xfe";

TEST(DefaultHomePosix, FollowsXdgDataHomeThenHome) {
  // An XDG_DATA_HOME that is unset, empty, relative or not UTF-8 is passed over for HOME, below
  // which .local/share/kelv is used. A usable one wins even without HOME. When neither serves, the
  // call is fatal.
  const struct {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;  // the path, or the start of the fatal message
  } cases[] = {
      {"/x/data", "/h", "/x/data/kelv"},
      {"/x/data/", "/h", "/x/data/kelv"},
      {std::nullopt, "/h", "/h/.local/share/kelv"},
      {"", "/h", "/h/.local/share/kelv"},
      {"relative/data", "/h", "/h/.local/share/kelv"},
      {kNotUtf8, "/h/", "/h/.local/share/kelv"},
      {"/x/data", std::nullopt, "/x/data/kelv"},
      {std::nullopt, std::nullopt, "HOME must be set: "},
      {"", "", "HOME must be set: "},
      {"relative", kNotUtf8, "HOME must be set: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("XDG_DATA_HOME=" + c.xdg.value_or("(unset)") +
                 " HOME=" + c.home.value_or("(unset)"));
    testing::ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    testing::ScopedEnv home("HOME", c.home);
    std::string got;
    try {
      got = utf8_from_path(default_home());
    } catch (const FatalError& e) {
      got = e.what();
    }
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
    // An expected text ending in a colon and a space marks a fatal row, whose message must go on
    // with a reason.
    if (c.expected.ends_with(": ")) {
      EXPECT_GT(got.size(), c.expected.size());
    }
  }
}

TEST(DefaultHomePosix, UnusableKelvHomeFallsBackToTheDefault) {
  testing::TempHome temp{testing::TempHome::Env::kelv_home};
  const fs::path data = temp.root() / "data";
  testing::ScopedEnv xdg("XDG_DATA_HOME", data.native());
  for (const auto& value : {std::optional<std::string>{}, std::optional<std::string>{""},
                            std::optional<std::string>{kNotUtf8}}) {
    SCOPED_TRACE(value.value_or("(unset)"));
    testing::ScopedEnv kelv_home_var("KELV_HOME", value);
    // All three values count as no home given. From the second round on the directory exists
    // already, so make_root must also succeed on one it finds.
    EXPECT_EQ(Home::from_environment().make_root().native(), (data / "kelv").native());
    EXPECT_TRUE(fs::is_directory(data / "kelv"));
  }
}

TEST(DefaultHomePosix, UncreatableDefaultHomeIsFatal) {
  testing::TempHome temp{testing::TempHome::Env::kelv_home};
  // A plain file in the middle of the path stops the creation even for root, whom permission bits
  // would not hold back.
  testing::write_text(temp.root() / "file", "x");
  testing::ScopedEnv xdg("XDG_DATA_HOME", (temp.root() / "file" / "data").native());
  testing::ScopedEnv kelv_home_var("KELV_HOME", std::nullopt);
  try {
    (void)Home::from_environment().make_root();
    ADD_FAILURE() << "no FatalError";
  } catch (const FatalError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to create kelv home directory: "))
        << e.what();
  }
}

TEST(EnvironmentPosix, InvalidUtf8IsAnError) {
  // 0xc3 opens a two-byte sequence, but 0x28 is an opening parenthesis and cannot continue it.
  testing::ScopedEnv var("KELV_TEST_VARIABLE", "ok\xc3\x28");
  const auto read = env_utf8("KELV_TEST_VARIABLE");
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().message.find("not valid Unicode"), std::string::npos);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // The mask keeps the setuid, setgid and sticky bits with the permissions and drops the file
  // type. A failed stat gives 0, which matches no mode expected here.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// umask is process-wide; GoogleTest runs one test at a time.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(PrivateModesPosix, CreatedDirectoriesAre0700WhateverTheUmask) {
  // Under 0777 a plain mkdir with 0700 would yield mode 0, and under 0 a mkdir with 0777 would
  // leave the directory open to all, so neither the mask nor a wide default may decide the result.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    testing::TempHome temp{testing::TempHome::Env::kelv_home};
    const fs::path parent = temp.root() / "missing";
    const fs::path home = parent / "home";
    testing::ScopedEnv kelv_home_var("KELV_HOME", home.native());
    // Declared last and so undone first: the temporary home is made before the mask changes, and
    // whatever its destructor does runs under the usual mask.
    ScopedUmask umask(mask);
    (void)Home::from_environment().make_veskery();
    (void)Home::from_environment().make_status();
    EXPECT_OK(create_private_directories(home / "veskery" / "perch"));
    for (const fs::path& dir :
         {parent, home, home / "veskery", home / "status", home / "veskery" / "perch"}) {
      EXPECT_EQ(mode_of(dir), 0700u) << dir;
    }
  }
}

TEST(PrivateModesPosix, ExistingDirectoriesKeepTheirModes) {
  testing::TempHome temp{testing::TempHome::Env::kelv_home};
  const fs::path home = temp.root() / "shared";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  // mkdir is subject to the umask, so chmod sets the exact mode that must survive.
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  testing::ScopedEnv kelv_home_var("KELV_HOME", home.native());
  (void)Home::from_environment().make_veskery();
  EXPECT_EQ(mode_of(home), 0755u);
  EXPECT_EQ(mode_of(home / "veskery"), 0700u);
}

// A home, veskery or perch directory that another user owns or can write to
// is refused with the path and the reason; so is a link in a database's place.
TEST(UnsafeDirectoriesPosix, AreRefusedByName) {
  testing::TempHome temp{testing::TempHome::Env::kelv_home};
  const fs::path home = temp.home();
  const fs::path veskery = home / "veskery";
  const fs::path perch = veskery / "p";
  ASSERT_OK(create_private_directories(perch));
  const bool root = ::geteuid() == 0;  // only root can give a directory away
  struct Case {
    const char* name;
    fs::path dir;
    mode_t mode;
    bool other_owner;
    std::string error;  // the start of what the refusal says
  };
  const std::string h = home.string(), v = veskery.string(), p = perch.string();
  const Case cases[] = {
      {"world-writable home", home, 0777, false,
       "Refusing an unsafe kelv home: " + h + " can be written by every user (mode 0777)"},
      {"sticky world-writable home", home, 01777, false,
       "Refusing an unsafe kelv home: " + h + " can be written by every user (mode 1777)"},
      {"group-writable veskery of another group", veskery, 0770, true,
       "Refusing an unsafe veskery directory: " + v + " can be written by group 65534"},
      {"veskery of another user", veskery, 0700, true,
       "Refusing an unsafe veskery directory: " + v + " belongs to uid 65534, not to uid 0"},
      {"world-writable perch", perch, 0703, false,
       "refusing an unsafe perch directory: " + p + " can be written by every user (mode 0703)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows with another owner need chown, so they are passed over unless the test runs as
    // root; that is why the expected text can name uid 0.
    if (c.other_owner && !root) continue;
    ASSERT_EQ(::chmod(c.dir.c_str(), c.mode), 0);
    if (c.other_owner) {
      // The 0700 row gives away both owner and group. The 0770 row keeps uid 0 and changes the
      // group alone, so that the group's write permission is what gets refused.
      ASSERT_EQ(::chown(c.dir.c_str(), c.mode == 0700 ? 65534 : 0, 65534), 0);
    }
    // The refusal may be thrown or come back as the result's error; both end in one string, which
    // stays empty if the message was stored.
    std::string error;
    try {
      const auto stored = spool_message("p", "s", "body", temp.as_home().make_veskery());
      if (!stored) error = stored.error().message;
    } catch (const FatalError& e) {
      error = e.what();
    }
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    EXPECT_FALSE(fs::exists(perch / "spool.db")) << "nothing is stored in an unsafe place";
    // Puts the directory right again, so the next row has a single unsafe directory and the call
    // after the loop can succeed.
    ASSERT_EQ(::chmod(c.dir.c_str(), 0700), 0);
    if (c.other_owner) {
      ASSERT_EQ(::chown(c.dir.c_str(), 0, 0), 0);
    }
  }
  EXPECT_OK(spool_message("p", "s", "body", temp.as_home().make_veskery()));

  // A link where a spool is expected leads nowhere: nothing is created where
  // it points, and the program says why.
  const fs::path elsewhere = temp.root() / "elsewhere.db";
  ASSERT_OK(create_private_directories(veskery / "q"));
  // The target does not exist, so an open that creates files and follows links would make it
  // there.
  fs::create_symlink(elsewhere, veskery / "q" / "spool.db");
  const auto sent =
      testing::run_program(testing::vesk_program(), {"send", "--from", "s", "q", "hi"});
  EXPECT_EQ(sent.exit_code, 1);
  EXPECT_EQ(sent.err, "vesk send: message could not be delivered or stored: refusing " + v +
                          "/q/spool.db: a symbolic link where a database is expected\n");
  EXPECT_FALSE(fs::exists(elsewhere));
}

// SQLite's locks are POSIX record locks, which a process loses on every
// close of any descriptor of the file. Making sure a database file exists
// must therefore not open one that is there: a connection of this process
// that holds it would lose its locks.
TEST(PrivateFiles, MakingAFileThatExistsLeavesThisProcessesLocksOnIt) {
  testing::TempHome home;
  const fs::path file = home.root() / "held.db";
  ASSERT_OK(create_private_file(file));
  const int held = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  // Start and length stay zero, which with SEEK_SET covers the file from its first byte to its
  // end, however far it grows.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(held, F_SETLK, &lock), 0);
  ASSERT_OK(create_private_file(file));
  // Asked through a descriptor of its own, as another holder would ask.
  const int other = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  // F_GETLK would not report a lock of the calling process. F_OFD_GETLK asks on behalf of an open
  // file description, so it does see that lock; it also needs l_pid to be zero, as the braces
  // leave it. With no conflict l_type would become F_UNLCK.
  ASSERT_EQ(::fcntl(other, F_OFD_GETLK, &probe), 0);
  EXPECT_EQ(probe.l_type, F_WRLCK) << "the lock is still held";
  ::close(other);
  ::close(held);
}

}  // namespace
}  // namespace kelv
