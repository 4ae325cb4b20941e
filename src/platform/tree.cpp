/*
 * Deletes trees depth first: remove_tree takes a directory's whole listing from list_directory,
 * calls itself on each entry, then removes the emptied directory.
 */
#include "platform/tree.h"

#include <system_error>

namespace kelv {
namespace fs = std::filesystem;

std::optional<std::vector<fs::directory_entry>> list_directory(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::directory_entry> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;  // a directory stream cannot go on past a failed read
    entries.push_back(*it);
  }
  return entries;
}

Result<void> remove_tree(const fs::path& p) {
  Result<void> first;
  // Keeps only the first failure; later ones are dropped.
  auto note = [&first](Result<void> step) {
    if (!step && first) first = std::move(step);
  };

  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  // The status call follows links, so without the is_link test a linked directory's target would
  // be emptied.
  if (!is_link(p) && !ec && fs::is_directory(st)) {
    // Names first, removal after: removing while iterating is unspecified.
    if (const auto children = list_directory(p)) {
      for (const fs::directory_entry& child : *children) note(remove_tree(child.path()));
    } else {
      note(Error{"cannot list " + p.string()});
    }
  }

  // Runs even after a child failed; the child's error stays the one returned.
  fs::remove(p, ec);
  if (ec) note(Error{ec.message()});
  return first;
}

}  // namespace kelv
