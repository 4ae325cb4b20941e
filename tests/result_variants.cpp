// result_variants: checks the outcome records of the command operations and
// what the operations return on the home of the user who runs it.
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/outcomes.h"
#include "harness/harness.h"

using namespace kelv;

namespace {

std::string rendered(const Result<std::string>& json) {
  if (!json) harness::fail("to_json failed: " + json.error().message);
  return json.value();
}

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
  const SendOutcome outcome{"test", SendStatus::no_perch, false};
  require_fragments(rendered(to_json(outcome)),
                    {R"("target":"test")", R"("status":"no_perch")", R"("queued":false)"});
}

DEFINE_CHECK(test_ring_outcome_serializes) {
  const RingOutcome outcome{"target", RingStatus::queued, std::nullopt};
  require_fragments(rendered(to_json(outcome)), {R"("status":"queued")", R"("reply":null)"});
}

DEFINE_CHECK(test_whoami_outcome_serializes) {
  const WhoamiOutcome outcome{"test-agent", true};
  require_fragments(rendered(to_json(outcome)), {R"("vesk_id":"test-agent")", R"("is_live":true)"});
}

DEFINE_CHECK(test_list_outcome_serializes) {
  const ListOutcome outcome{{PerchInfo{"agent1", 3, "listener", true, false}}, {}};
  require_fragments(rendered(to_json(outcome)), {R"("id":"agent1")", R"("pending":3)"});
}

DEFINE_CHECK(test_stop_outcome_serializes) {
  const StopOutcome outcome{{"agent1"}, StopMode::single};
  require_fragments(rendered(to_json(outcome)), {R"("stopped":["agent1"])", R"("mode":"single")"});
}

DEFINE_CHECK(test_doctor_outcome_serializes) {
  const DoctorOutcome outcome{{DoctorCheck{"test-check", "pass", "all good"}}, 1, 0, 0};
  require_fragments(rendered(to_json(outcome)), {R"("name":"test-check")", R"("pass_count":1)"});
}

namespace {

constexpr const char* kFile = "tests/result_variants.cpp";

// Ordered by name, in byte order.
constexpr harness::CheckDescriptor kChecks[] = {
    CHECK_ENTRY(test_doctor_outcome_serializes, kFile),
    CHECK_ENTRY(test_list_outcome_serializes, kFile),
    CHECK_ENTRY(test_ring_outcome_serializes, kFile),
    CHECK_ENTRY(test_send_outcome_serializes, kFile),
    CHECK_ENTRY(test_stop_outcome_serializes, kFile),
    CHECK_ENTRY(test_whoami_outcome_serializes, kFile),
};

constexpr bool sorted_by_name() {
  for (std::size_t i = 1; i < std::size(kChecks); ++i) {
    if (!(kChecks[i - 1].name < kChecks[i].name)) return false;
  }
  return true;
}
static_assert(sorted_by_name(), "the check table must be ordered by name");

}  // namespace

int main(int argc, char** argv) { return harness::run_main(kChecks, argc, argv); }
