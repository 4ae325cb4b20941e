#include "vesk/whoami.h"

#include <string>

#include "store/home.h"
#include "store/perch.h"
#include "vesk/session.h"

namespace kelv {

Result<WhoamiOutcome> whoami_result(std::optional<std::string_view> id) {
  std::string chosen;
  if (id) {
    chosen = std::string(*id);
  } else if (auto own = session_perch_id()) {
    chosen = std::move(*own);
  } else {
    return Error{"no perch id (set VESK or pass --id)"};
  }
  // An invalid id is not live, and nothing is looked up on its account.
  const bool live = is_valid_perch_id(chosen) && perch_alive(Home::from_environment(), chosen);
  return WhoamiOutcome{std::move(chosen), live};
}

}  // namespace kelv
