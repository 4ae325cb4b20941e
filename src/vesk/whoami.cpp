#include "vesk/whoami.h"

#include <string>

#include "common/env.h"
#include "vesk/send.h"

namespace kelv {

Result<WhoamiOutcome> whoami_result(std::optional<std::string_view> id) {
  std::string chosen;
  if (id) {
    chosen = std::string(*id);
  } else if (auto vesk = env_utf8("VESK"); vesk && vesk->has_value() && !(*vesk)->empty()) {
    chosen = std::move(**vesk);
  } else {
    return make_error("whoami: no perch id (set VESK or pass --id)");
  }
  const bool live = perch_alive(chosen);  // false for an invalid id, which touches nothing
  return WhoamiOutcome{std::move(chosen), live};
}

}  // namespace kelv
