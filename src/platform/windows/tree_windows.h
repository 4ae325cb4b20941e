// Windows only: which reparse points is_link takes for links. Apart from
// tree_windows.cpp so that the rule can be tested where no reparse point can
// be made (Wine cannot make one).
#pragma once

#include <cstdint>

namespace kelv {

// True for the tags of symbolic links and junctions (mount points), and for
// a tag that could not be read (0): such a reparse point is taken for a link,
// the side on which nothing is ever removed through it. Every other tag
// (cloud placeholders, deduplicated files, ...) is no link.
bool is_link_reparse_tag(std::uint32_t tag);

}  // namespace kelv
