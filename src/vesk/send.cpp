#include "vesk/send.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/text.h"
#include "store/perch.h"
#include "wire/envelope.h"

namespace kelv {
namespace {

constexpr std::string_view kNotDelivered = "message could not be delivered or stored: ";

}  // namespace

Result<SendOutcome> send_result(std::string_view target, std::string_view sender,
                                std::string_view body) {
  if (auto invalid = invalid_sender_id(sender)) return Error{std::move(*invalid)};
  // An invalid id names no perch, and nothing is looked up on its account,
  // not even where the home is.
  if (!is_valid_perch_id(target)) {
    return SendOutcome{std::string(target), SendStatus::no_perch, false};
  }
  return send_result(Home::from_environment(), target, sender, body);
}

SendCheck check_target(const Home& home, std::string_view target) {
  SendCheck check;
  if (!home.ready(target)) {
    check.refused = SendStatus::no_perch;
    return check;
  }
  // The perch's directory lies in veskery, which the first look creates.
  (void)home.make_veskery();
  check.live = perch_alive(home, target);
  if (!check.live && !path_exists(*home.perch(target))) check.refused = SendStatus::no_perch;
  return check;
}

SendCheck check_send(const Home& home, std::string_view target, std::string_view body) {
  SendCheck check = check_target(home, target);
  if (check.refused) return check;
  check.message = trim_white_space(body);
  if (check.message.empty()) check.refused = SendStatus::empty_message;
  return check;
}

Error not_delivered(const Delivery& delivery) {
  return Error{std::string(kNotDelivered) + delivery.reason};
}

Result<SendOutcome> send_result(const Home& home, std::string_view target, std::string_view sender,
                                std::string_view body) {
  if (auto invalid = invalid_sender_id(sender)) return Error{std::move(*invalid)};
  const std::string target_text(target);
  const SendCheck check = check_send(home, target, body);
  if (check.refused) return SendOutcome{target_text, *check.refused, false};

  // The status follows the liveness found above, whichever way deliver took;
  // only a message that was neither written nor stored is worth an error.
  const Delivery delivery = deliver(home, target, sender, check.message);
  if (delivery.kind == DeliveryKind::lost) return not_delivered(delivery);
  if (check.live) return SendOutcome{target_text, SendStatus::sent, false};
  return SendOutcome{target_text, SendStatus::queued, true};
}

Result<std::vector<Result<SendOutcome>>> send_all_result(const Home& home, std::string_view target,
                                                         std::string_view sender,
                                                         std::span<const std::string_view> bodies,
                                                         const SendTold& told) {
  if (auto invalid = invalid_sender_id(sender)) return Error{std::move(*invalid)};
  const std::string target_text(target);
  std::vector<Result<SendOutcome>> outcomes(
      bodies.size(), SendOutcome{target_text, SendStatus::empty_message, false});
  // An invalid id names no perch, and nothing is looked up on its account.
  const SendCheck check = is_valid_perch_id(target) ? check_target(home, target)
                                                    : SendCheck{false, SendStatus::no_perch, {}};
  std::size_t next_told = 0;
  const auto tell_until = [&](std::size_t end) {
    for (; next_told < end; ++next_told) {
      if (told) told(next_told, outcomes[next_told]);
    }
  };
  if (check.refused) {
    std::fill(outcomes.begin(), outcomes.end(), SendOutcome{target_text, *check.refused, false});
    tell_until(outcomes.size());
    return outcomes;
  }
  std::vector<std::string_view> messages;
  std::vector<std::size_t> sent;  // the index of each message among the bodies
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const std::string_view message = trim_white_space(bodies[i]);
    if (message.empty()) continue;
    messages.push_back(message);
    sent.push_back(i);
  }
  // As for one message: the status follows the liveness found above.
  const SendOutcome delivered{target_text, check.live ? SendStatus::sent : SendStatus::queued,
                              !check.live};
  (void)deliver_all(home, target, sender, messages, [&](std::size_t j, const Delivery& d) {
    outcomes[sent[j]] =
        d.kind == DeliveryKind::lost ? Result<SendOutcome>(not_delivered(d)) : delivered;
    tell_until(sent[j] + 1);  // with the blank ones before it
  });
  tell_until(outcomes.size());
  return outcomes;
}

}  // namespace kelv
