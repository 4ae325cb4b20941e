// The reply-to envelope, its length framing, and one-shot direct delivery
// with the spool as fall-back.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace kelv {

class Stream;  // a connected TCP stream (net.h)

// "__REPLY_TO__:<reply_to>\n<body>\n", or "<body>\n" when reply_to is empty.
std::string format_envelope(std::string_view reply_to, std::string_view body);

// The 4-byte big-endian length followed by the envelope. An error when the
// envelope does not fit the length field.
Result<std::string> frame_envelope(std::string_view reply_to, std::string_view body);

// Writes one framed envelope completely; the first I/O error otherwise.
Result<void> write_envelope(Stream& stream, std::string_view reply_to, std::string_view body);

// What became of a delivered message.
enum class DeliveryKind { written, spooled, lost };

struct Delivery {
  DeliveryKind kind;
  std::string reason;  // why the message was lost; empty otherwise
};

// Hands the message to the recipient's registered listener, or stores it in
// the recipient's spool when that is not possible.
Delivery deliver(std::string_view recipient, std::string_view sender, std::string_view body);

}  // namespace kelv
