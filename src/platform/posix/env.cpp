/*
 * Reads, sets and removes variables of the process environment, passing on only values that are
 * valid UTF-8.
 */
#include <cstdlib>

#include "platform/env.h"
#include "platform/text.h"

namespace kelv {

Result<std::optional<std::string>> env_utf8(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable is a success that holds nothing, not an error.
  if (value == nullptr) return std::optional<std::string>{};
  std::string text(value);
  if (!is_valid_utf8(text)) return Error{std::string(name) + " is not valid Unicode"};
  return std::optional<std::string>{std::move(text)};
}

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void unset_env(const char* name) { ::unsetenv(name); }

}  // namespace kelv
