/*
 * Picks the default home directory on Windows from the user's environment, throwing FatalError
 * when neither variable yields one.
 */
#include "store/home.h"
#include "platform/env.h"
#include "platform/result.h"
#include "platform/text.h"

namespace kelv {

std::filesystem::path default_home() {
  const auto local = env_utf8("LOCALAPPDATA");
  // Unset, empty and not valid Unicode are treated alike here: each falls through to USERPROFILE.
  if (local && local->has_value() && !(*local)->empty()) {
    return join(path_from_utf8(**local), "kelv");
  }
  const auto profile = env_utf8("USERPROFILE");
  constexpr const char* kReason = "LOCALAPPDATA or USERPROFILE must be set on Windows";
  if (!profile) throw FatalError(kReason, "environment variable was not valid unicode");
  if (!profile->has_value()) throw FatalError(kReason, "environment variable not found");
  // Rebuilds the usual LOCALAPPDATA location: C:\Users\me gives C:\Users\me\AppData\Local\kelv.
  return join(join(join(path_from_utf8(**profile), "AppData"), "Local"), "kelv");
}

}  // namespace kelv
