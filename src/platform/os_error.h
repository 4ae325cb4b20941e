// The system's text for an error number, the one form every message built
// from a failed system call takes: errno values on POSIX (the C library's
// text), GetLastError and WSAGetLastError values on Windows (the system's
// message followed by " (os error N)").
#pragma once

#include <string>

namespace kelv {

std::string os_error_text(unsigned long code);

}  // namespace kelv
