/*
 * Checks the RFC 3339 reader against a table of accepted and refused texts, then checks the writer
 * against the reader. Table cases pass through a helper that reduces a parsed time to a nanosecond
 * count, so a refused text compares equal to nullopt. The round trip starts from the current clock
 * and ends by writing the read time again.
 */
#include "platform/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kelv {
namespace {

using std::chrono::system_clock;

// Seconds and nanoseconds since the epoch, or absent.
std::optional<std::int64_t> nanos_since_epoch(const std::string& text) {
  const auto time = parse_rfc3339(text);
  if (!time) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time->time_since_epoch()).count();
}

TEST(Timestamp, ReadsRfc3339AndNothingElse) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  // A numeric offset is subtracted to reach UTC: 02:25:37-05:30 is 07:55:37Z. The leap second
  // 23:59:60 counts as the following midnight, and fraction digits after the ninth change nothing.
  struct Case {
    const char* text;
    std::optional<std::int64_t> nanos;
  };
  // The system clock of mingw counts 100 ns, so fractions here stay coarse.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2025-12-16T07:55:37Z", 1765871737 * kSecond},
      {"2025-12-16t07:55:37z", 1765871737 * kSecond},
      {"2025-12-16 07:55:37Z", 1765871737 * kSecond},
      {"2025-12-16T08:55:37+01:00", 1765871737 * kSecond},
      {"2025-12-16T02:25:37-05:30", 1765871737 * kSecond},
      {"2025-12-16T07:55:37.25Z", 1765871737 * kSecond + 250'000'000},
      {"2025-12-16T07:55:37.1234567Z", 1765871737 * kSecond + 123'456'700},
      {"2025-12-16T07:55:37.12345670009Z", 1765871737 * kSecond + 123'456'700},
      {"2024-02-29T00:00:00Z", 1709164800 * kSecond},
      {"1969-12-31T23:59:59Z", -kSecond},
      {"2016-12-31T23:59:60Z", 1483228800 * kSecond},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-12-16T24:00:00Z", std::nullopt},
      {"2025-12-16T07:55:37", std::nullopt},
      {"2025-12-16T07:55:37.Z", std::nullopt},
      {"2025-12-16T07:55:37+0100", std::nullopt},
      {"2025-12-16T07:55:37Z ", std::nullopt},
      {"2025-12-16", std::nullopt},
      {"+2025-12-16T07:55:37Z", std::nullopt},
      {"s", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nanos_since_epoch(c.text), c.nanos) << c.text;
  }
}

TEST(Timestamp, WritesWhatItReads) {
  const auto now = system_clock::now();
  const std::string text = rfc3339_utc(now);
  const auto read = parse_rfc3339(text);
  ASSERT_TRUE(read.has_value()) << text;
  // The text may drop the fraction of a second, so the time read back may lie before now, but by
  // less than one second.
  EXPECT_LE(*read, now);
  EXPECT_GT(*read, now - std::chrono::seconds(1));
  // Once the fraction is gone, writing again must give the identical text.
  EXPECT_EQ(rfc3339_utc(*read), text);
  EXPECT_EQ(rfc3339_utc(system_clock::time_point()), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace kelv
