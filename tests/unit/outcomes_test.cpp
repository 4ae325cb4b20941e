/*
 * Pins the exact JSON text that to_json gives for the outcome types. Each test builds an outcome
 * by aggregate initialization, renders it through the json helper and compares the whole string,
 * so key order, spacing and escapes all count. Most expected texts are written out by hand; the
 * recv test also takes its expectation from nlohmann::ordered_json. The tests share no state and
 * can run in any order.
 */
#include "vesk/outcomes.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace kelv {
namespace {

// A failed rendering is recorded without ending the test, and the empty string returned in its
// place then fails the caller's comparison too, so the log shows which outcome was meant.
std::string json(const auto& outcome) {
  auto r = to_json(outcome);
  EXPECT_TRUE(r.has_value());
  return r ? r.value() : std::string{};
}

TEST(OutcomesJson, RendersTheDocumentedExamplesByteForByte) {
  EXPECT_EQ(json(SendOutcome{"test", SendStatus::no_perch, false}),
            R"({"target":"test","status":"no_perch","queued":false})");
  EXPECT_EQ(json(RingOutcome{"target", RingStatus::queued, std::nullopt}),
            R"({"target":"target","status":"queued","reply":null})");
  EXPECT_EQ(json(WhoamiOutcome{"test-agent", true}), R"({"vesk_id":"test-agent","is_live":true})");
  EXPECT_EQ(
      json(ListOutcome{{PerchInfo{"agent1", 3, "listener", true, false}}, {}}),
      R"({"online":[{"id":"agent1","pending":3,"state":"listener","online":true,"is_live":false}],"offline":[]})");
  EXPECT_EQ(json(StopOutcome{{"agent1"}, StopMode::single}),
            R"({"stopped":["agent1"],"mode":"single"})");
  EXPECT_EQ(
      json(DoctorOutcome{{DoctorCheck{"test-check", "pass", "all good"}}, 1, 0, 0}),
      R"({"checks":[{"name":"test-check","status":"pass","detail":"all good"}],"pass_count":1,"warn_count":0,"fail_count":0})");
}

// Empty lists keep their keys and render as []. A reply that is present but empty renders as "",
// distinct from the null that std::nullopt gives.
TEST(OutcomesJson, EmptyListsAndPresentReply) {
  EXPECT_EQ(json(ListOutcome{}), R"({"online":[],"offline":[]})");
  EXPECT_EQ(json(StopOutcome{{}, StopMode::all}), R"({"stopped":[],"mode":"all"})");
  EXPECT_EQ(json(RingOutcome{"t", RingStatus::sent_and_replied, std::string("")}),
            R"({"target":"t","status":"sent_and_replied","reply":""})");
}

// The tables are written by hand, so a new enumerator is covered only once a row is added here.
TEST(OutcomesJson, EveryEnumerationText) {
  const std::pair<SendStatus, const char*> send[] = {{SendStatus::sent, "sent"},
                                                     {SendStatus::queued, "queued"},
                                                     {SendStatus::no_perch, "no_perch"},
                                                     {SendStatus::empty_message, "empty_message"}};
  // The text is spliced between two raw literals: "sent" gives
  // {"target":"x","status":"sent","queued":false}.
  for (const auto& [status, text] : send) {
    EXPECT_EQ(json(SendOutcome{"x", status, false}),
              std::string(R"({"target":"x","status":")") + text + R"(","queued":false})");
  }
  const std::pair<RingStatus, const char*> ring[] = {
      {RingStatus::sent_and_replied, "sent_and_replied"},
      {RingStatus::queued, "queued"},
      {RingStatus::no_perch, "no_perch"},
      {RingStatus::empty_message, "empty_message"}};
  for (const auto& [status, text] : ring) EXPECT_STREQ(json_text(status), text);
}

TEST(OutcomesJson, LargestIntegersRenderInFull) {
  // 2^64 - 1 fits neither a signed 64-bit integer nor a double exactly, so a detour through either
  // would change the digits.
  const auto max64 = std::numeric_limits<std::uint64_t>::max();
  const auto max32 = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(
      json(ListOutcome{{}, {PerchInfo{"a", max64, "live", false, true}}}),
      R"({"online":[],"offline":[{"id":"a","pending":18446744073709551615,"state":"live","online":false,"is_live":true}]})");
  EXPECT_EQ(json(DoctorOutcome{{}, max32, 0, max32}),
            R"({"checks":[],"pass_count":4294967295,"warn_count":0,"fail_count":4294967295})");
  EXPECT_EQ(
      json(ListOutcome{{PerchInfo{"a", 0, "s", true, false}}, {}}),
      R"({"online":[{"id":"a","pending":0,"state":"s","online":true,"is_live":false}],"offline":[]})");
}

TEST(OutcomesJson, EscapesExactlyAsSpecified) {
  struct Case {
    std::string text;
    // Includes the surrounding quotes, so it can be spliced into the array as it is.
    std::string rendered;
  };
  const Case cases[] = {
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"ünï-π ☃ 😀", "\"ünï-π ☃ 😀\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json(StopOutcome{{c.text}, StopMode::single}),
              R"({"stopped":[)" + c.rendered + R"(],"mode":"single"})")
        << "text: " << c.text;
  }
}

TEST(OutcomesJson, NoSpaceOutsideStrings) {
  // The spaces in "a b" and "x y" must survive, while none may appear between tokens.
  const DoctorOutcome d{
      {DoctorCheck{"a b", "pass", "x y"}, DoctorCheck{"c", "warn", "d"}}, 1, 1, 0};
  const std::string text = json(d);
  EXPECT_EQ(
      text,
      R"({"checks":[{"name":"a b","status":"pass","detail":"x y"},{"name":"c","status":"warn","detail":"d"}],"pass_count":1,"warn_count":1,"fail_count":0})");
}

TEST(OutcomesJson, RecvRendersLikeTheDocumentRenderer) {
  EXPECT_EQ(json(RecvOutcome{"p", {}}), R"({"id":"p","messages":[]})");
  EXPECT_EQ(json(RecvOutcome{"p", {{12, "bob", "hi", 1765870000}, {13, "", "", -1}}}),
            R"({"id":"p","messages":[{"seq":12,"from":"bob","body":"hi","at":1765870000},)"
            R"({"seq":13,"from":"","body":"","at":-1}]})");
  // recv writes its line without building a document; for every kind of
  // text it must give what the document renderer gives.
  const std::string texts[] = {
      "",
      "plain text",
      "é ☃ 𝄞",
      "\"quoted\"",
      "back\\slash",
      "tab\there",
      "line\nfeed\r",
      "esc\x1b bell\x07",
      "del\x7f / slash",
      "\xff",
      "ok\xff!",
      "cut \xc3",
      "cut \xe2\x82",
      "\xed\xa0\x80 surrogate",
      "\xc0\xaf over",
      "\xf4\x90\x80\x80 beyond",
      std::string("nul\0byte", 8),
  };
  for (const auto& text : texts) {
    // The lowest value has no positive counterpart in 64 bits, so digits made by negating it first
    // would go wrong.
    const auto min = std::numeric_limits<std::int64_t>::min();
    const auto max = std::numeric_limits<std::int64_t>::max();
    // ordered_json keeps insertion order; plain json would sort the keys and put "at" first.
    // Doubling the text around a line feed tries a cut sequence such as \xe2\x82 both before
    // another byte, in the body, and at the end of a string.
    nlohmann::ordered_json document{
        {"id", text},
        {"messages", {{{"seq", max}, {"from", text}, {"body", text + "\n" + text}, {"at", min}}}}};
    // Here -1 asks for compact output, false leaves non-ASCII text unescaped, and replace
    // substitutes U+FFFD for invalid UTF-8, where the default handler would throw.
    EXPECT_EQ(json(RecvOutcome{text, {{max, text, text + "\n" + text, min}}}),
              document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
        << text;
  }
}

}  // namespace
}  // namespace kelv
