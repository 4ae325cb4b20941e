// Who this session is, from its environment: $VESK names the session's own
// perch and is the sender of what it sends; $VESK_SESSION names the agent
// session that hosts a perch.
#pragma once

#include <optional>
#include <string>

namespace kelv {

// $VESK as a perch id: absent when unset, empty or not valid Unicode.
std::optional<std::string> session_perch_id();

// The sender when none is given: $VESK when set (even empty), else empty.
std::string session_sender();

// $VESK_SESSION: absent when unset, empty or not valid Unicode.
std::optional<std::string> session_id();

}  // namespace kelv
