/*
 * Checks how send_result classifies and routes one message, and how trim_white_space cleans a
 * body. The send tests build perches under a fresh TempHome, send, and compare the returned status
 * with where the body ended up: in the perch's spool.db, read back through spooled, or at a
 * LoopbackListener whose address was put into the registry. Status and destination are checked
 * apart because they are independent: ready marker and recorded pids choose between sent and
 * queued, while the listener's answer decides whether the spool gets a row. Unusable targets and
 * blank bodies are ordinary results; a message that can be neither delivered nor stored is an
 * error.
 */
#include "vesk/send.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/text.h"
#include "store/home.h"
#include "store/registry.h"
#include "support/child_process.h"
#include "support/loopback_listener.h"
#include "support/perches.h"
#include "support/result_assertions.h"
#include "support/sqlite_files.h"
#include "support/temp_home.h"

namespace kelv {
namespace {
namespace fs = std::filesystem;
using testing::make_perch_dir;
using testing::perch_record;

// The bodies stored in the perch's spool; absent when it has none.
std::optional<std::vector<std::string>> spooled(const fs::path& perch) {
  const fs::path file = perch / "spool.db";
  // Keeps "no spool was made" (nullopt) apart from "a spool without rows" (an empty vector), so
  // expecting nullopt also proves that the send created no database.
  if (!fs::exists(file)) return std::nullopt;
  return testing::query_texts(file, "SELECT body FROM messages ORDER BY id");
}

// The table follows the order of the checks: a missing directory wins over a blank body, a blank
// body over liveness. Liveness needs the ready marker; with it, a target counts as gone only if
// its record gives a numeric pid that is dead and no living parent. A missing, broken or text-pid
// record therefore still yields sent.
TEST(SendResult, StatusFollowsPerchAndLiveness) {
  testing::TempHome home;
  auto sleeper = testing::start_sleeper();
  ASSERT_TRUE(sleeper.has_value());
  const std::uint32_t alive = sleeper->pid();
  const std::uint32_t dead = testing::dead_pid();

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setup;  // given the perch directory
    const char* body;
    SendStatus status;
  };
  // Builds a setup step to be run later from the table. The inner lambda copies record and ready,
  // since this lambda's parameters are gone by then, and returns void because ASSERT_TRUE demands
  // it.
  const auto perch = [](std::optional<std::string> record, bool ready) {
    return [=](const fs::path& dir) { ASSERT_TRUE(make_perch_dir(dir, record, ready)); };
  };
  // Leaves the perch directory uncreated, which is what the no_perch cases need.
  const auto nothing = [](const fs::path&) {};
  const Case cases[] = {
      {"no directory", nothing, "hello", SendStatus::no_perch},
      {"no directory, blank body", nothing, "   ", SendStatus::no_perch},
      {"directory, blank body", perch(std::nullopt, false), "   ", SendStatus::empty_message},
      {"ready, blank body", perch(std::nullopt, true), " \t\r\n", SendStatus::empty_message},
      {"directory without ready", perch(std::nullopt, false), "hello", SendStatus::queued},
      {"ready without record", perch(std::nullopt, true), "hello", SendStatus::sent},
      {"ready, record not valid", perch("{", true), "hello", SendStatus::sent},
      {"ready, pid alive", perch(perch_record("listener", alive), true), "hello", SendStatus::sent},
      {"ready, pid dead, parent alive", perch(perch_record("listener", dead, alive), true), "hello",
       SendStatus::sent},
      {"ready, pid dead, no parent", perch(perch_record("listener", dead), true), "hello",
       SendStatus::queued},
      {"ready, pid and parent dead", perch(perch_record("listener", dead, dead), true), "hello",
       SendStatus::queued},
      {"ready, pid as text", perch(perch_record("listener", "\"4242\""), true), "hello",
       SendStatus::sent},
      {"pid alive, no ready", perch(perch_record("live", alive), false), "hello",
       SendStatus::queued},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each case, perch-0, perch-1 and so on, so that no case finds the spool of an
    // earlier one.
    const std::string id = "perch-" + std::to_string(n++);
    c.setup(home.perch(id));

    const auto result = send_result(home.as_home(), id, "from", c.body);
    ASSERT_OK(result);
    EXPECT_EQ(result->target, id);
    EXPECT_STREQ(json_text(result->status), json_text(c.status));
    // The flag repeats the status: true for queued, false for sent, no_perch and empty_message.
    EXPECT_EQ(result->queued, c.status == SendStatus::queued);

    // Nothing registered a listener, so a message handed on lands in the spool.
    const bool handed_on = c.status == SendStatus::sent || c.status == SendStatus::queued;
    // For no_perch and empty_message the spool file must not even exist.
    EXPECT_EQ(spooled(home.perch(id)),
              handed_on ? std::optional<std::vector<std::string>>({"hello"}) : std::nullopt);
    // A send must not create the perch it failed to find: an empty directory would turn the next
    // send to this id from no_perch into queued.
    if (c.status == SendStatus::no_perch) {
      EXPECT_FALSE(fs::exists(home.perch(id)));
    }
  }
}

TEST(SendResult, InvalidTargetTouchesNothing) {
  testing::TempHome home;
  // Backslashes and colons are refused on every platform, not just where they mean something in a
  // path. The answer is a normal no_perch result with the id echoed unchanged, not an error.
  for (const char* id : {"", ".", "..", "a\\b", "a/b", "C:x", "../escape"}) {
    SCOPED_TRACE(id);
    const auto result = send_result(home.as_home(), id, "from", "hello");
    ASSERT_OK(result);
    EXPECT_EQ(result->target, id);
    EXPECT_STREQ(json_text(result->status), "no_perch");
    EXPECT_FALSE(result->queued);
  }
  // Not even the home was resolved on their account.
  EXPECT_FALSE(fs::exists(home.home()));
}

TEST(SendResult, TrimmedBodyReachesTheListenerAndTargetIsEchoed) {
  testing::TempHome home;
  const std::string id = " spaced id ";
  // Blanks around the id are part of the directory name and of the registry row, so they must
  // survive, unlike the blanks around the body.
  ASSERT_TRUE(make_perch_dir(home.perch(id), std::nullopt, false));
  testing::LoopbackListener listener;
  // Opened for its side effect: the agents table must exist before the raw INSERT below.
  ASSERT_TRUE(open_registry(home.as_home().make_veskery()).has_value());
  // The row carries the test's own pid, a process certain to be alive while the send runs.
  testing::exec_sql(home.veskery() / ".registry",
                    "INSERT INTO agents (id, address, pid, started) VALUES ('" + id + "', '" +
                        listener.address() + "', " + std::to_string(current_process_id()) +
                        ", 'now')");

  const auto result = send_result(home.as_home(), id, "me", "  hi  ");
  ASSERT_OK(result);
  // Not live (no ready marker), so "queued" even though the listener took it.
  EXPECT_EQ(result->target, id);
  EXPECT_STREQ(json_text(result->status), "queued");
  EXPECT_TRUE(result->queued);
  // The frame is a four-byte length, high byte first, followed by the text. Here the header line
  // has 16 bytes and "hi\n" has 3, so the length is 19 and fits the last byte: 00 00 00 13. The
  // zero bytes need an explicit count of 3, as the literal alone would end at the first of them.
  const std::string text = "__REPLY_TO__:me\nhi\n";
  EXPECT_EQ(listener.finish(), std::vector<std::string>{std::string("\0\0\0", 3) +
                                                        static_cast<char>(text.size()) + text});
  EXPECT_EQ(spooled(home.perch(id)), std::nullopt);
}

// The listener's answer decides where the message ends up, never the status.
TEST(SendResult, StatusFollowsLivenessWhateverTheListenerAnswers) {
  testing::TempHome home;
  using Mode = testing::LoopbackListener::Mode;
  struct Case {
    const char* name;
    bool ready;
    Mode mode;
    const char* status;
    bool spooled;
  };
  // Crosses both markers with both answers. Reading down the table, the status column follows
  // ready alone and the spooled column follows mode alone.
  const Case cases[] = {
      {"live, stored by the listener", true, Mode::frame_then_close, "sent", false},
      {"live, refused by the listener", true, Mode::frame_then_reset, "sent", true},
      {"not live, stored by the listener", false, Mode::frame_then_close, "queued", false},
      {"not live, refused by the listener", false, Mode::frame_then_reset, "queued", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "answer-" + std::to_string(n++);
    ASSERT_TRUE(make_perch_dir(home.perch(id), std::nullopt, c.ready));
    testing::LoopbackListener listener(c.mode);
    ASSERT_TRUE(open_registry(home.as_home().make_veskery()).has_value());
    testing::exec_sql(home.veskery() / ".registry",
                      "INSERT INTO agents (id, address, pid, started) VALUES ('" + id + "', '" +
                          listener.address() + "', " + std::to_string(current_process_id()) +
                          ", 'now')");
    const auto result = send_result(home.as_home(), id, "me", "hello");
    ASSERT_OK(result);
    EXPECT_STREQ(json_text(result->status), c.status);
    // The frame arrived in the refused cases too, so their spool row comes from the failed answer
    // and not from a listener that was never reached.
    EXPECT_EQ(listener.finish().size(), 1u);
    // The spool takes the bare body, without the reply header that goes over the wire.
    EXPECT_EQ(spooled(home.perch(id)),
              c.spooled ? std::optional<std::vector<std::string>>({"hello"}) : std::nullopt);
  }
}

// With no listener registered the spool is the last resort, so blocking it loses the message. That
// must surface as an error even for a live target, whose status would otherwise be sent.
TEST(SendResult, MessageNeitherDeliveredNorStoredIsAnError) {
  testing::TempHome home;
  struct Case {
    const char* name;
    bool ready;
    bool perch_is_file;  // otherwise a directory stands where spool.db goes
  };
  const Case cases[] = {
      {"spool.db is a directory", false, false},
      {"spool.db is a directory, target live", true, false},
      {"perch is a plain file", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "lost-" + std::to_string(n++);
    if (c.perch_is_file) {
      testing::write_text(home.perch(id), "not a directory");
    } else {
      ASSERT_TRUE(make_perch_dir(home.perch(id), std::nullopt, c.ready));
      // SQLite cannot open a directory as a database, so storing fails although the perch itself
      // is fine.
      fs::create_directories(home.perch(id) / "spool.db");
    }

    const auto result = send_result(home.as_home(), id, "from", "hello");
    // The streamed text is evaluated only when the assertion fails, that is when result does hold
    // a value, so reading its status there is valid.
    ASSERT_FALSE(result.has_value()) << "status " << json_text(result->status);
    const std::string prefix = "message could not be delivered or stored: ";
    // Only the fixed prefix is compared, since the reason behind it depends on the failure and the
    // platform. The size check that follows requires that some reason is there.
    EXPECT_EQ(result.error().message.substr(0, prefix.size()), prefix);
    EXPECT_GT(result.error().message.size(), prefix.size()) << "no reason given";
  }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string body;
    std::string trimmed;
  };
  // Trimming works on whole UTF-8 characters. In "\xC2\xC2\x85x\xC2\xA0\xC2" the stray first and
  // last bytes stop it at once, though real white space lies just inside them. In "\xC2 x
  // \xC2\x85" the end loses U+0085 and then the space, leaving "\xC2 x". The U+3000 literals are
  // split before "b" because b is a hex digit and would be read into the escape.
  const Case cases[] = {
      {"", ""},
      {"  hi  ", "hi"},
      {"\t\n\v\f\r hi \r\n", "hi"},
      {" a b ", "a b"},
      {"\xC2\x85hi\xC2\x85", "hi"},                                  // U+0085
      {"\xC2\xA0hi\xC2\xA0", "hi"},                                  // U+00A0
      {"\xE1\x9A\x80hi\xE3\x80\x80", "hi"},                          // U+1680, U+3000
      {"\xE2\x80\x80\xE2\x80\x8Ahi\xE2\x80\xA8\xE2\x80\xA9", "hi"},  // U+2000, U+200A, U+2028/9
      {"\xE2\x80\xAFhi\xE2\x81\x9F", "hi"},                          // U+202F, U+205F
      {"\t\r\n\xC2\xA0\xE3\x80\x80", ""},                            // blank
      {" a\xE3\x80\x80"
       "b ",
       "a\xE3\x80\x80"
       "b"},                                                         // inner U+3000 stays
      {"\xE2\x80\x8Bhi\xEF\xBB\xBF", "\xE2\x80\x8Bhi\xEF\xBB\xBF"},  // U+200B, U+FEFF: not white
      {"\xE1\xA0\x8Ehi", "\xE1\xA0\x8Ehi"},                          // U+180E: no longer white
      // Bytes that are not UTF-8 stay, even where they resemble white space.
      {"\x85hi\xA0", "\x85hi\xA0"},  // continuation bytes alone
      {" \xFF ", "\xFF"},
      {"\xC0\xA0hi", "\xC0\xA0hi"},    // overlong space
      {"hi \xE3\x80", "hi \xE3\x80"},  // U+3000 cut short
      {"\xC2\xC2\x85x\xC2\xA0\xC2", "\xC2\xC2\x85x\xC2\xA0\xC2"},
      {"\xC2 x \xC2\x85", "\xC2 x"},  // a stray lead byte, then real U+0085
  };
  for (const Case& c : cases) {
    // The leading :: is needed, as plain testing means kelv::testing in this namespace.
    EXPECT_EQ(trim_white_space(c.body), c.trimmed) << "body: " << ::testing::PrintToString(c.body);
  }
}

}  // namespace
}  // namespace kelv
