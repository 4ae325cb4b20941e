// Ring: a message that expects an answer. It is sent as send sends it; for a
// live target, ring then waits in the sender's own spool for the target's
// first message stored after the ring began (the target answers with an
// ordinary send to the envelope's reply-to id) and takes it as recv does.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "store/home.h"
#include "vesk/outcomes.h"

namespace kelv {

inline constexpr std::chrono::milliseconds kRingTimeout{30000};

// Passes a reply on (prints it, for vesk) while it is still held: false
// leaves the reply in the spool, where recv finds it.
using RingHandOut = std::function<bool(const RingOutcome&)>;

// The sender is `sender`, else $VESK; a missing or invalid one is an error,
// and its perch directory is created when missing so that the reply can be
// queued there. The target is refused (no_perch, empty_message) and a message
// to a perch that is not live is queued exactly as send decides; neither
// waits. For a live target the reply is reserved in the sender's perch before
// the message goes out (reply_reservation.h), so that the perch's other
// readers leave it for the ring, until the ring ends. Errors: a target that
// is the sender itself (nothing is sent), a reservation that cannot be
// written (nothing is sent), no reply within `timeout` (the message stays
// delivered or queued), a message that could be neither delivered nor stored
// (send's error), the sender's spool failing and the sender's perch removed
// while the ring waits ("no perch ID"). hand_out is called only for a reply.
// `waiting` is called once the message to a live target is delivered or
// queued and its reply is awaited (for vesk to tell a person). `cancelled`,
// when given, ends the wait within a second of being set, as a time-out
// does; the reservation goes with it. FatalError when the home
// cannot be created. The first form finds the home in the environment.
Result<RingOutcome> ring_result(std::string_view target, std::optional<std::string_view> sender,
                                std::string_view body,
                                std::chrono::milliseconds timeout = kRingTimeout,
                                const RingHandOut& hand_out = {},
                                const std::function<void()>& waiting = {});
Result<RingOutcome> ring_result(const Home& home, std::string_view target,
                                std::optional<std::string_view> sender, std::string_view body,
                                std::chrono::milliseconds timeout = kRingTimeout,
                                const RingHandOut& hand_out = {},
                                const std::function<void()>& waiting = {},
                                const std::atomic<bool>* cancelled = nullptr);

// A time-out as a decimal number of seconds: "30", "2.5", "0.001".
std::string seconds_text(std::chrono::milliseconds timeout);

}  // namespace kelv
