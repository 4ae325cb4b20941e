#include "vesk/session.h"

#include "platform/env.h"

namespace kelv {
namespace {

// The variable's value when it is set, valid Unicode and not empty.
std::optional<std::string> non_empty(const char* name) {
  auto value = env_utf8(name);
  if (value && value->has_value() && !(*value)->empty()) return std::move(**value);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> session_perch_id() { return non_empty("VESK"); }

std::string session_sender() {
  auto vesk = env_utf8("VESK");
  if (vesk && vesk->has_value()) return std::move(**vesk);
  return {};
}

std::optional<std::string> session_id() { return non_empty("VESK_SESSION"); }

}  // namespace kelv
