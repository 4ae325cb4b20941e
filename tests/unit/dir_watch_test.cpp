#include "platform/dir_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#endif

#include "support/result_assertions.h"
#include "support/temp_home.h"

namespace kelv {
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

  // The watch does not keep the directory from being removed: on Linux it
  // reports the removal; on Windows the directory goes once the watch is
  // closed.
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

}  // namespace
}  // namespace kelv
