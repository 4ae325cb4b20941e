/*
 * Tests the envelope text and its length frame, then delivery of such frames to a registered
 * listener, with the spool as the fallback. The envelope tests work on strings alone: formatting,
 * framing, parsing, and finding the sender in text that is still arriving. The delivery tests
 * share a fixture that writes registry rows straight into the database, so a row can pair any
 * address with any process id. Each then looks at up to four results: the reported kind, the
 * frames the listener saw, the spool's contents and whether the row is still there.
 */
#include "wire/delivery.h"
#include "wire/envelope.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "store/home.h"
#include "store/registry.h"
#include "store/spool.h"
#include "support/child_process.h"
#include "support/loopback_listener.h"
#include "support/result_assertions.h"
#include "support/sqlite_files.h"
#include "support/temp_home.h"

namespace kelv {
namespace {
namespace fs = std::filesystem;
using testing::LoopbackListener;

// Builds the string byte by byte so that zero bytes are kept; a plain literal would end at the
// first one.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

const std::string kUmlauts = "\xC3\xA4\xC3\xB6\xC3\xBC";  // 3 characters, 6 bytes

// The length covers the header, the body and the final LF, but not its own four bytes. For sender
// a and body hi that is 13 for the prefix, 1 for the id, 1 for LF and 3 for the body with its LF:
// 18, or 0x12.
TEST(Envelope, FramesAreTheLengthInBytesThenTheText) {
  struct Case {
    const char* name;
    std::string reply_to, body, frame;
  };
  const Case cases[] = {
      {"reply-to header", "a", "hi", bytes({0, 0, 0, 0x12}) + "__REPLY_TO__:a\nhi\n"},
      {"empty sender: no header", "", "hi", bytes({0, 0, 0, 3}) + "hi\n"},
      {"empty body", "", "", bytes({0, 0, 0, 1}) + "\n"},
      {"body sent unchanged", "s", "x\n__REPLY_TO__:b\n",
       bytes({0, 0, 0, 0x21}) + "__REPLY_TO__:s\nx\n__REPLY_TO__:b\n\n"},
      {"length counts bytes", "", kUmlauts, bytes({0, 0, 0, 7}) + kUmlauts + "\n"},
      // Without a header the body would name a sender of its own choosing.
      {"empty sender, body with the prefix: an empty header", "", "__REPLY_TO__:carol\nhi",
       bytes({0, 0, 0, 0x24}) + "__REPLY_TO__:\n__REPLY_TO__:carol\nhi\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // format_envelope gives the text alone, so the four length bytes are cut from the expected
    // frame.
    EXPECT_EQ(format_envelope(c.reply_to, c.body), c.frame.substr(4));
    const auto frame = frame_envelope(c.reply_to, c.body);
    ASSERT_OK(frame);
    EXPECT_EQ(*frame, c.frame);
  }
}

TEST(Envelope, LengthPrefixIsBigEndianAndRefusesWhatDoesNotFit) {
  const std::pair<std::uint64_t, std::string> fits[] = {
      {0, bytes({0, 0, 0, 0})},
      {0x01020304, bytes({1, 2, 3, 4})},
      {0xFFFFFFFF, bytes({0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const auto& [count, expected] : fits) {
    const auto prefix = length_prefix(count);
    ASSERT_TRUE(prefix.has_value()) << count;
    EXPECT_EQ(std::string(prefix->begin(), prefix->end()), expected) << count;
  }
  // This is the first count that needs a fifth byte; one less still fits, as FF FF FF FF.
  EXPECT_FALSE(length_prefix(0x100000000).has_value());
}

// Parsing removes at most one final LF, so a body that ends in LF keeps its own. A header counts
// only at the very start and only when its line is ended by LF; otherwise the text is all body and
// the sender is empty.
TEST(Envelope, ParsingGivesBackTheReplyToIdAndTheBody) {
  struct Case {
    const char* name;
    std::string text, reply_to, body;
  };
  const Case cases[] = {
      {"header", "__REPLY_TO__:bob\nhi\n", "bob", "hi"},
      {"no header", "hi\n", "", "hi"},
      {"empty body", "__REPLY_TO__:bob\n\n", "bob", ""},
      {"only the final LF", "\n", "", ""},
      {"body keeps its own LFs", "__REPLY_TO__:a\nx\n\ny\n\n", "a", "x\n\ny\n"},
      {"body may hold the prefix", "__REPLY_TO__:a\n__REPLY_TO__:b\n", "a", "__REPLY_TO__:b"},
      {"no final LF: all kept", "__REPLY_TO__:a\nhi", "a", "hi"},
      {"header without LF is body", "__REPLY_TO__:a", "", "__REPLY_TO__:a"},
      {"empty reply-to header", "__REPLY_TO__:\nhi\n", "", "hi"},
      {"prefix not at the start", " __REPLY_TO__:a\nhi\n", "", " __REPLY_TO__:a\nhi"},
      {"bytes kept as they are", "\xff\xfe\n", "", "\xff\xfe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Envelope e = parse_envelope(c.text);
    EXPECT_EQ(e.reply_to, c.reply_to);
    EXPECT_EQ(e.body, c.body);
  }
  // What format_envelope writes reads back unchanged.
  for (const auto& [reply_to, body] :
       std::vector<std::pair<std::string, std::string>>{{"bob", "hi"},
                                                        {"", "hi"},
                                                        {"a", ""},
                                                        {"a", "x\n"},
                                                        {"", kUmlauts},
                                                        {"", "__REPLY_TO__:carol\nhi"},
                                                        {"", "__REPLY_TO__:"}}) {
    // The last pair shows why an empty header is written: the body __REPLY_TO__: followed by the
    // final LF would otherwise read back as an empty header with an empty body.
    const Envelope e = parse_envelope(format_envelope(reply_to, body));
    EXPECT_EQ(e.reply_to, reply_to);
    EXPECT_EQ(e.body, body);
  }
}

// There are three answers: nullopt while more text could still change the result, an empty string
// once no sender is certain, and otherwise the id. __REPLY_X is settled at its ninth character,
// where it departs from the prefix.
TEST(Envelope, TheSenderIsKnownAsSoonAsTheTextSoFarSettlesIt) {
  struct Case {
    const char* name;
    std::string received;
    // True when no more text will come, which turns an unfinished header into body.
    bool whole;
    std::optional<std::string> sender;
  };
  const Case cases[] = {
      {"nothing yet", "", false, std::nullopt},
      {"a beginning of the prefix", "__REPLY_T", false, std::nullopt},
      {"the prefix, no id yet", "__REPLY_TO__:bo", false, std::nullopt},
      {"the header line whole", "__REPLY_TO__:bob\nhal", false, "bob"},
      {"an empty header line", "__REPLY_TO__:\nhi", false, ""},
      {"cannot begin with the prefix", "__REPLY_X", false, ""},
      {"plain body", "hello", false, ""},
      {"whole, a header without its LF is body", "__REPLY_TO__:bob", true, ""},
      {"whole, a beginning of the prefix is body", "__REPLY", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sender = reply_to_so_far(c.received, c.whole);
    // A present value is copied into a std::string so that both sides of the comparison have the
    // same type.
    EXPECT_EQ(sender ? std::optional<std::string>(*sender) : std::nullopt, c.sender);
    // Once known, it is what the whole envelope will say.
    if (sender && c.whole) {
      EXPECT_EQ(*sender, parse_envelope(c.received).reply_to);
    }
  }
}

// The header ends at the first LF, so an id holding one would spill into the body. The error text
// shows the break escaped, which keeps the message on one line.
TEST(Envelope, SenderIdsHoldNoLineBreak) {
  for (const char* id : {"", "bob", "a b", "\xff", "__REPLY_TO__:x"}) {
    EXPECT_EQ(invalid_sender_id(id), std::nullopt) << id;
  }
  EXPECT_EQ(invalid_sender_id("bob\nmallory"),
            "invalid sender id: bob\\nmallory (a sender id holds no line break)");
  EXPECT_EQ(invalid_sender_id("\r"), "invalid sender id: \\r (a sender id holds no line break)");
}

class DeliverTest : public testing::HomeTest {
 protected:
  // Opening the registry first makes sure the database is there before the raw insert. The values
  // are pasted into the SQL, so id and address must hold no single quote; pid goes in unquoted,
  // which lets a test store numbers such as 0 or -1.
  void register_agent(const std::string& id, const std::string& address, const std::string& pid) {
    ASSERT_OK(open_registry(veskery_));
    testing::exec_sql(veskery_ / ".registry", "INSERT INTO agents VALUES ('" + id + "', '" +
                                                  address + "', " + pid + ", 'now')");
  }
  bool registered(const std::string& id) const {
    return registry_address(id, veskery_).has_value();
  }
  std::int64_t pending(const std::string& id) const {
    auto count = pending_count(id, veskery_);
    EXPECT_OK(count);
    // No count is negative, so a failed read cannot match an expected number.
    return count ? *count : -1;
  }
  // Expects exactly one pending message, so each use needs an id that has had nothing spooled
  // before.
  void expect_spooled(const Delivery& d, const std::string& id) const {
    EXPECT_EQ(d.kind, DeliveryKind::spooled) << d.reason;
    EXPECT_EQ(pending(id), 1);
    EXPECT_TRUE(path_exists(home_.perch(id) / ".has-messages"));
  }

  const std::string dead_pid_ = "0";  // never alive: the row is kept only when nothing is learned
  // The test process itself, which is sure to be running for the whole test.
  const std::string live_pid_ = std::to_string(current_process_id());
};

TEST_F(DeliverTest, WritesOneWholeFramePerMessageToTheListener) {
  LoopbackListener listener;
  register_agent("agent", listener.address(), live_pid_);
  EXPECT_EQ(deliver(home_.as_home(), "agent", "a", "hi").kind, DeliveryKind::written);
  EXPECT_EQ(deliver(home_.as_home(), "agent", "", kUmlauts).kind, DeliveryKind::written);
  EXPECT_EQ(listener.finish(),
            (std::vector<std::string>{bytes({0, 0, 0, 0x12}) + "__REPLY_TO__:a\nhi\n",
                                      bytes({0, 0, 0, 7}) + kUmlauts + "\n"}));
  // Nothing was spooled: the perch directory was never made.
  EXPECT_FALSE(path_exists(home_.perch("agent")));
}

// A refused connection alone does not remove a row. It goes for a dead pid and for 0, and stays
// for a live process and for -1, which is no usable pid and so proves nothing.
TEST_F(DeliverTest, RefusedConnectionRemovesTheRowOnlyWhenItsProcessIsDead) {
  struct Case {
    const char* name;
    std::string pid;
    bool row_kept;
  };
  const Case cases[] = {
      {"dead pid", std::to_string(testing::dead_pid()), false},
      {"pid 0", "0", false},
      {"live pid", live_pid_, true},
      {"pid out of range", "-1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate id for each case keeps the pending count at one.
    const std::string id = std::string("refused ") + c.name;
    register_agent(id, testing::refused_address(), c.pid);
    expect_spooled(deliver(home_.as_home(), id, "from", "body"), id);
    EXPECT_EQ(registered(id), c.row_kept);
  }
}

TEST_F(DeliverTest, WithoutAUsableAddressTheMessageIsSpooled) {
  LoopbackListener listener;
  const std::string port = listener.address().substr(listener.address().rfind(':'));
  register_agent("by-name", "localhost" + port, dead_pid_);
  expect_spooled(deliver(home_.as_home(), "by-name", "from", "body"), "by-name");
  EXPECT_TRUE(registered("by-name"));  // no connection was tried, so nothing was learned

  expect_spooled(deliver(home_.as_home(), "unregistered", "from", "body"), "unregistered");
  EXPECT_TRUE(listener.finish().empty());
}

// A listener confirms a frame by closing in order once it has stored it;
// anything else (a reset, or no answer within the wait) leaves the message to
// the spool.
TEST_F(DeliverTest, TheListenersCloseDecidesWhetherTheMessageIsSpooled) {
  struct Case {
    const char* name;
    LoopbackListener::Mode mode;
    bool spooled;
  };
  const Case cases[] = {
      {"orderly close", LoopbackListener::Mode::frame_then_close, false},
      {"reads to the end, then closes", LoopbackListener::Mode::read_all, false},
      {"reset", LoopbackListener::Mode::frame_then_reset, true},
      {"no answer", LoopbackListener::Mode::frame_then_hold, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("ending ") + c.name;
    LoopbackListener listener(c.mode);
    register_agent(id, listener.address(), live_pid_);
    // The result is kept and judged only after finish(), so the frame is checked first for every
    // ending, including those that spool. Its length is 0x17, or 23: 18 for the header line with
    // from, and 5 for body and its LF.
    const Delivery d = deliver(home_.as_home(), id, "from", "body");
    // The listener saw the whole frame every time.
    EXPECT_EQ(listener.finish(),
              std::vector<std::string>{bytes({0, 0, 0, 0x17}) + "__REPLY_TO__:from\nbody\n"});
    if (c.spooled) {
      expect_spooled(d, id);
    } else {
      EXPECT_EQ(d.kind, DeliveryKind::written) << d.reason;
      // A confirmed message must leave no trace on disk, not even the perch directory.
      EXPECT_FALSE(path_exists(home_.perch(id)));
    }
    EXPECT_TRUE(registered(id)) << "the listener answered: its row stays";
  }
}

// A listener that accepts and then takes no bytes cannot hold a sender: the
// write gives up and the message is spooled.
TEST_F(DeliverTest, AListenerThatNeverReadsGetsTheMessageSpooled) {
  LoopbackListener listener(LoopbackListener::Mode::hold_unread);
  register_agent("deaf", listener.address(), live_pid_);
  const std::string body(32 * 1024 * 1024, 'x');  // far more than the socket buffers hold
  expect_spooled(deliver(home_.as_home(), "deaf", "from", body), "deaf");
  // One entry shows that the connection was made, so the message was spooled because of the
  // stalled write and not for want of a listener.
  EXPECT_EQ(listener.finish().size(), 1u);
}

// The registered process has ended: its port may be anyone's now, so nobody
// there is written to, and its row goes.
TEST_F(DeliverTest, ADeadRegisteredProcessIsNeverConnectedTo) {
  LoopbackListener listener(LoopbackListener::Mode::read_all);
  // The address is live and only the pid is dead, so an empty result from finish() shows that the
  // pid was looked at before connecting.
  register_agent("gone", listener.address(), std::to_string(testing::dead_pid()));
  expect_spooled(deliver(home_.as_home(), "gone", "from", "body"), "gone");
  EXPECT_EQ(listener.finish(), std::vector<std::string>{}) << "no connection was made";
  EXPECT_FALSE(registered("gone"));
}

TEST_F(DeliverTest, FailedWriteSpoolsAndKeepsTheRow) {
  // Far more than the socket buffers hold, so the write is still going when
  // the peer resets the connection (which must not raise SIGPIPE).
  LoopbackListener listener(LoopbackListener::Mode::reset_mid_read);
  register_agent("agent", listener.address(), live_pid_);
  const std::string body(32 << 20, 'x');
  expect_spooled(deliver(home_.as_home(), "agent", "from", body), "agent");
  // The registered process is alive, so a broken connection is no reason to drop its row.
  EXPECT_TRUE(registered("agent"));
}

// Many messages at once: each goes on as deliver() would take it, in order,
// and what the host does not confirm lands in the spool in its order.
TEST_F(DeliverTest, DeliverAllHandsOnEveryMessageInItsOrder) {
  const std::vector<std::string> texts = {"one", "two",   "three", "four", "five",
                                          "six", "seven", "eight", "nine", "ten"};
  // These views point into texts, which must therefore stay alive and unchanged for the whole
  // test.
  const std::vector<std::string_view> bodies(texts.begin(), texts.end());
  std::vector<std::string> frames;
  // Built with the same sender and order as the deliveries, to compare with what the listener
  // collects.
  for (const auto& text : texts) frames.push_back(frame_envelope("from", text).value());
  struct Case {
    const char* name;
    std::optional<LoopbackListener::Mode> mode;  // none: no listener at the address
    DeliveryKind kind;
  };
  const Case cases[] = {
      {"confirmed", LoopbackListener::Mode::frame_then_close, DeliveryKind::written},
      {"reset", LoopbackListener::Mode::frame_then_reset, DeliveryKind::spooled},
      {"refused", std::nullopt, DeliveryKind::spooled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("many ") + c.name;
    // Empty in the refused case, where an address that refuses connections is registered instead.
    std::optional<LoopbackListener> listener;
    if (c.mode) listener.emplace(*c.mode);
    register_agent(id, listener ? listener->address() : testing::refused_address(), live_pid_);
    // Filled by the callback with each message's index; comparing it with 0 to 9 catches a
    // missing, repeated or misplaced report.
    std::vector<std::size_t> told;
    const auto deliveries = deliver_all(
        home_.as_home(), id, "from", bodies,
        [&](std::size_t i, const Delivery& d) {
          told.push_back(i);
          EXPECT_EQ(d.kind, c.kind);
        },
        3);
    ASSERT_EQ(deliveries.size(), bodies.size());
    EXPECT_EQ(told, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}))
        << "each once, in order";
    for (const Delivery& d : deliveries) EXPECT_EQ(d.kind, c.kind) << d.reason;
    // A frame a connection, in order.
    if (listener) {
      EXPECT_EQ(listener->finish(), frames);
    }
    const fs::path spool = home_.perch(id) / "spool.db";
    if (c.kind == DeliveryKind::written) {
      EXPECT_FALSE(path_exists(spool));
    } else {
      // Sorting by id gives the order of insertion, so this checks that all ten bodies were
      // spooled and that none overtook another.
      EXPECT_EQ(testing::query_texts(spool, "SELECT body FROM messages ORDER BY id"), texts);
    }
  }
  // Nowhere to go at all: each says why it was lost.
  testing::write_text(home_.perch("blocked"), "a file, not a directory");
  // A regular file stands where the perch directory belongs, so the spool cannot be created, and
  // no row was registered for this id. The call still returns a result for each message instead of
  // stopping at the first loss.
  for (const Delivery& d : deliver_all(home_.as_home(), "blocked", "from", bodies)) {
    EXPECT_EQ(d.kind, DeliveryKind::lost);
    EXPECT_FALSE(d.reason.empty());
  }
}

TEST_F(DeliverTest, ReportsTheLossWhenTheSpoolCannotBeWritten) {
  testing::write_text(home_.perch("blocked"), "a file, not a directory");
  // The expected reason comes from making the spool fail directly with the same arguments, so the
  // test does not depend on the wording of the error, only on deliver() passing it on unchanged.
  const auto expected = spool_message("blocked", "from", "body", veskery_);
  ASSERT_FALSE(expected.has_value());
  const Delivery d = deliver(home_.as_home(), "blocked", "from", "body");
  EXPECT_EQ(d.kind, DeliveryKind::lost);
  EXPECT_EQ(d.reason, expected.error().message);
}

}  // namespace
}  // namespace kelv
