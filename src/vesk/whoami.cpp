#include "vesk/whoami.h"

#include <string>

#include "platform/env.h"
#include "store/home.h"
#include "store/perch.h"

namespace kelv {

Result<WhoamiOutcome> whoami_result(std::optional<std::string_view> id) {
  std::string chosen;
  if (id) {
    chosen = std::string(*id);
  } else if (auto vesk = env_utf8("VESK"); vesk && vesk->has_value() && !(*vesk)->empty()) {
    chosen = std::move(**vesk);
  } else {
    return Error{"whoami: no perch id (set VESK or pass --id)"};
  }
  // An invalid id is not live, and nothing is looked up on its account.
  const bool live = is_valid_perch_id(chosen) && perch_alive(Home::from_environment(), chosen);
  return WhoamiOutcome{std::move(chosen), live};
}

}  // namespace kelv
