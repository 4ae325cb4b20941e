// result_variants: checks the outcome records of the command operations and
// what the operations return on the home of the user who runs it.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "harness/harness.h"
#include "platform/tree.h"
#include "store/home.h"
#include "vesk/doctor.h"
#include "vesk/list.h"
#include "vesk/outcomes.h"
#include "vesk/send.h"
#include "vesk/stop.h"

using namespace kelv;

namespace {

// Unwraps the JSON text from a to_json result. The value is read right after the error branch, so
// this relies on harness::fail not returning.
std::string rendered(const Result<std::string>& json) {
  if (!json) harness::fail("to_json failed: " + json.error().message);
  return json.value();
}

// Looks for each fragment as a plain substring, without parsing the JSON. The order of the fields
// does not matter, but spelling and spacing do: "queued":false is not found in text that has a
// space after the colon. The first missing fragment is reported together with the whole JSON.
void require_fragments(const std::string& json, std::initializer_list<std::string_view> fragments) {
  for (std::string_view fragment : fragments) {
    if (json.find(fragment) == std::string::npos) {
      harness::fail("assertion failed: json.contains(" + std::string(fragment) +
                    ")\n  json: " + json);
    }
  }
}

}  // namespace

DEFINE_CHECK(test_send_outcome_serializes) {
  // The fields are set by position, here target, status and queued, so a change in the order of
  // the struct's members changes what is built.
  const SendOutcome outcome{"test", SendStatus::no_perch, false};
  require_fragments(rendered(to_json(outcome)),
                    {R"("target":"test")", R"("status":"no_perch")", R"("queued":false)"});
}

DEFINE_CHECK(test_ring_outcome_serializes) {
  // A ring without a reply must still carry the reply key, with null as its value; leaving the key
  // out fails the check.
  const RingOutcome outcome{"target", RingStatus::queued, std::nullopt};
  require_fragments(rendered(to_json(outcome)), {R"("status":"queued")", R"("reply":null)"});
}

DEFINE_CHECK(test_whoami_outcome_serializes) {
  const WhoamiOutcome outcome{"test-agent", true};
  require_fragments(rendered(to_json(outcome)), {R"("vesk_id":"test-agent")", R"("is_live":true)"});
}

DEFINE_CHECK(test_list_outcome_serializes) {
  // The 3 is the pending count and must come out as a bare number, not as a string.
  const ListOutcome outcome{{PerchInfo{"agent1", 3, "listener", true, false}}, {}};
  require_fragments(rendered(to_json(outcome)), {R"("id":"agent1")", R"("pending":3)"});
}

DEFINE_CHECK(test_stop_outcome_serializes) {
  const StopOutcome outcome{{"agent1"}, StopMode::single};
  require_fragments(rendered(to_json(outcome)), {R"("stopped":["agent1"])", R"("mode":"single")"});
}

DEFINE_CHECK(test_doctor_outcome_serializes) {
  // The three numbers after the list are tallies given by hand; the first is pass_count, matching
  // the single passing check.
  const DoctorOutcome outcome{{DoctorCheck{"test-check", "pass", "all good"}}, 1, 0, 0};
  require_fragments(rendered(to_json(outcome)), {R"("name":"test-check")", R"("pass_count":1)"});
}

// A missing perch is an ordinary answer: the result must hold a value with status no_perch, and an
// error fails the check. It needs a home where no perch has this name.
DEFINE_CHECK(test_send_result_no_perch) {
  const auto result = send_result("nonexistent-test-perch-xyz", "test-from", "hello");
  if (!result) harness::fail("send_result failed: " + result.error().message);
  CHECK_TRUE(result->status == SendStatus::no_perch);
  CHECK_TRUE(!result->queued);
}

DEFINE_CHECK(test_send_result_empty_body) {
  const Home home = Home::from_environment();
  home.make_veskery();
  const std::filesystem::path dir = *home.perch("test-empty-body-perch");
  std::error_code ec;
  // Without the directory send answers no_perch, which the status check reports.
  std::filesystem::create_directories(dir, ec);
  // The body is three spaces rather than an empty string, so this pins that whitespace alone
  // counts as an empty message.
  const auto result = send_result("test-empty-body-perch", "test-from", "   ");
  // Gone before anything is asserted, whether the check passes or fails.
  static_cast<void>(remove_tree(dir));
  if (!result) harness::fail("send_result failed: " + result.error().message);
  CHECK_TRUE(result->status == SendStatus::empty_message);
}

