/*
 * Formats Unix seconds as local date and time, such as "2024-01-31 09:05:00", or gives an empty
 * string when localtime_r fails.
 */
#include <time.h>

#include <cstdio>

#include "platform/timestamp.h"

namespace kelv {

std::string local_time_text(std::int64_t unix_seconds) {
  const auto t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return {};
  char text[64];
  const std::size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

}  // namespace kelv
