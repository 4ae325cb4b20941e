/*
 * Deletes depth first by calling itself: a directory's children are listed and removed before the
 * directory, and errors are noted without stopping.
 */
#include "common/tree.h"

#include <vector>

namespace kelv {
namespace fs = std::filesystem;

std::error_code remove_tree(const fs::path& p) {
  std::error_code first;
  auto note = [&first](const std::error_code& ec) {
    if (ec && !first) first = ec;
  };

  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  // status follows links, so is_link has to veto: a link to a directory would otherwise have its
  // target emptied.
  if (!is_link(p) && !ec && fs::is_directory(st)) {
    // Names first, removal after: removing while iterating is unspecified.
    std::vector<fs::path> children;
    fs::directory_iterator it(p, ec);
    note(ec);
    if (!ec) {
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        children.push_back(it->path());
      }
      note(ec);
    }
    for (const fs::path& child : children) note(remove_tree(child));
  }

  ec.clear();
  fs::remove(p, ec);
  note(ec);
  return first;
}

}  // namespace kelv