DEFINE_CHECK(test_list_result_returns_outcome) {
  const ListOutcome outcome = list_result(false, false, false);
  // Any home gives an outcome; what it lists depends on the home.
  static_cast<void>(outcome.online.size() + outcome.offline.size());
}

DEFINE_CHECK(test_list_result_online_only) {
  // The first argument asks for online perches only. On a home with none online the loop has
  // nothing to test, and the check rests on the empty offline list.
  const ListOutcome outcome = list_result(true, false, false);
  for (const PerchInfo& perch : outcome.online) CHECK_TRUE(perch.online);
  CHECK_TRUE(outcome.offline.empty());
}

DEFINE_CHECK(test_doctor_result_has_checks) {
  const DoctorOutcome outcome = doctor_result(false);
  if (outcome.checks.empty()) harness::fail("doctor should have at least 1 check");
  std::uint32_t sum = 0;
  for (const std::uint32_t count : {outcome.pass_count, outcome.warn_count, outcome.fail_count}) {
    // Tests the room left before adding, because unsigned addition would wrap silently. With sum
    // at 4294967290 the room is 5, so a count of 6 fails here instead of turning the sum into 0.
    if (count > std::numeric_limits<std::uint32_t>::max() - sum) {
      harness::fail("attempt to add with overflow");
    }
    sum += count;
  }
  // The tallies must account for the whole list: a check counted twice or not at all makes the two
  // sides differ.
  CHECK_EQ(sum, outcome.checks.size());
}

DEFINE_CHECK(test_doctor_result_valid_statuses) {
  const DoctorOutcome outcome = doctor_result(false);
  for (const DoctorCheck& check : outcome.checks) {
    // Statuses are plain strings, so the compiler cannot catch a misspelt one; this comparison is
    // exact and case-sensitive.
    if (check.status != "pass" && check.status != "warn" && check.status != "fail") {
      harness::fail("unexpected status: " + check.status);
    }
  }
}

DEFINE_CHECK(test_stop_result_no_args) {
  // With neither a name nor the flag set, the operation must answer with an error, not with an
  // outcome that lists nothing stopped.
  const auto result = stop_result(std::nullopt, false);
  CHECK_TRUE(!result.has_value());
}

namespace {

constexpr const char* kFile = "tests/result_variants.cpp";

// Ordered by name, in byte order.
constexpr harness::CheckDescriptor kChecks[] = {
    CHECK_ENTRY(test_doctor_outcome_serializes, kFile),
    CHECK_ENTRY(test_doctor_result_has_checks, kFile),
    CHECK_ENTRY(test_doctor_result_valid_statuses, kFile),
    CHECK_ENTRY(test_list_outcome_serializes, kFile),
    CHECK_ENTRY(test_list_result_online_only, kFile),
    CHECK_ENTRY(test_list_result_returns_outcome, kFile),
    CHECK_ENTRY(test_ring_outcome_serializes, kFile),
    CHECK_ENTRY(test_send_outcome_serializes, kFile),
    CHECK_ENTRY(test_send_result_empty_body, kFile),
    CHECK_ENTRY(test_send_result_no_perch, kFile),
    CHECK_ENTRY(test_stop_outcome_serializes, kFile),
    CHECK_ENTRY(test_stop_result_no_args, kFile),
    CHECK_ENTRY(test_whoami_outcome_serializes, kFile),
};

// Compares each name with the one before it, starting at index 1. The comparison is strict, so a
// name entered twice is refused as well as one out of order.
constexpr bool sorted_by_name() {
  for (std::size_t i = 1; i < std::size(kChecks); ++i) {
    if (!(kChecks[i - 1].name < kChecks[i].name)) return false;
  }
  return true;
}
// Evaluated while compiling, so a misplaced entry stops the build rather than a test run.
static_assert(sorted_by_name(), "the check table must be ordered by name");

}  // namespace

// The runner is handed only this table, so a new check needs its CHECK_ENTRY there as well as its
// definition.
int main(int argc, char** argv) { return harness::run_main(kChecks, argc, argv); }
