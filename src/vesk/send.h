// Send: tests the target perch, refuses a blank body and hands the message
// to direct delivery with the spool as fall-back. May create the home, the
// registry and the target's spool; blocks up to 2 s while connecting.
#pragma once

#include <string_view>

#include "common/outcomes.h"
#include "common/result.h"

namespace kelv {

// Whether the perch is live: its ready marker exists and its record names no
// pid, or a live pid, or a live parent pid.
bool perch_alive(std::string_view id);

// Delivers or queues a message. An error only when the message could be
// neither delivered nor stored.
Result<SendOutcome> send_result(std::string_view target, std::string_view sender,
                                std::string_view body);

// body without the Unicode White_Space characters at both ends.
std::string_view trim_white_space(std::string_view body);

}  // namespace kelv
