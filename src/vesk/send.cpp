#include "vesk/send.h"

#include <cstddef>
#include <string>

#include "common/process.h"
#include "common/protocol.h"
#include "common/types.h"
#include "common/utf8_path.h"
#include "common/veskery.h"

namespace kelv {
namespace {

constexpr std::string_view kNotDelivered = "message could not be delivered or stored: ";

// The Unicode White_Space property.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

struct Decoded {
  std::size_t length;  // bytes taken from the text
  bool white;          // a well-formed white-space character
};

// The unit at text[i]: one well-formed UTF-8 sequence, or a single byte that
// does not start one. A byte that is not UTF-8 is never white space, and
// stepping over it alone resynchronises at the next lead byte.
Decoded decode_at(std::string_view text, std::size_t i) {
  const Utf8Unit unit = decode_utf8(text, i);
  if (unit.length == 0) return {1, false};
  return {unit.length, is_white_space(unit.code_point)};
}

}  // namespace

std::string_view trim_white_space(std::string_view body) {
  std::size_t begin = body.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < body.size();) {
    const Decoded unit = decode_at(body, i);
    if (!unit.white) {
      if (begin == body.size()) begin = i;
      end = i + unit.length;
    }
    i += unit.length;
  }
  if (begin == body.size()) return body.substr(body.size());
  return body.substr(begin, end - begin);
}

bool perch_alive(std::string_view id) {
  const auto ready = ready_path(id);
  if (!ready || !path_exists(*ready)) return false;
  const auto dir = perch_dir(id);
  const auto pid = recorded_pid(*dir);
  if (!pid) return true;  // a session that records no numeric pid is trusted by its marker
  if (is_process_alive(*pid)) return true;
  const auto parent = recorded_parent_pid(*dir);
  return parent && is_process_alive(*parent);
}

SendCheck check_send(std::string_view target, std::string_view body) {
  SendCheck check;
  const auto ready = ready_path(target);
  check.live = ready && path_exists(*ready) && perch_alive(target);
  if (!check.live) {
    const auto dir = perch_dir(target);
    if (!dir || !path_exists(*dir)) {
      check.refused = SendStatus::no_perch;
      return check;
    }
  }
  check.message = trim_white_space(body);
  if (check.message.empty()) check.refused = SendStatus::empty_message;
  return check;
}

Error not_delivered(const Delivery& delivery) {
  return make_error(std::string(kNotDelivered) + delivery.reason);
}

Result<SendOutcome> send_result(std::string_view target, std::string_view sender,
                                std::string_view body) {
  const std::string target_text(target);
  const SendCheck check = check_send(target, body);
  if (check.refused) return SendOutcome{target_text, *check.refused, false};

  // The status follows the liveness found above, whichever way deliver took;
  // only a message that was neither written nor stored is worth an error.
  const Delivery delivery = deliver(target, sender, check.message);
  if (delivery.kind == DeliveryKind::lost) return not_delivered(delivery);
  if (check.live) return SendOutcome{target_text, SendStatus::sent, false};
  return SendOutcome{target_text, SendStatus::queued, true};
}

}  // namespace kelv
