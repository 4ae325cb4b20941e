// The process environment as UTF-8, read afresh on every call. The platform
// file reads the OS's own form (UTF-16 on Windows).
#pragma once

#include <optional>
#include <string>

#include "platform/result.h"

namespace kelv {

// The value of a variable: absent when unset, an error when the value is not
// valid Unicode (the error says so), otherwise the text (possibly empty).
Result<std::optional<std::string>> env_utf8(const char* name);

// Sets or removes a variable in the environment that env_utf8 reads. Used by
// tests and by nothing in the library itself.
void set_env(const char* name, const std::string& value);
void unset_env(const char* name);

}  // namespace kelv
