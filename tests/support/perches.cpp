/*
 * Builds perch directories for tests and reads directory trees back for comparison. The text
 * perch_record returns can go straight to make_perch_dir as its record. Snapshots are plain maps,
 * so one taken before an action and one taken after can be compared with ==.
 */
#include "support/perches.h"

#include <system_error>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/tree.h"

namespace kelv::testing {
namespace fs = std::filesystem;

std::string perch_record(std::string_view state, std::string_view pid_json,
                         std::optional<std::string_view> parent_pid_json) {
  // Written after any process a test starts, so the pid it names is never
  // taken for a newer process that has the recorded id by chance.
  std::string json = R"({"vesk_id":"v","started":"2100-01-01T00:00:00Z","mode":"m","pid":)";
  // Goes in raw, without quoting or escaping: 42 gives a JSON number, and a value that brings its
  // own quotes gives a JSON string.
  json.append(pid_json);
  json += R"(,"session_id":"s","state":")";
  json.append(state);
  json += '"';
  if (parent_pid_json) {
    json += R"(,"parent_pid":)";
    json.append(*parent_pid_json);
  }
  json += "}\n";
  return json;
}

std::string perch_record(std::string_view state, std::uint32_t pid,
                         std::optional<std::uint32_t> parent_pid) {
  // Owns the digits that the string_view handed on below points into.
  const std::string parent = parent_pid ? std::to_string(*parent_pid) : std::string();
  return perch_record(state, std::to_string(pid),
                      parent_pid ? std::optional<std::string_view>(parent) : std::nullopt);
}

bool make_perch_dir(const fs::path& dir, std::optional<std::string_view> record, bool ready) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec && !fs::is_directory(dir)) return false;
  // The marker comes last, so a record that cannot be written leaves no new ready file.
  if (record && !write_file(join(dir, "info.json"), *record)) return false;
  return !ready || write_file(join(dir, "ready"), "");
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec);
  if (ec) return entries;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::u8string relative = it->path().lexically_relative(root).generic_u8string();
    const std::string name(relative.begin(), relative.end());
    // Checked before is_directory, which follows links and would list a link to a directory as a
    // directory.
    if (is_link(it->path())) {
      entries[name] = "<link>";
      it.disable_recursion_pending();
    } else if (fs::is_directory(it->path(), ec)) {
      entries[name] = "<dir>";
    } else {
      entries[name] = read_file(it->path()).value_or("<unreadable>");
    }
  }
  return entries;
}

}  // namespace kelv::testing
