// POSIX has no LOCALAPPDATA: the home follows the XDG base directories.
#include "store/home.h"
#include "platform/env.h"
#include "platform/result.h"
#include "platform/text.h"

namespace kelv {

// Picks the data directory from the environment: an absolute XDG_DATA_HOME wins, otherwise HOME
// decides, and an unusable HOME throws FatalError.
std::filesystem::path default_home() {
  const auto xdg = env_utf8("XDG_DATA_HOME");
  // An XDG_DATA_HOME that is unset, empty, relative or not valid Unicode raises no error; control
  // falls through to HOME.
  if (xdg && xdg->has_value() && !(*xdg)->empty() && (**xdg)[0] == '/') {
    return join(path_from_utf8(**xdg), "kelv");
  }
  const auto home = env_utf8("HOME");
  if (!home) throw FatalError("HOME must be set", "environment variable was not valid unicode");
  if (!home->has_value()) throw FatalError("HOME must be set", "environment variable not found");
  if ((*home)->empty()) throw FatalError("HOME must be set", "environment variable is empty");
  // With HOME=/srv/u this gives /srv/u/.local/share/kelv.
  return join(join(join(path_from_utf8(**home), ".local"), "share"), "kelv");
}

}  // namespace kelv
