// Send: tests the target perch, refuses a blank body and hands the message
// to direct delivery with the spool as fall-back. May create the home, the
// registry and the target's spool; blocks up to 2 s while connecting.
#pragma once

#include <string_view>

#include "common/outcomes.h"
#include "common/result.h"
#include "common/veskery.h"

namespace kelv {

// Delivers or queues a message. An error only when the message could be
// neither delivered nor stored. The first form finds the home in the
// environment. FatalError when the home or veskery cannot be created.
Result<SendOutcome> send_result(std::string_view target, std::string_view sender,
                                std::string_view body);
Result<SendOutcome> send_result(const Home& home, std::string_view target, std::string_view sender,
                                std::string_view body);

}  // namespace kelv
