// Send: tests the target perch, refuses a blank body and hands the message
// to direct delivery with the spool as fall-back. May create the home, the
// registry and the target's spool; blocks up to 2 s while connecting.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "store/home.h"
#include "vesk/outcomes.h"
#include "wire/delivery.h"

namespace kelv {

// Delivers or queues a message. An error when the sender id holds a line
// break (invalid_sender_id; nothing is touched), or when the message could be
// neither delivered nor stored. The first form finds the home in the
// environment. FatalError when the home or veskery cannot be created.
Result<SendOutcome> send_result(std::string_view target, std::string_view sender,
                                std::string_view body);
Result<SendOutcome> send_result(const Home& home, std::string_view target, std::string_view sender,
                                std::string_view body);

// Sends many messages of one sender to one target, each judged as send
// judges one (trimmed; a blank one is empty_message) and delivered over a
// few connections at once (deliver_all), so that the host commits several
// with one sync of the disk. The target is looked at once for them all. Says
// what became of each, in their order: its outcome, or the error of one that
// could be neither delivered nor stored. `told`, when given, hears each of
// them in order as soon as it is known (see deliver_all). An error when the
// sender id holds a line break (nothing is touched). FatalError as
// send_result.
using SendTold = std::function<void(std::size_t index, const Result<SendOutcome>& outcome)>;
Result<std::vector<Result<SendOutcome>>> send_all_result(const Home& home, std::string_view target,
                                                         std::string_view sender,
                                                         std::span<const std::string_view> bodies,
                                                         const SendTold& told = {});

// What send decides before it hands a message on, in its order: whether the
// target is live, then whether it refuses the message (no_perch before
// empty_message). Creates veskery when missing, nothing else; an invalid id
// is no_perch and touches nothing.
struct SendCheck {
  bool live = false;
  std::optional<SendStatus> refused;  // no_perch or empty_message
  std::string_view message;           // the body trimmed, when not refused
};
SendCheck check_send(const Home& home, std::string_view target, std::string_view body);

// The target's half of check_send: live, or refused as no_perch.
SendCheck check_target(const Home& home, std::string_view target);

// The error of a message that was neither delivered nor stored (lost).
Error not_delivered(const Delivery& delivery);

}  // namespace kelv
