/*
 * Checks what list_result reports for a veskery directory laid out on disk. Each test starts from
 * its own temporary home, lays out whatever perches it needs, then calls list_result with three
 * flags: online only, live only, include psyches. The result holds an online and an offline list,
 * and tests compare ids, order, states or pending counts. Listing also writes to disk, because it
 * creates the veskery directory and opens spools, so several tests look at the files left behind
 * as well as the returned lists.
 */
#include "vesk/list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"
#include "store/home.h"
#include "store/spool.h"
#include "support/child_process.h"
#include "support/perches.h"
#include "support/temp_home.h"

namespace kelv {
namespace {
namespace fs = std::filesystem;
using testing::make_perch_dir;
using testing::perch_record;

// One line per entry: id, state, then "live" when is_live; online is checked
// against the list the entry is in.
std::vector<std::string> summary(const std::vector<PerchInfo>& perches, bool online) {
  std::vector<std::string> lines;
  for (const PerchInfo& p : perches) {
    // A non-fatal EXPECT is needed here, since the fatal ASSERT macros contain a plain return and
    // do not compile in a function that returns a value.
    EXPECT_EQ(p.online, online) << p.id;
    // For id "live-alive" in state "live" with is_live set, this gives "live-alive live live". The
    // first "live" after the id is the state and the second is the flag.
    lines.push_back(p.id + " " + p.state + (p.is_live ? " live" : ""));
  }
  return lines;
}

// The ids describe the conditions being combined: state, process alive or dead, ready mark, record
// present. Expected results show that a running pid without the ready mark is offline, and that a
// ready perch with no usable record is online with state "unknown".
TEST(ListResult, FiltersAndOnlineRules) {
  testing::TempHome home;
  // The process has to be running while list_result is called, because the perches marked alive
  // carry its pid.
  auto sleeper = testing::start_sleeper();
  ASSERT_TRUE(sleeper.has_value());
  const std::uint32_t alive = sleeper->pid();
  const std::uint32_t dead = testing::dead_pid();

  struct Perch {
    const char* id;
    std::optional<std::string> record;
    bool ready;
  };
  // The listener rows separate the two pids a record can hold. With both dead the perch is offline
  // in spite of its ready mark, while a dead first pid and a live second one keep it online. In
  // "text-pid" the pid is a JSON string rather than a number, and the perch is still expected
  // online with its state read from the record.
  const Perch perches[] = {
      {"capsule-no-ready", perch_record("capsule", alive), false},
      {"listener-alive", perch_record("listener", alive), true},
      {"listener-dead", perch_record("listener", dead, dead), true},
      {"listener-parent-alive", perch_record("listener", dead, alive), true},
      {"live-alive", perch_record("live", alive), true},
      {"live-dead-no-ready", perch_record("live", dead), false},
      {"no-record", std::nullopt, false},
      {"no-record-ready", std::nullopt, true},
      {"psyche-alive", perch_record("psyche", alive), true},
      {"psyche-dead", perch_record("psyche", dead), false},
      {"record-invalid-ready", std::string("{\"pid\":1}"), true},
      {"spine-alive", perch_record("spine", alive), true},
      {"text-pid", perch_record("capsule", "\"4242\""), true},
      {"touch-alive", perch_record("touch", alive), true},
      {"working-alive", perch_record("working", alive), true},
  };
  for (const Perch& p : perches) ASSERT_TRUE(make_perch_dir(home.perch(p.id), p.record, p.ready));
  // Plain files sitting beside the perch directories must not turn into entries. Neither of these
  // two names appears in the expected lists.
  testing::write_text(home.veskery() / ".session-cache", "x\tlistener-alive\n");
  testing::write_text(home.veskery() / "a-plain-file", "");

  // Kept in id order, because the vectors are compared element by element. Spine, touch, working
  // and "no-record" perches are left out on purpose: they are expected in neither list.
  const std::vector<std::string> online = {
      "listener-alive listener", "listener-parent-alive listener", "live-alive live live",
      "no-record-ready unknown", "record-invalid-ready unknown",   "text-pid capsule"};
  const std::vector<std::string> offline = {"capsule-no-ready capsule", "listener-dead listener",
                                            "live-dead-no-ready live live"};

  struct Case {
    bool online_only, live_only, include_psyches;
    std::vector<std::string> online, offline;
  };
  // Takes the lines by value, so the shared online and offline lists stay unchanged for later
  // rows. Sorting puts the addition where list_result should: "psyche-alive psyche" moves from the
  // end to between "no-record-ready" and "record-invalid-ready".
  auto with = [](std::vector<std::string> lines, const std::string& line) {
    lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  // The rows also fix how flags combine. live_only wins over include_psyches, so no psyche line is
  // expected when both are set, and online_only empties the offline list without changing the
  // online one.
  const Case cases[] = {
      {false, false, false, online, offline},
      {true, false, false, online, {}},
      {false, true, false, {"live-alive live live"}, {"live-dead-no-ready live live"}},
      {false, false, true, with(online, "psyche-alive psyche"),
       with(offline, "psyche-dead psyche")},
      {false, true, true, {"live-alive live live"}, {"live-dead-no-ready live live"}},
      {true, true, true, {"live-alive live live"}, {}},
      {true, false, true, with(online, "psyche-alive psyche"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "online_only " << c.online_only << ", live_only "
                                      << c.live_only << ", include_psyches " << c.include_psyches);
    // All cases run on the same home, so a spool created by an earlier call is still there for the
    // next one and must not change the outcome.
    const ListOutcome outcome =
        list_result(home.as_home(), c.online_only, c.live_only, c.include_psyches);
    EXPECT_EQ(summary(outcome.online, true), c.online);
    EXPECT_EQ(summary(outcome.offline, false), c.offline);
  }

  // Perches that no filter reports never had their spools opened.
  for (const char* id : {"no-record", "spine-alive", "touch-alive", "working-alive"}) {
    EXPECT_FALSE(fs::exists(home.perch(id) / "spool.db")) << id;
  }
  // The counterpart to the checks above: a reported perch does get a spool, even when offline, so
  // the missing files really show that the other perches were skipped.
  EXPECT_TRUE(fs::exists(home.perch("listener-dead") / "spool.db"));
}

// The names are written in the expected order, which is also the byte order of their UTF-8 form.
TEST(ListResult, SortsByCodePoint) {
  testing::TempHome home;
  // U+1F600 sorts after U+FF21 by code point, though not by UTF-16 unit.
  std::vector<std::string> names = {"A",
                                    "Zed",
                                    "a",
                                    "ab",
                                    "abc",
                                    "alpha",
                                    "b",
                                    "z",
                                    "\xC3\xA9",
                                    "\xEF\xBC\xA1",
                                    "\xF0\x9F\x98\x80"};
  // Creating "A" first and then looking for "a" reveals whether the file system folds case, before
  // the remaining directories are made.
  ASSERT_TRUE(make_perch_dir(home.perch("A"), std::nullopt, true));
  if (fs::exists(home.perch("a"))) {
    // A file system that folds case (Windows) cannot hold both; "A" before
    // "ab" still shows that case is not folded in the order.
    names.erase(std::find(names.begin(), names.end(), "a"));
  }
  // Created in reverse, so a listing that merely kept creation order would fail. "A" is made a
  // second time here, which relies on make_perch_dir accepting an existing directory.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    ASSERT_TRUE(make_perch_dir(home.perch(*it), std::nullopt, true));
  }
  std::vector<std::string> listed;
  for (const PerchInfo& p : list_result(home.as_home(), false, false, false).online)
    listed.push_back(p.id);
  EXPECT_EQ(listed, names);
}

TEST(ListResult, PendingCounts) {
  testing::TempHome home;
  const fs::path veskery = home.as_home().make_veskery();
  ASSERT_TRUE(make_perch_dir(home.perch("two"), std::nullopt, true));
  ASSERT_TRUE(spool_message("two", "x", "first", veskery).has_value());
  ASSERT_TRUE(spool_message("two", "x", "second", veskery).has_value());
  ASSERT_TRUE(make_perch_dir(home.perch("unopenable"), std::nullopt, true));
  // A directory where the spool file belongs makes opening it fail. The perch must still be
  // listed, with a count of 0.
  fs::create_directories(home.perch("unopenable") / "spool.db");

  const ListOutcome outcome = list_result(home.as_home(), false, false, false);
  // Fatal, because the lines below index both elements.
  ASSERT_EQ(outcome.online.size(), 2u);
  EXPECT_EQ(outcome.online[0].id, "two");
  EXPECT_EQ(outcome.online[0].pending, 2u);
  EXPECT_EQ(outcome.online[1].id, "unopenable");
  EXPECT_EQ(outcome.online[1].pending, 0u);
}

// An empty home is not an error: the call itself must leave the veskery directory in place and
// return two empty lists.
TEST(ListResult, FreshHomeGetsVeskeryAndListsNothing) {
  testing::TempHome home;
  const ListOutcome outcome = list_result(home.as_home(), false, false, false);
  EXPECT_TRUE(fs::is_directory(home.veskery()));
  EXPECT_TRUE(outcome.online.empty());
  EXPECT_TRUE(outcome.offline.empty());
}

TEST(ListResult, NameThatIsNotUnicodeIsReplacedAndNoSpoolIsMadeForIt) {
  testing::TempHome home;
  fs::path::string_type name = fs::path("bad").native();
  // A byte that is not UTF-8 on POSIX; an unpaired surrogate on Windows.
  name += static_cast<fs::path::value_type>(sizeof(fs::path::value_type) == 1 ? 0xFF : 0xD800);
  const fs::path dir = home.veskery() / fs::path(name);
  std::error_code ec;
  // The error_code overload reports a refused name instead of throwing, so the test can skip on
  // file systems that reject it.
  if (!fs::create_directories(dir, ec) || ec) {
    GTEST_SKIP() << "this file system cannot hold such a name: " << ec.message();
  }
  ASSERT_TRUE(make_perch_dir(dir, std::nullopt, true));

  const ListOutcome outcome = list_result(home.as_home(), false, false, false);
  ASSERT_EQ(outcome.online.size(), 1u);
  // The three bytes are the UTF-8 form of U+FFFD, the replacement character, standing in for the
  // one bad unit.
  EXPECT_EQ(outcome.online[0].id, "bad\xEF\xBF\xBD");
  EXPECT_EQ(outcome.online[0].pending, 0u);
  // Counting under the replaced name would have made a second perch.
  EXPECT_FALSE(fs::exists(home.perch("bad\xEF\xBF\xBD")));
}

TEST(ListResult, LinksAreFollowed) {
  testing::TempHome home;
  // Lies outside the veskery, so the listing can reach it only through the link made below.
  const fs::path outside = home.root() / "elsewhere";
  ASSERT_TRUE(make_perch_dir(outside, std::nullopt, true));
  testing::write_text(home.root() / "file", "");
  // The parent directory must exist before links can be created in it.
  fs::create_directories(home.veskery());
  std::error_code ec;
  fs::create_directory_symlink(outside, home.perch("linked"), ec);
  // Only the first link decides whether to skip. Once one has succeeded, a failure on the later
  // two counts as a test failure.
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  fs::create_symlink(home.root() / "file", home.perch("file-link"), ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::create_directory_symlink(home.root() / "missing", home.perch("dangling"), ec);
  ASSERT_FALSE(ec) << ec.message();

  const ListOutcome outcome = list_result(home.as_home(), false, false, false);
  // The links to a plain file and to a missing target do not lead to directories, so "linked" is
  // the sole entry, listed under the link's name and not as "elsewhere".
  ASSERT_EQ(outcome.online.size(), 1u);
  EXPECT_EQ(outcome.online[0].id, "linked");
  EXPECT_TRUE(outcome.offline.empty());
}

}  // namespace
}  // namespace kelv
