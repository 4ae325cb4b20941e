// Times as perch records write them: RFC 3339 text, such as
// "2025-12-16T07:55:37Z" or "2025-12-16T08:55:37.250+01:00".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelv {

// "2025-12-16T07:55:37Z": whole seconds (truncated), UTC. For a time after
// the epoch.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// The time an RFC 3339 date-time names: a full date, 'T' (or 't' or a
// space), a time with optional fraction of a second, and 'Z' (or 'z') or a
// numeric offset. Absent for anything else, including a date or time out of
// its range (a leap second, 60, is read as the second after 59).
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// "2025-12-16 08:55:37": the time `unix_seconds` names, in this machine's
// local time zone, for a person to read. Empty when the time cannot be
// converted.
std::string local_time_text(std::int64_t unix_seconds);

}  // namespace kelv
