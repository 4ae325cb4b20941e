// The system's readiness wait as the shared socket code uses it: one entry
// per socket (pollfd, or WSAPOLLFD on Windows, which has the same fields)
// and the wait over them, in posix/ and windows/listen_socket.cpp.
#pragma once

#ifdef _WIN32
#include "platform/handles.h"
#else
#include <poll.h>
#endif

#include <chrono>
#include <vector>

#include "platform/net.h"
#include "platform/result.h"

namespace kelv {

#ifdef _WIN32
using PollEntry = WSAPOLLFD;
inline constexpr short kPollReadable = POLLRDNORM;
#else
using PollEntry = pollfd;
inline constexpr short kPollReadable = POLLIN;
#endif

// Waits until one of the entries is ready or the timeout has passed, and
// fills in their revents. A signal that interrupts the wait ends it early
// with none ready; any other failure is an error.
Result<void> poll_entries(std::vector<PollEntry>& entries, std::chrono::milliseconds timeout);

}  // namespace kelv
