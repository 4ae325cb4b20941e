// Owning wrappers for what the system hands out, one type per kind: UniqueFd
// (a POSIX descriptor), UniqueSocket (a Winsock socket), UniqueHandle (a
// Windows kernel handle), and WinsockUse, one reference to Winsock. Each
// closes what it holds when it goes, moves and cannot be copied. Include only
// from code built for the platform: the Windows part brings in the system's
// socket and Windows headers.
#pragma once

#include <utility>

namespace kelv {

// The shape every wrapper shares; Traits gives the native type, its empty
// value, what counts as open and how to close it.
template <typename Traits>
class UniqueResource {
 public:
  using Native = typename Traits::Native;

  UniqueResource() noexcept = default;
  explicit UniqueResource(Native native) noexcept : native_(native) {}
  UniqueResource(UniqueResource&& other) noexcept : native_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  ~UniqueResource() { reset(); }

  Native get() const noexcept { return native_; }
  bool valid() const noexcept { return Traits::valid(native_); }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing.
  Native release() noexcept { return std::exchange(native_, Traits::none()); }

  // Closes what it held and takes `native` instead. A close error cannot be
  // acted on: the handle is released either way.
  void reset(Native native = Traits::none()) noexcept {
    const Native old = std::exchange(native_, native);
    if (Traits::valid(old)) Traits::close(old);
  }

  // For calls that hand a new handle out through a pointer: closes what it
  // held and lets the call fill it in.
  Native* out() noexcept {
    reset();
    return &native_;
  }

 private:
  Native native_ = Traits::none();
};

}  // namespace kelv

#ifdef _WIN32
#include "platform/windows/handles.h"
#else
#include "platform/posix/handles.h"
#endif
