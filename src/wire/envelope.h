// The reply-to envelope and its length framing: what a sender writes on a
// connection to a perch's host.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kelv {

class Stream;  // a connected TCP stream (net.h)

// "__REPLY_TO__:<reply_to>\n<body>\n", or "<body>\n" when reply_to is empty.
// Only an empty reply-to with a body that itself starts with the header
// prefix gets an empty header line ("__REPLY_TO__:\n<body>\n"): without it,
// the body would be read as naming a sender.
std::string format_envelope(std::string_view reply_to, std::string_view body);

// Why `id` cannot name the sender of a message, or absent when it can: the
// envelope's header ends at the first line feed, so an id with a line break
// would let the rest of it pass for the body, and a hosted perch would store
// another sender than a spooled one.
std::optional<std::string> invalid_sender_id(std::string_view id);

// An envelope split into its parts.
struct Envelope {
  std::string reply_to;  // empty when the text has no header line
  std::string body;
};

// The inverse of format_envelope: a first line "__REPLY_TO__:<id>" gives the
// reply-to id, and the body is the rest without the final LF. A text without
// that header (or whose header line has no LF) is all body. An empty
// reply-to id and a body that itself starts with the header are written with
// an empty header line, which reads back as both.
Envelope parse_envelope(std::string_view text);

// The reply-to id of an envelope of which `received` has arrived so far
// (`whole` when that is all of it), as parse_envelope would read it once
// complete: known as soon as the header line is whole, or as soon as the
// text cannot begin with one (then empty); absent while it still could.
std::optional<std::string_view> reply_to_so_far(std::string_view received, bool whole);

// The 4-byte big-endian length field for an envelope of byte_count bytes; an
// error when the count does not fit.
Result<std::array<char, 4>> length_prefix(std::uint64_t byte_count);

// The 4-byte big-endian length followed by the envelope. An error when the
// envelope does not fit the length field.
Result<std::string> frame_envelope(std::string_view reply_to, std::string_view body);

// Writes one framed envelope completely; the first I/O error otherwise. An
// envelope too long to frame is refused before anything is written.
Result<void> write_envelope(Stream& stream, std::string_view reply_to, std::string_view body);

}  // namespace kelv
