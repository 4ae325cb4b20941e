// Where the home is, and the fixed names of everything below it. A Home is a
// value: an operation resolves it once from the environment and hands it to
// everything it calls; its paths are pure, and only the make_* members touch
// the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"

namespace kelv {

namespace names {
inline constexpr std::string_view kVeskery = "veskery";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kInfoJson = "info.json";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kIdleReady = ".idle-ready";
inline constexpr std::string_view kHasMessages = ".has-messages";
inline constexpr std::string_view kInbox = "inbox";
inline constexpr std::string_view kMsgExtension = "msg";
inline constexpr std::string_view kPoison = "poison";
inline constexpr std::string_view kHostLock = ".host-lock";
inline constexpr std::string_view kSpoolDb = "spool.db";
inline constexpr std::string_view kRegistry = ".registry";
inline constexpr std::string_view kSessionCache = ".session-cache";
inline constexpr std::string_view kWrapperPrefix = ".psyche-wrapper-";
inline constexpr std::string_view kWrapperSuffix = ".pid";
}  // namespace names

// The files of one perch directory, named from its path alone: pure, it
// touches nothing.
class PerchPaths {
 public:
  explicit PerchPaths(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path record() const;        // info.json
  std::filesystem::path ready() const;         // ready
  std::filesystem::path idle_ready() const;    // .idle-ready
  std::filesystem::path has_messages() const;  // .has-messages
  std::filesystem::path inbox() const;         // inbox
  std::filesystem::path poison() const;        // poison
  std::filesystem::path host_lock() const;     // .host-lock
  std::filesystem::path spool() const;         // spool.db

 private:
  std::filesystem::path dir_;
};

// A valid perch id is not empty, not "." or "..", and holds none of / \ :.
bool is_valid_perch_id(std::string_view id);

// The error for an id that is not one, with the rule it breaks:
// "invalid perch id: a/b (a perch id is not empty, . or .., and holds no /,
// \\ or :)".
std::string invalid_perch_id_message(std::string_view id);
// The rule alone, as that message gives it: " (a perch id is ...)".
std::string perch_id_rule();

// True when the metadata of p can be read (a file, a directory, anything).
bool path_exists(const std::filesystem::path& p);

// Creates p and its missing parents. An existing directory is success. On
// POSIX every directory created here gets mode 0700.
Result<void> create_private_directories(const std::filesystem::path& p);

class Home {
 public:
  // A home at root; nothing is read or created.
  explicit Home(std::filesystem::path root, bool from_environment = true);

  // KELV_HOME when set, valid and non-empty, else default_home(). Creates
  // nothing; FatalError when the default needs variables that are missing.
  static Home from_environment();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path veskery() const;
  std::filesystem::path status() const;
  std::filesystem::path session_cache() const;  // veskery/.session-cache
  std::filesystem::path registry() const;       // veskery/.registry

  // veskery/<id> and veskery/<id>/ready; absent for an invalid id.
  std::optional<std::filesystem::path> perch(std::string_view id) const;
  std::optional<std::filesystem::path> ready(std::string_view id) const;

  // Create the home, and veskery or status in it, when missing, and return
  // the directory. FatalError when that fails, and when the home or veskery
  // is not private to this user (check_private_directory).
  const std::filesystem::path& make_root() const;
  std::filesystem::path make_veskery() const;
  std::filesystem::path make_status() const;

 private:
  std::filesystem::path make_subdir(std::string_view name, const char* fatal_reason,
                                    const char* unsafe_reason) const;

  std::filesystem::path root_;
  bool from_env_;  // KELV_HOME named it (the fatal error says which home failed)
};

// The platform's default home. Creates nothing; FatalError when the
// variables it needs are missing.
std::filesystem::path default_home();

}  // namespace kelv
