#include "vesk/ring.h"

#include <utility>
#include <vector>

#include "platform/process.h"
#include "store/home.h"
#include "store/receive.h"
#include "store/reply_reservation.h"
#include "store/spool.h"
#include "vesk/send.h"
#include "vesk/session.h"
#include "wire/delivery.h"
#include "wire/envelope.h"

namespace kelv {

std::string seconds_text(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  std::string text = std::to_string(ms / 1000);
  if (const auto fraction = ms % 1000; fraction != 0) {
    std::string digits = std::to_string(1000 + fraction).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text;
}

namespace {

// The sender: given, else $VESK; absent when neither names one.
std::optional<std::string> sender_id(std::optional<std::string_view> sender) {
  if (sender) return std::string(*sender);
  return session_perch_id();
}

// Delivers the ring's message to a live target and waits for the reply.
Result<RingOutcome> deliver_and_wait(const Home& home, const std::string& target,
                                     const std::string& from, std::string_view message,
                                     std::int64_t since, std::chrono::milliseconds timeout,
                                     const RingHandOut& hand_out,
                                     const std::function<void()>& waiting,
                                     const std::atomic<bool>* cancelled) {
  const Delivery delivery = deliver(home, target, from, message);
  if (delivery.kind == DeliveryKind::lost) return not_delivered(delivery);
  if (waiting) waiting();

  ReceiveOptions options;
  options.max = 1;
  options.wait = true;
  options.timeout = timeout;
  options.from = target;
  options.after_seq = since;
  options.cancelled = cancelled;
  std::optional<RingOutcome> replied;
  auto taken = receive(home, from, options, [&](const std::vector<ReceivedMessage>& messages) {
    if (messages.empty()) return true;
    replied = RingOutcome{target, RingStatus::sent_and_replied, messages.front().body};
    return !hand_out || hand_out(*replied);
  });
  if (!taken) return std::move(taken).error();
  if (!replied) {
    return Error{"no reply from " + target + " within " + seconds_text(timeout) +
                 " s (the message was " +
                 (delivery.kind == DeliveryKind::spooled ? "queued" : "delivered") + ")"};
  }
  return std::move(*replied);
}

}  // namespace

Result<RingOutcome> ring_result(std::string_view target, std::optional<std::string_view> sender,
                                std::string_view body, std::chrono::milliseconds timeout,
                                const RingHandOut& hand_out, const std::function<void()>& waiting) {
  // The sender's errors come before the home is looked for.
  const auto from = sender_id(sender);
  if (!from) return Error{"no sender perch id (set VESK or pass --from)"};
  if (!is_valid_perch_id(*from))
    return Error{"invalid sender perch id: " + *from + perch_id_rule()};
  if (auto invalid = invalid_sender_id(*from)) return Error{*invalid};
  return ring_result(Home::from_environment(), target, *from, body, timeout, hand_out, waiting);
}

Result<RingOutcome> ring_result(const Home& home, std::string_view target,
                                std::optional<std::string_view> sender, std::string_view body,
                                std::chrono::milliseconds timeout, const RingHandOut& hand_out,
                                const std::function<void()>& waiting,
                                const std::atomic<bool>* cancelled) {
  std::string from;
  if (auto chosen = sender_id(sender)) {
    from = std::move(*chosen);
  } else {
    return Error{"no sender perch id (set VESK or pass --from)"};
  }
  if (!is_valid_perch_id(from)) return Error{"invalid sender perch id: " + from + perch_id_rule()};
  if (auto invalid = invalid_sender_id(from)) return Error{*invalid};
  // The reply is looked for in the sender's own spool, where a message to
  // oneself lands: it would be taken for its own answer.
  if (target == from) return Error{"cannot ring oneself (" + from + ")"};

  const std::string target_text(target);
  const SendCheck check = check_send(home, target, body);
  if (check.refused) {
    const RingStatus status =
        *check.refused == SendStatus::no_perch ? RingStatus::no_perch : RingStatus::empty_message;
    return RingOutcome{target_text, status, std::nullopt};
  }

  // Rows are numbered upwards and never reused, so the reply is a message
  // from the target above the sender's last row at this moment; one that
  // came before the ring never counts. Unlike a reader, ring creates the
  // sender's perch when missing: it is that perch's own session asking for
  // an answer, which needs a spool to land in.
  const auto since = last_message_seq(from, home.make_veskery());
  if (!since) return Error{"cannot open the spool of " + from + ": " + since.error().message};
  if (!check.live) {
    const Delivery delivery = deliver(home, target, from, check.message);
    if (delivery.kind == DeliveryKind::lost) return not_delivered(delivery);
    return RingOutcome{target_text, RingStatus::queued, std::nullopt};
  }

  // The reply is reserved before the message goes out, so that no other
  // reader of the perch (a session's own recv loop) can take it first. The
  // reservation ends with the ring however it ends; then readers that it
  // held back are woken.
  auto reservation = HeldReservation::write(*home.perch(from),
                                            Reservation{current_process_id(), target_text, *since,
                                                        reservation_expiry(unix_now(), timeout)});
  if (!reservation) return reservation.error();
  auto outcome = deliver_and_wait(home, target_text, from, check.message, *since, timeout, hand_out,
                                  waiting, cancelled);
  reservation->release();
  wake_readers(home, from);
  return outcome;
}

}  // namespace kelv
