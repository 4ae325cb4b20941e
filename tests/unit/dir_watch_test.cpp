#include "platform/dir_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "support/result_assertions.h"
#include "support/temp_home.h"

namespace kelv {

// For the failure messages.
void PrintTo(DirectoryWatch::Event event, std::ostream* os) {
  switch (event) {
    case DirectoryWatch::Event::changed: *os << "changed"; return;
    case DirectoryWatch::Event::timed_out: *os << "timed_out"; return;
    case DirectoryWatch::Event::gone: *os << "gone"; return;
  }
  *os << "?";
}

namespace {
namespace fs = std::filesystem;
using Event = DirectoryWatch::Event;

// Whether the watch's handle becomes ready within `timeout`, as an event loop
// waiting on it would see.
bool handle_ready(const DirectoryWatch& watch, std::chrono::milliseconds timeout) {
#ifdef _WIN32
  return WaitForSingleObject(watch.ready_handle(), static_cast<DWORD>(timeout.count())) ==
         WAIT_OBJECT_0;
#else
  pollfd p{watch.ready_handle(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
#endif
}

TEST(DirectoryWatchTest, ReportsTheNamedFileOnly) {
  testing::TempHome home;
  const fs::path dir = home.make_perch("w");
  auto watch = DirectoryWatch::open(dir, ".has-messages");
  ASSERT_OK(watch);
  const auto short_wait = std::chrono::milliseconds(300);

  EXPECT_EQ(watch->wait(short_wait), Event::timed_out);
  testing::write_text(dir / "other", "x");
  EXPECT_EQ(watch->wait(short_wait), Event::timed_out) << "another file";

  // Changes made before the wait are reported by it: created, rewritten.
  testing::write_text(dir / ".has-messages", "");
  EXPECT_EQ(watch->wait(std::chrono::seconds(10)), Event::changed);
  EXPECT_EQ(watch->wait(short_wait), Event::timed_out) << "reported once";
  testing::write_text(dir / ".has-messages", "");
  EXPECT_EQ(watch->wait(std::chrono::seconds(10)), Event::changed);
  fs::remove(dir / ".has-messages");
  EXPECT_EQ(watch->wait(short_wait), Event::timed_out) << "removal is not mail";

  // The watch does not keep the directory from being removed, even without
  // a keystone: where it holds the directory in being (Windows), the
  // directory goes once the watch is closed.
  std::error_code ec;
  fs::remove_all(dir, ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto after_removal = watch->wait(short_wait);
  EXPECT_NE(after_removal, Event::changed);
  if (after_removal == Event::gone) {
    EXPECT_EQ(watch->wait(short_wait), Event::gone);
  }
  watch = Error{"closed"};
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(DirectoryWatch::open(dir, ".has-messages").has_value());
}

// An event loop waits on the handle and takes what it says without blocking.
TEST(DirectoryWatchTest, HandleIsReadyUntilTheNewsIsTaken) {
  testing::TempHome home;
  const fs::path dir = home.make_perch("w");
  auto watch = DirectoryWatch::open(dir, "poison");
  ASSERT_OK(watch);
  const auto quiet = std::chrono::milliseconds(200);
  const auto long_enough = std::chrono::seconds(30);

  EXPECT_FALSE(handle_ready(*watch, quiet));
  EXPECT_EQ(watch->take(), Event::timed_out);

  testing::write_text(dir / "other", "x");
  ASSERT_TRUE(handle_ready(*watch, long_enough)) << "any entry wakes the loop";
  EXPECT_EQ(watch->take(), Event::timed_out) << "but is not news of the named one";

  testing::write_text(dir / "poison", "");
  ASSERT_TRUE(handle_ready(*watch, long_enough));
  EXPECT_EQ(watch->take(), Event::changed);
  EXPECT_FALSE(handle_ready(*watch, quiet)) << "taken news leaves the handle quiet";
  EXPECT_EQ(watch->take(), Event::timed_out);
}

// However the directory goes, the watch says so as it happens, and from then
// on. A removal takes the keystone (here, as a perch's does its spool)
// before the directory: where the watch's own handle would keep a removed
// directory in being, that is when the watch lets go of it.
TEST(DirectoryWatchTest, ReportsTheDirectoryGoing) {
  testing::TempHome home;
  const auto long_enough = std::chrono::seconds(60);
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& away)> go;
    bool removed;  // nothing of it is left anywhere
  };
#ifndef _WIN32
  int held = -1;  // a descriptor of the directory, kept open through the wait
#endif
  const Case cases[] = {
      {"removed", [](const fs::path& dir, const fs::path&) { fs::remove_all(dir); }, true},
      {"renamed in its parent",
       [](const fs::path& dir, const fs::path&) {
         fs::rename(dir, dir.parent_path() / (dir.filename().string() + "-renamed"));
       },
       false},
      {"moved out of its parent",
       [](const fs::path& dir, const fs::path& away) { fs::rename(dir, away); }, false},
      {"replaced by a new one of the same name",
       [](const fs::path& dir, const fs::path& away) {
         fs::rename(dir, away);
         fs::create_directory(dir);
         testing::write_text(dir / "spool.db", "");
       },
       false},
#ifndef _WIN32
      // Linux reports the directory's own removal only once nobody has it
      // open; its name in the parent goes at once.
      {"removed while another holds it open",
       [&](const fs::path& dir, const fs::path&) {
         held = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         fs::remove_all(dir);
       },
       true},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("w").append(std::to_string(&c - cases));
    const fs::path dir = home.make_perch(id);
    const fs::path away = home.root() / ("away-" + id);
    testing::write_text(dir / "spool.db", "");
    testing::write_text(dir / "other", "x");
    auto watch = DirectoryWatch::open(dir, ".has-messages", "spool.db");
    ASSERT_OK(watch);
    c.go(dir, away);
    EXPECT_EQ(watch->wait(long_enough), Event::gone);
    EXPECT_EQ(watch->take(), Event::gone) << "said again at once";
    watch = Error{"closed"};
#ifndef _WIN32
    if (held >= 0) ::close(held);
    held = -1;
#endif
    if (c.removed) {
      EXPECT_FALSE(fs::exists(dir));
      EXPECT_FALSE(fs::exists(away));
    }
  }
}

// A change that is not news leaves the wait asleep: other entries of the
// directory, the entry's removal, other names in the parent (one of them
// the directory's name with more after it).
TEST(DirectoryWatchTest, OtherChangesLeaveTheWaitAsleep) {
  testing::TempHome home;
  const fs::path dir = home.make_perch("w");
  const fs::path parent = dir.parent_path();
  testing::write_text(dir / ".has-messages", "");
  auto watch = DirectoryWatch::open(dir, ".has-messages", "spool.db");
  ASSERT_OK(watch);
  const auto short_wait = std::chrono::milliseconds(300);
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"another entry written", [&] { testing::write_text(dir / "other", "x"); }},
      {"the entry removed", [&] { fs::remove(dir / ".has-messages"); }},
      {"another directory made, renamed and removed in the parent",
       [&] {
         fs::create_directory(parent / "sibling");
         fs::rename(parent / "sibling", parent / "sibling-2");
         fs::remove(parent / "sibling-2");
       }},
      {"a directory named like it with more after",
       [&] {
         fs::create_directory(parent / "ww");
         fs::remove(parent / "ww");
       }},
      {"a file written and removed in the parent",
       [&] {
         testing::write_text(parent / ".registry", "x");
         fs::remove(parent / ".registry");
       }},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(watch->wait(short_wait), Event::timed_out) << c.name;
  }
  testing::write_text(dir / ".has-messages", "");
  EXPECT_EQ(watch->wait(std::chrono::seconds(60)), Event::changed);
  EXPECT_EQ(watch->take(), Event::timed_out);
}

// The keystone removed from a directory that stays: the watch follows the
// entry again, and what happened to it meanwhile is not lost.
TEST(DirectoryWatchTest, AKeystoneGoneFromADirectoryThatStaysLosesNothing) {
  testing::TempHome home;
  const fs::path dir = home.make_perch("w");
  testing::write_text(dir / "spool.db", "");
  auto watch = DirectoryWatch::open(dir, ".has-messages", "spool.db");
  ASSERT_OK(watch);
  const auto long_enough = std::chrono::seconds(60);
  fs::remove(dir / "spool.db");
  testing::write_text(dir / ".has-messages", "");
  EXPECT_EQ(watch->wait(long_enough), Event::changed);
  testing::write_text(dir / ".has-messages", "");
  EXPECT_EQ(watch->wait(long_enough), Event::changed) << "watched again";
  EXPECT_TRUE(fs::exists(dir));
}

// A watch whose queue overflows may have dropped the entry's change: it says
// changed, so that its caller looks.
TEST(DirectoryWatchTest, AnOverflowIsNews) {
  testing::TempHome home;
  const fs::path dir = home.make_perch("w");
  auto watch = DirectoryWatch::open(dir, ".has-messages");
  ASSERT_OK(watch);
#ifdef _WIN32
  // Far more names than the watch's buffer holds.
  for (int i = 0; i < 2000; ++i) testing::write_text(dir / ("other-" + std::to_string(i)), "");
#else
  // More events than the kernel queues (inotify merges only an event that
  // repeats the one before it).
  int queued = 16384;
  if (const auto limit = testing::read_text("/proc/sys/fs/inotify/max_queued_events")) {
    queued = std::stoi(*limit);
  }
  testing::write_text(dir / "a", "");
  testing::write_text(dir / "b", "");
  for (int i = 0; i <= queued; ++i) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / (i % 2 == 0 ? "a" : "b")).c_str(), nullptr, 0), 0);
  }
#endif
  EXPECT_EQ(watch->wait(std::chrono::seconds(60)), Event::changed);
}

}  // namespace
}  // namespace kelv
