/*
 * Checks how perch record JSON is turned into an InfoJson or refused, first from text in memory
 * and then from an info.json on disk. The text builder and the expected-value builder below share
 * one baseline record, so a case spells out just what differs from it. The acceptance table feeds
 * both builders into one loop that parses each text and compares either the record or the
 * rejection. Separate tests then cover the state words, truncated input and very deep nesting. The
 * last test gives each case its own directory and asks three readers about it, so that their
 * answers can be compared for the same file.
 */
#include "store/perch_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/text.h"
#include "support/printers.h"
#include "support/result_assertions.h"
#include "support/temp_home.h"

namespace kelv {
namespace {
namespace fs = std::filesystem;

// The four required text fields; cases add pid, state and the rest.
std::string record(std::string_view members) {
  // The fixed part ends in a comma, so members must hold at least one member and no leading comma.
  // The text is pasted in unchecked, which lets cases pass duplicate keys or broken JSON: members
  // ending in a comma give the trailing comma case.
  return std::string(R"({"vesk_id":"v","started":"s","mode":"m","session_id":"x",)") +
         std::string(members) + "}";
}

// The record that record(R"("pid":4242,"state":"live")") gives, adjusted.
InfoJson expect(const std::function<void(InfoJson&)>& adjust = {}) {
  // Value-initialised, so the optional fields start out unset. That is why a text with
  // "parent_pid":null and one without the key are both compared with a plain expect().
  InfoJson r{};
  r.vesk_id = "v";
  r.started = "s";
  r.mode = "m";
  // The number and the text form of a pid stay distinct: 4242 is expected as 4242u, while "4242"
  // is expected as a std::string and is not converted.
  r.pid = PidValue{4242u};
  r.session_id = "x";
  r.state = PerchState::Live;
  // Runs after the defaults are set, so an adjustment can override any of them. The test for an
  // empty function is needed because calling one throws std::bad_function_call.
  if (adjust) adjust(r);
  return r;
}

// One message covers every pid that is readable JSON but neither a u32 nor a string, such as -1,
// 42.0, null or []. The pid 042 case does not ask for it, because a leading zero already breaks
// the JSON number syntax.
constexpr const char* kPidError = "data did not match any variant of untagged enum PidValue";

// One row of the acceptance table. Whether expected is set decides which half of the check
// applies, and error is looked at only when it is not set.
struct Case {
  const char* name;
  // A std::string rather than a C string, so that a text can contain a NUL byte and still keep its
  // full length, as the case with a NUL after the value needs.
  std::string text;
  std::optional<InfoJson> expected;  // absent: the text must be rejected
  // Compared for equality with the whole message. Left empty, it means that only the rejection
  // itself is checked.
  std::string error = {};            // a fixed part of the rejection message, when there is one
};

Case valid(const char* name, std::string text, InfoJson expected) {
  // Leaves error at its empty default, since an accepted text has no message to compare.
  return {name, std::move(text), std::move(expected)};
}
Case invalid(const char* name, std::string text, std::string error = {}) {
  // The nullopt is what marks the row as a rejection; the loop does not look at the row's name to
  // decide.
  return {name, std::move(text), std::nullopt, std::move(error)};
}

TEST(PerchRecord, AcceptanceRules) {
  // Kept as a separate string so that cases can put bytes before or after a complete record, or
  // cut off its last character, the closing brace.
  const std::string minimal = record(R"("pid":4242,"state":"live")");
  const Case cases[] = {
      // Accepted forms.
      valid("required keys only", minimal, expect()),
      valid("pid as digits in a string", record(R"("pid":"4242","state":"live")"),
            expect([](auto& r) { r.pid = PidValue{std::string("4242")}; })),
      valid("pid as an empty string", record(R"("pid":"","state":"live")"),
            expect([](auto& r) { r.pid = PidValue{std::string()}; })),
      valid("pid 0", record(R"("pid":0,"state":"live")"),
            expect([](auto& r) { r.pid = PidValue{0u}; })),
      valid("largest pid", record(R"("pid":4294967295,"state":"live")"),
            expect([](auto& r) { r.pid = PidValue{4294967295u}; })),
      valid("parent_pid null", record(R"("pid":4242,"state":"live","parent_pid":null)"), expect()),
      valid("all optional fields",
            record(R"("pid":4242,"state":"live","parent_pid":4294967295,"parent_id":"p",)"
                   R"("agent_id":null,"cwd":"/w","project_history":["a","b"])"),
            expect([](auto& r) {
              // The text also has "agent_id":null, which is not mentioned here because null leaves
              // the field unset, as in the baseline.
              r.parent_pid = 4294967295u;
              r.parent_id = "p";
              r.cwd = "/w";
              r.project_history = {"a", "b"};
            })),
      valid("empty project_history", record(R"("pid":4242,"state":"live","project_history":[])"),
            expect()),
      valid(
          "keys in any order",
          R"({"state":"live","session_id":"x","pid":4242,"mode":"m","started":"s","vesk_id":"v"})",
          expect()),
      valid("state as an object with one key", record(R"("pid":4242,"state":{ "working" : null })"),
            expect([](auto& r) { r.state = PerchState::Working; })),
      valid("unknown keys skipped whatever they hold",
            record(R"("x":{"a":[1,{"b":null}],"pid":true},"Pid":"no","pid ":[],)"
                   R"("deep":[[[[{"":[]}]]]],"huge":-12345678901234567890123456789e99999,)"
                   R"("pid":4242,"tiny":1E-400,"s":"\ud83d\ude00\n","state":"live","t":false)"),
            expect()),
      valid("lone surrogates in skipped keys and values",
            record(R"("pid":4242,"state":"live","cut \ud83d":"\ude00 here",)"
                   R"("x":[{"\udc00":"\ud800\u0041"},"\ud800\ud800\udc00"],"y":"\udbff")"),
            expect()),
      valid("reversed surrogate pair in a skipped value",
            record(R"("pid":4242,"state":"live","x":"\udc00\ud800")"), expect()),
      valid("a key with a lone surrogate names no field",
            record(R"("pid":4242,"state":"live","pid\ud800":"x","p\udc00id":[])"), expect()),
      valid("escapes decoded",
            record(R"("pid":4242,"state":"live","cwd":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")"),
            expect([](auto& r) { r.cwd = "a\"\\/\b\f\n\r\t\u00e9\U0001F600"; })),
      valid("escaped key names its field", record(R"("p\u0069d":7,"state":"live")"),
            expect([](auto& r) { r.pid = PidValue{7u}; })),
      valid("JSON whitespace around and inside",
            " \t\r\n{ \"vesk_id\" :\n\"v\" ,\"started\":\"s\",\t"
            "\"mode\":\"m\",\"session_id\":\"x\",\"pid\":4242,\"state\":\"live\"}\r\n \t",
            expect()),
      valid("array form with ten elements", R"(["v","s","m",4242,"x","live",null,null,null,null])",
            expect()),
      valid("array form with eleven elements",
            R"(["v","s","m","7","x",{"psyche":null},1,"p","a","c",["h"]])", expect([](auto& r) {
              // Array elements are matched to fields by position: the fourth is pid, the sixth
              // state, the seventh parent_pid and the eleventh project_history. Only that last one
              // may be left out, so ten and eleven elements pass while nine and twelve fail.
              r.pid = PidValue{std::string("7")};
              r.state = PerchState::Psyche;
              r.parent_pid = 1u;
              r.parent_id = "p";
              r.agent_id = "a";
              r.cwd = "c";
              r.project_history = {"h"};
            })),

      // pid: a u32 or a string, nothing else.
      invalid("pid too large", record(R"("pid":4294967296,"state":"live")"), kPidError),
      invalid("pid far too large", record(R"("pid":99999999999999999999999,"state":"live")"),
              kPidError),
      invalid("pid negative", record(R"("pid":-1,"state":"live")"), kPidError),
      invalid("pid minus zero", record(R"("pid":-0,"state":"live")"), kPidError),
      invalid("pid with a fraction", record(R"("pid":42.0,"state":"live")"), kPidError),
      invalid("pid with an exponent", record(R"("pid":42e0,"state":"live")"), kPidError),
      invalid("pid null", record(R"("pid":null,"state":"live")"), kPidError),
      invalid("pid boolean", record(R"("pid":true,"state":"live")"), kPidError),
      invalid("pid array", record(R"("pid":[4242],"state":"live")"), kPidError),
      invalid("pid object", record(R"("pid":{},"state":"live")"), kPidError),
      invalid("pid with a leading zero", record(R"("pid":042,"state":"live")")),

      // parent_pid: a u32 or null.
      invalid("parent_pid as digits in a string",
              record(R"("pid":1,"state":"live","parent_pid":"7")")),
      invalid("parent_pid negative", record(R"("pid":1,"state":"live","parent_pid":-7)")),
      invalid("parent_pid too large", record(R"("pid":1,"state":"live","parent_pid":4294967296)")),
      invalid("parent_pid with an exponent", record(R"("pid":1,"state":"live","parent_pid":1e2)")),

      // state: the lower-case word, or {"word": null}.
      invalid("state capitalised", record(R"("pid":1,"state":"Live")")),
      invalid("state upper case", record(R"("pid":1,"state":"LIVE")")),
      invalid("state unknown word", record(R"("pid":1,"state":"idle")")),
      invalid("state empty", record(R"("pid":1,"state":"")")),
      invalid("state null", record(R"("pid":1,"state":null)")),
      invalid("state number", record(R"("pid":1,"state":2)")),
      invalid("state object with a value", record(R"("pid":1,"state":{"live":1})")),
      invalid("state empty object", record(R"("pid":1,"state":{})")),
      invalid("state object with two keys",
              record(R"("pid":1,"state":{"live":null,"touch":null})")),
      invalid("state object with an unknown key", record(R"("pid":1,"state":{"Live":null})")),

      // Other field types.
      invalid("required text as a number", R"({"vesk_id":5,"started":"s","mode":"m",)"
                                           R"("session_id":"x","pid":1,"state":"live"})"),
      invalid("required text null", R"({"vesk_id":"v","started":null,"mode":"m",)"
                                    R"("session_id":"x","pid":1,"state":"live"})"),
      invalid("optional text as a number", record(R"("pid":1,"state":"live","cwd":1)")),
      invalid("project_history null", record(R"("pid":1,"state":"live","project_history":null)")),
      invalid("project_history with a number",
              record(R"("pid":1,"state":"live","project_history":["a",1])")),
      invalid("project_history a string",
              record(R"("pid":1,"state":"live","project_history":"a")")),

      // Duplicate and missing fields.
      invalid("pid twice", record(R"("pid":1,"state":"live","pid":1)"), "duplicate field `pid`"),
      invalid("state twice", record(R"("state":"live","pid":1,"state":"live")"),
              "duplicate field `state`"),
      invalid("optional field twice", record(R"("pid":1,"state":"live","cwd":null,"cwd":"c")"),
              "duplicate field `cwd`"),
      invalid("pid twice, once escaped", record(R"("pid":1,"state":"live","\u0070id":1)"),
              "duplicate field `pid`"),
      invalid("vesk_id missing",
              R"({"started":"s","mode":"m","session_id":"x","pid":1,"state":"live"})",
              "missing field `vesk_id`"),
      invalid("state missing", record(R"("pid":1)"), "missing field `state`"),
      invalid("pid missing", record(R"("state":"live")"), "missing field `pid`"),
      invalid("empty object", "{}", "missing field `vesk_id`"),

      // The text around the value.
      invalid("empty text", ""),
      invalid("whitespace only", " \n\t\r"),
      invalid("byte-order mark", "\xEF\xBB\xBF" + minimal),
      invalid("byte-order mark after whitespace", " \xEF\xBB\xBF" + minimal),
      invalid("form feed is not whitespace", "\f" + minimal),
      invalid("second object after the first", minimal + "\n" + minimal),
      invalid("a stray character after the value", minimal + " x"),
      invalid("a NUL after the value", minimal + std::string(1, '\0')),
      invalid("truncated", minimal.substr(0, minimal.size() - 1)),
      invalid("trailing comma", record(R"("pid":1,"state":"live",)")),
      invalid("not an object", R"("v")"),
      invalid("null", "null"),
      invalid("comment", "/**/" + minimal),

      // Malformed JSON, also where the value would have been skipped.
      invalid("unknown key with a trailing comma in an array",
              record(R"("pid":1,"state":"live","x":[1,])")),
      invalid("unknown key with a member without a value",
              record(R"("pid":1,"state":"live","x":{"a"})")),
      invalid("unknown key with NaN", record(R"("pid":1,"state":"live","x":NaN)")),
      invalid("unknown key with Infinity", record(R"("pid":1,"state":"live","x":-Infinity)")),
      invalid("unknown key with a bare fraction", record(R"("pid":1,"state":"live","x":.5)")),
      invalid("unknown key with a mismatched bracket", record(R"("pid":1,"state":"live","x":[})")),
      invalid("unknown key with single quotes", record(R"("pid":1,"state":"live","x":'a')")),
      invalid("control character in a string",
              record("\"pid\":1,\"state\":\"live\",\"cwd\":\"a\x01\"")),

      // A lone surrogate has no UTF-8 form: in a field the record reads it is
      // refused, wherever the skipped parts of the same record hold one.
      invalid("lone surrogate in optional text",
              record(R"("pid":1,"state":"live","cwd":"\ud800")")),
      invalid("lone trailing surrogate in required text",
              R"({"vesk_id":"\udc00","started":"s","mode":"m","session_id":"x","pid":1,)"
              R"("state":"live"})"),
      invalid("high surrogate before a plain escape",
              record(R"("pid":1,"state":"live","cwd":"\ud800\u0041")")),
      invalid("reversed surrogate pair in a field",
              record(R"("pid":1,"state":"live","cwd":"\udc00\ud800")")),
      invalid("lone surrogate in a pid written as text",
              record(R"("pid":"4\ud8002","state":"live")")),
      invalid("lone surrogate in project_history",
              record(R"("pid":1,"state":"live","x":"\ud800","project_history":["\ud800"])")),
      invalid("lone surrogate as the state object's key",
              record(R"("pid":1,"state":{"\ud800":null})")),
      invalid("escape cut short in a skipped value",
              record(R"("pid":1,"state":"live","x":"\ud80)")),
      invalid("unknown escape", record(R"("pid":1,"state":"live","x":"\x41")")),
      invalid("invalid UTF-8 in a string",
              record("\"pid\":1,\"state\":\"live\",\"cwd\":\"\xC3\x28\"")),

      // The array form.
      invalid("array form with nine elements", R"(["v","s","m",4242,"x","live",null,null,null])"),
      invalid("array form with twelve elements",
              R"(["v","s","m",1,"x","live",null,null,null,null,[],null])"),
      invalid("array form with a wrong type", R"(["v","s","m",1,"x","live","1",null,null,null])"),
      invalid("empty array", "[]"),
  };
  for (const Case& c : cases) {
    // Adds the case name to any failure inside the loop body, since all rows share the same
    // assertion lines.
    SCOPED_TRACE(c.name);
    const auto result = parse_perch_record(c.text);
    if (c.expected) {
      // Has to come before value() is read, as a rejected text has no record to compare.
      ASSERT_OK(result);
      EXPECT_EQ(result.value(), *c.expected);
    } else {
      // An ASSERT, because error() is read next and has no meaning for an accepted text. It also
      // ends the whole test, so later rows do not run after such a failure.
      ASSERT_FALSE(result.has_value());
      if (!c.error.empty()) {
        EXPECT_EQ(result.error().message, c.error);
      }
    }
  }
}

TEST(PerchRecord, EveryStateWordInBothForms) {
  // Listed in order of the enumerators' numeric values, because the loop checks each value against
  // its position here. A new state has to be added at its matching place.
  const std::pair<PerchState, const char*> states[] = {
      {PerchState::Listener, "listener"}, {PerchState::Capsule, "capsule"},
      {PerchState::Live, "live"},         {PerchState::Psyche, "psyche"},
      {PerchState::Spine, "spine"},       {PerchState::Touch, "touch"},
      {PerchState::Working, "working"}};
  int tag = 0;
  for (const auto& [state, word] : states) {
    SCOPED_TRACE(word);
    // Pins the numbers as well as the words: Listener is 0, Live is 2 and Working is 6. Reordering
    // the enumerators fails here even if parsing still works.
    EXPECT_EQ(static_cast<int>(state), tag++);
    EXPECT_STREQ(json_word(state), word);
    // For the word live this builds "state":"live", and the next text builds
    // "state":{"live":null}. Both must lead to the same enumerator.
    const auto as_word =
        parse_perch_record(record(std::string(R"("pid":1,"state":")") + word + "\""));
    const auto as_object =
        parse_perch_record(record(std::string(R"("pid":1,"state":{")") + word + "\":null}"));
    // Both results are dereferenced below, so the test stops here if either text was rejected.
    ASSERT_TRUE(as_word.has_value() && as_object.has_value());
    EXPECT_EQ(as_word->state, state);
    EXPECT_EQ(as_object->state, state);
  }
}

// Every proper prefix of a full record is incomplete: rejected, never read
// past its end.
TEST(PerchRecord, EveryTruncationIsRejected) {
  // Mixes many kinds of token, so that cuts fall inside a text pid, a state object, an escape, a
  // surrogate pair, a number with an exponent, a literal and nested skipped values.
  const std::string full =
      record(R"("pid":"12","state":{"live":null},"parent_pid":7,"cwd":"\u00e9\ud83d\ude00",)"
             R"("project_history":["a"],"x":[{"y":-1.5e-3},true,false,null])");
  // The full text must be accepted first; otherwise the rejections below could come from some
  // other mistake in it and would prove nothing about truncation.
  ASSERT_TRUE(parse_perch_record(full).has_value());
  // Starts with the empty text and stops one short of the full size, so the complete record is not
  // among the prefixes.
  for (std::size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(parse_perch_record(full.substr(0, n)).has_value()) << "prefix of " << n;
  }
}

// Nesting costs no stack: a megabyte of brackets is parsed in linear time.
TEST(PerchRecord, DeepNestingIsHandledWithoutRecursion) {
  // 1 << 20 is 1,048,576 levels. A parser that used one call frame per bracket would be likely to
  // exhaust its stack at that depth.
  constexpr std::size_t kDepth = 1 << 20;
  const std::string open(kDepth, '['), close(kDepth, ']');
  // The brackets sit under an unknown key, so this goes through the skipping of values. Balanced,
  // they are accepted; in the next line the record's closing brace meets arrays that are still
  // open.
  EXPECT_TRUE(parse_perch_record(record(R"("pid":1,"state":"live","x":)" + open + close)));
  EXPECT_FALSE(parse_perch_record(record(R"("pid":1,"state":"live","x":)" + open)));
  // Without a record around it, the first bracket opens the array form and the second stands where
  // the vesk_id text belongs.
  EXPECT_FALSE(parse_perch_record(open));
  std::string objects;
  // Repeats the opening of a nested object 131,072 times without closing any, so objects are
  // tested for depth as well as arrays.
  for (std::size_t i = 0; i < kDepth / 8; ++i) objects += R"({"a":)";
  EXPECT_FALSE(parse_perch_record(objects));
  // The first two quotes already form a complete empty string, which is not a record, and more
  // text follows it.
  EXPECT_FALSE(parse_perch_record(std::string(kDepth, '"')));
}

TEST(PerchRecordReaders, ReadInfoJsonFromThePerchDirectory) {
  testing::TempHome temp;
  // has_record is kept apart from the two ids because a valid record may still yield no numeric
  // pid, as the row with pid as text shows.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> setup;
    bool has_record;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint32_t> parent_pid;
  } cases[] = {
      {"no perch directory", [](const fs::path&) {}, false, {}, {}},
      {"no info.json", [](const fs::path& p) { fs::create_directories(p); }, false, {}, {}},
      {"directory named info.json",
       [](const fs::path& p) { fs::create_directories(p / "info.json"); },
       false,
       {},
       {}},
      {"valid record with both ids",
       [](const fs::path& p) {
         // The newline after the closing brace is part of the case: trailing whitespace in the
         // file must not spoil the record.
         testing::write_text(p / "info.json",
                             record(R"("pid":4242,"state":"live","parent_pid":17)") + "\n");
       },
       true, 4242u, 17u},
      {"pid 0 and no parent_pid",
       [](const fs::path& p) {
         // Expects an optional holding 0, which differs from an empty one: a recorded pid of 0 is
         // reported, while the absent parent_pid is not.
         testing::write_text(p / "info.json", record(R"("pid":0,"state":"spine")"));
       },
       true,
       0u,
       {}},
      {"pid as text",
       [](const fs::path& p) {
         // The record is valid, but recorded_pid gives nothing for it: digits in a string are not
         // converted to a number.
         testing::write_text(p / "info.json",
                             record(R"("pid":"4242","state":"live","parent_pid":null)"));
       },
       true,
       {},
       {}},
      {"invalid record",
       [](const fs::path& p) {
         // The parent_pid of 3 is fine by itself, yet it is expected to be missing too, because
         // one bad field makes the whole record unusable.
         testing::write_text(p / "info.json", record(R"("pid":-1,"state":"live","parent_pid":3)"));
       },
       false,
       {},
       {}},
      {"invalid UTF-8 outside any string",
       [](const fs::path& p) {
         // The stray byte comes after the closing brace, so it belongs to no field. It still costs
         // the record and both ids.
         testing::write_text(p / "info.json",
                             record(R"("pid":1,"state":"live","parent_pid":3)") + " \xff");
       },
       false,
       {},
       {}},
      {"byte-order mark",
       [](const fs::path& p) {
         testing::write_text(p / "info.json", "\xEF\xBB\xBF" + record(R"("pid":1,"state":"live")"));
       },
       false,
       {},
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own name, perch-0, perch-1 and so on, so an info.json left
    // by one case cannot be read by the next.
    const fs::path perch = temp.perch("perch-" + std::to_string(n++));
    c.setup(perch);
    // EXPECT rather than ASSERT, so that all three readers are checked for a case even when the
    // first one disagrees.
    EXPECT_EQ(read_perch_record(perch).has_value(), c.has_record);
    EXPECT_EQ(recorded_pid(perch), c.pid);
    EXPECT_EQ(recorded_parent_pid(perch), c.parent_pid);
  }
}

}  // namespace
}  // namespace kelv
