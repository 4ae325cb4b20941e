// Sets or removes one environment variable for a scope and restores its
// previous value afterwards, through the same layer the library reads
// (env.h). Tests only: GoogleTest runs tests one at a time.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/env.h"

namespace kelv::testing {

class ScopedEnv {
 public:
  // Sets name to value, or removes it when value is absent.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (auto saved = env_utf8(name); saved) saved_ = std::move(*saved);
    set(std::move(value));
  }
  ~ScopedEnv() { set(std::move(saved_)); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(std::optional<std::string> value) {
    if (value) {
      set_env(name_, *value);
    } else {
      unset_env(name_);
    }
  }

  const char* name_;
  std::optional<std::string> saved_;
};

}  // namespace kelv::testing
