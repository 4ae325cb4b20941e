// What the shared parts of the socket types (net.cpp, listen_socket.cpp) ask
// of the platform, in posix/net.cpp and windows/net.cpp.
#pragma once

#include "platform/net.h"

namespace kelv {

// Closes an open socket. On Windows this also gives back the Winsock
// reference that every open socket of the library holds.
void close_socket(SocketHandle socket) noexcept;

// Makes the socket's calls return at once instead of waiting; false when
// the system refuses.
bool set_nonblocking(SocketHandle socket) noexcept;

// Makes the next close a reset (linger time zero) instead of an orderly end.
// Should the option fail, the close stays orderly; nothing better is left to
// do then.
void set_reset_on_close(SocketHandle socket) noexcept;

}  // namespace kelv
