#include "vesk/send.h"

#include <cstddef>
#include <string>

#include "common/perch.h"
#include "common/protocol.h"
#include "common/utf8_path.h"
#include "common/veskery.h"

namespace kelv {
namespace {

constexpr std::string_view kNotDelivered = "message could not be delivered or stored: ";

}  // namespace

Result<SendOutcome> send_result(std::string_view target, std::string_view sender,
                                std::string_view body) {
  // An invalid id names no perch, and nothing is looked up on its account,
  // not even where the home is.
  if (!is_valid_perch_id(target)) {
    return SendOutcome{std::string(target), SendStatus::no_perch, false};
  }
  return send_result(Home::from_environment(), target, sender, body);
}

Result<SendOutcome> send_result(const Home& home, std::string_view target, std::string_view sender,
                                std::string_view body) {
  const std::string target_text(target);
  const auto ready = home.ready(target);
  if (!ready) return SendOutcome{target_text, SendStatus::no_perch, false};
  // The perch's directory lies in veskery, which the first look creates.
  (void)home.make_veskery();
  const bool live = perch_alive(home, target);
  if (!live && !path_exists(*home.perch(target))) {
    return SendOutcome{target_text, SendStatus::no_perch, false};
  }

  const std::string_view message = trim_white_space(body);
  if (message.empty()) return SendOutcome{target_text, SendStatus::empty_message, false};

  // The status follows the liveness found above, whichever way deliver took;
  // only a message that was neither written nor stored is worth an error.
  const Delivery delivery = deliver(home, target, sender, message);
  if (delivery.kind == DeliveryKind::lost) {
    return make_error(std::string(kNotDelivered) + delivery.reason);
  }
  if (live) return SendOutcome{target_text, SendStatus::sent, false};
  return SendOutcome{target_text, SendStatus::queued, true};
}

}  // namespace kelv
