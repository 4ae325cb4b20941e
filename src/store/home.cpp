/*
 * Builds the paths of the home and its perches, and creates the home's directories on demand. The
 * path functions only join names onto a stored root, and an id becomes part of a path only after
 * is_valid_perch_id accepts it. The make_ members all pass through make_root, which creates the
 * home when missing and checks its ownership before anything is put below it. Failures there are
 * thrown as FatalError, while the free functions return a Result.
 */
#include "store/home.h"

#include <string>
#include <utility>

#include "platform/env.h"
#include "platform/result.h"
#include "platform/text.h"
#include "platform/tree.h"

namespace kelv {
namespace fs = std::filesystem;

fs::path PerchPaths::record() const { return join(dir_, names::kInfoJson); }
fs::path PerchPaths::ready() const { return join(dir_, names::kReady); }
fs::path PerchPaths::idle_ready() const { return join(dir_, names::kIdleReady); }
fs::path PerchPaths::has_messages() const { return join(dir_, names::kHasMessages); }
fs::path PerchPaths::inbox() const { return join(dir_, names::kInbox); }
fs::path PerchPaths::poison() const { return join(dir_, names::kPoison); }
fs::path PerchPaths::host_lock() const { return join(dir_, names::kHostLock); }
fs::path PerchPaths::spool() const { return join(dir_, names::kSpoolDb); }

// Without separators or a colon, an id joined to veskery stays one direct child of it: "a/b" and
// "C:x" are refused, "a.b" passes.
bool is_valid_perch_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of("/\\:") == std::string_view::npos;
}

std::string perch_id_rule() {
  return " (a perch id is not empty, . or .., and holds no /, \\ or :)";
}

std::string invalid_perch_id_message(std::string_view id) {
  return "invalid perch id: " + std::string(id) + perch_id_rule();
}

// Follows links, so a link whose target is gone counts as missing, and so does a path whose status
// cannot be read.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// Works from the top down by recursion: for a/b/c with only a present, the call for c first makes
// a/b, then c. The first failure ends it, and parents made by then stay.
Result<void> create_private_directories(const fs::path& p) {
  std::error_code ec;
  if (p.empty()) return Error{std::make_error_code(std::errc::no_such_file_or_directory).message()};
  if (fs::is_directory(p, ec)) return {};
  const fs::path parent = p.parent_path();
  // A root directory is its own parent, so without the `parent != p` test a missing root would
  // recurse forever.
  if (!parent.empty() && parent != p && !path_exists(parent)) {
    if (auto made = create_private_directories(parent); !made) return made;
  }
  auto made = make_private_directory(p);
  // Another thread or process may have made it a moment ago.
  if (!made && fs::is_directory(p, ec)) return {};
  return made;
}

Home::Home(fs::path root, bool from_environment)
    : root_(std::move(root)), from_env_(from_environment) {}

// An unset, unreadable or empty variable all lead to the default. default_home() is evaluated only
// then, so the variables it needs may be missing when KELV_HOME is usable.
Home Home::from_environment() {
  const auto configured = env_utf8("KELV_HOME");
  const bool from_env =
      configured.has_value() && configured->has_value() && !(*configured)->empty();
  return Home(from_env ? path_from_utf8(**configured) : default_home(), from_env);
}

fs::path Home::veskery() const { return join(root_, names::kVeskery); }
fs::path Home::status() const { return join(root_, names::kStatus); }
fs::path Home::session_cache() const { return join(veskery(), names::kSessionCache); }
fs::path Home::registry() const { return join(veskery(), names::kRegistry); }

std::optional<fs::path> Home::perch(std::string_view id) const {
  if (!is_valid_perch_id(id)) return std::nullopt;
  return join(veskery(), id);
}

std::optional<fs::path> Home::ready(std::string_view id) const {
  auto dir = perch(id);
  if (!dir) return std::nullopt;
  return PerchPaths(std::move(*dir)).ready();
}

// The ownership check runs on every call, also for a home that already existed, since whoever made
// it may be another user.
const fs::path& Home::make_root() const {
  if (!path_exists(root_)) {
    if (auto made = create_private_directories(root_); !made) {
      throw FatalError(from_env_ ? "Failed to create KELV_HOME directory"
                                 : "Failed to create kelv home directory",
                       made.error().message);
    }
  }
  // A home that another user owns or can write to is theirs to read and
  // fill: nothing goes into it.
  if (auto safe = check_private_directory(root_); !safe) {
    throw FatalError("Refusing an unsafe kelv home", safe.error().message);
  }
  return root_;
}

// make_root comes first, so a refused home throws before anything is created in it.
// `unsafe_reason` doubles as a switch: null skips the ownership check of the subdirectory.
fs::path Home::make_subdir(std::string_view name, const char* fatal_reason,
                           const char* unsafe_reason) const {
  fs::path dir = join(make_root(), name);
  if (!path_exists(dir)) {
    if (auto made = create_private_directories(dir); !made) {
      throw FatalError(fatal_reason, made.error().message);
    }
  }
  if (unsafe_reason != nullptr) {
    if (auto safe = check_private_directory(dir); !safe) {
      throw FatalError(unsafe_reason, safe.error().message);
    }
  }
  return dir;
}

fs::path Home::make_veskery() const {
  return make_subdir(names::kVeskery, "Failed to create veskery directory",
                     "Refusing an unsafe veskery directory");
}

// Passes no unsafe reason, so the ownership check covers the home above it but not status itself.
fs::path Home::make_status() const {
  return make_subdir(names::kStatus, "Failed to create status directory", nullptr);
}

}  // namespace kelv
