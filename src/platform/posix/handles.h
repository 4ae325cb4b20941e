// The POSIX part of platform/handles.h; include that instead.
#pragma once

#include <unistd.h>

namespace kelv {

struct FdTraits {
  using Native = int;
  static constexpr int none() noexcept { return -1; }
  static constexpr bool valid(int fd) noexcept { return fd >= 0; }
  static void close(int fd) noexcept { ::close(fd); }
};

using UniqueFd = UniqueResource<FdTraits>;

}  // namespace kelv
