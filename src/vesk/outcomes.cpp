/*
 * Turns the commands' outcomes into compact JSON text, one overloaded to_json for each outcome
 * type. Most outcomes are built as an ordered document, which keeps keys in the order written
 * here, and pass through render. Messages take a second route: message_list or built reserves a
 * string and the append helpers write into it. Both routes return a Result whose error means the
 * text could not be produced, not that the command failed. A change to escaping or layout has to
 * be made on both routes, or their output stops matching.
 */
#include "vesk/outcomes.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <nlohmann/json.hpp>

#include "platform/text.h"

namespace kelv {
namespace {

using Json = nlohmann::ordered_json;

Json to_value(const PerchInfo& p) {
  return Json{{"id", p.id},
              {"pending", p.pending},
              {"state", p.state},
              {"online", p.online},
              {"is_live", p.is_live}};
}

Json to_value(const DoctorCheck& c) {
  return Json{{"name", c.name}, {"status", c.status}, {"detail", c.detail}};
}

// Picks the to_value overload by element type. Starting from Json::array() makes an empty list
// print as []; a default-constructed value would print as null.
template <typename T>
Json list_value(const std::vector<T>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(to_value(item));
  return list;
}

Result<std::string> render(const Json& value) {
  try {
    // Compact, no ASCII escaping; ill-formed UTF-8 becomes U+FFFD.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
}

// recv's line is written straight out instead of being built as a document
// first: a spool can hold thousands of messages, and the document took three
// quarters of a receive's time. The text is the same: a string that is valid
// UTF-8 and holds nothing to escape renders as itself in quotes, and any
// other goes through the document renderer.
void append_string(std::string& out, std::string_view text) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there, count as
  // below 0x20, and send all non-ASCII text down the slower path.
  const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
  });
  if (plain && is_valid_utf8(text)) {
    out.append(1, '"').append(text).append(1, '"');
  } else {
    out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// The longest value, -9223372036854775808, takes 20 characters, so 24 always suffice and the error
// code of to_chars needs no check. No terminator is written; the returned pointer marks the end.
void append_int(std::string& out, std::int64_t n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

}  // namespace

const char* json_text(SendStatus s) {
  switch (s) {
    case SendStatus::sent: return "sent";
    case SendStatus::queued: return "queued";
    case SendStatus::no_perch: return "no_perch";
    case SendStatus::empty_message: return "empty_message";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new status lacks its text.
  return "";
}

const char* json_text(RingStatus s) {
  switch (s) {
    case RingStatus::sent_and_replied: return "sent_and_replied";
    case RingStatus::queued: return "queued";
    case RingStatus::no_perch: return "no_perch";
    case RingStatus::empty_message: return "empty_message";
  }
  return "";
}

const char* json_text(StopMode m) {
  switch (m) {
    case StopMode::single: return "single";
    case StopMode::all: return "all";
  }
  return "";
}

Result<std::string> to_json(const SendOutcome& o) {
  return render(Json{{"target", o.target}, {"status", json_text(o.status)}, {"queued", o.queued}});
}

// A line that failed is still a successful result here: its object holds just "line" and "error",
// with no target, status or queued. Readers tell the two shapes apart by the "error" key.
Result<std::string> to_json(const LineOutcome& o) {
  if (!o.outcome) return render(Json{{"line", o.line}, {"error", o.outcome.error().message}});
  const SendOutcome& sent = o.outcome.value();
  return render(Json{{"line", o.line},
                     {"target", sent.target},
                     {"status", json_text(sent.status)},
                     {"queued", sent.queued}});
}

// "reply" is present in either case, as null when there is none. Both branches are wrapped in Json
// because the conditional needs one common type.
Result<std::string> to_json(const RingOutcome& o) {
  return render(Json{{"target", o.target},
                     {"status", json_text(o.status)},
                     {"reply", o.reply ? Json(*o.reply) : Json(nullptr)}});
}

Result<std::string> to_json(const WhoamiOutcome& o) {
  return render(Json{{"vesk_id", o.vesk_id}, {"is_live", o.is_live}});
}

Result<std::string> to_json(const ListOutcome& o) {
  return render(Json{{"online", list_value(o.online)}, {"offline", list_value(o.offline)}});
}

Result<std::string> to_json(const StopOutcome& o) {
  Json stopped = Json::array();
  for (const auto& id : o.stopped) stopped.push_back(id);
  return render(Json{{"stopped", std::move(stopped)}, {"mode", json_text(o.mode)}});
}

// The counts are copied from the outcome, not recounted from the checks.
Result<std::string> to_json(const DoctorOutcome& o) {
  return render(Json{{"checks", list_value(o.checks)},
                     {"pass_count", o.pass_count},
                     {"warn_count", o.warn_count},
                     {"fail_count", o.fail_count}});
}

namespace {

// Builds a line with `fill` as recv's line is built, reporting what throws
// (memory) as an error.
template <typename Fill>
Result<std::string> built(std::size_t size, const Fill& fill) {
  try {
    std::string out;
    out.reserve(size);
    fill(out);
    return out;
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
}

// {"seq":..,"from":..,"body":..,"at":.. and then the caller's members and '}'.
void append_message_members(std::string& out, const ReceivedMessage& m) {
  out += "{\"seq\":";
  append_int(out, m.seq);
  out += ",\"from\":";
  append_string(out, m.from);
  out += ",\"body\":";
  append_string(out, m.body);
  out += ",\"at\":";
  append_int(out, m.at);
}

// An estimate for reserve, not a limit: 33 bytes of keys and punctuation plus room for the
// numbers. A 5-byte sender and a 100-byte body give 169. Escaping can exceed it, and the string
// then grows as usual.
std::size_t message_size(const ReceivedMessage& m) { return 64 + m.from.size() + m.body.size(); }
std::size_t message_size(const StoredMessage& m) { return 16 + message_size(m.message); }

// {"id":..,"messages":[ each message ]}.
template <typename Message, typename Append>
Result<std::string> message_list(const std::string& id, const std::vector<Message>& messages,
                                 const Append& append) {
  std::size_t size = 32 + id.size();
  for (const auto& m : messages) size += message_size(m);
  return built(size, [&](std::string& out) {
    out += "{\"id\":";
    append_string(out, id);
    out += ",\"messages\":[";
    for (std::size_t i = 0; i < messages.size(); ++i) {
      // The comma goes before each element but the first, so three messages get two commas and an
      // empty list gives "messages":[].
      if (i > 0) out += ',';
      append(out, messages[i]);
    }
    out += "]}";
  });
}

}  // namespace

Result<std::string> to_json(const RecvOutcome& o) {
  return message_list(o.id, o.messages, [](std::string& out, const ReceivedMessage& m) {
    append_message_members(out, m);
    out += '}';
  });
}

// Gives the same object as one element of the RecvOutcome list, so a reader can parse both alike.
Result<std::string> to_json(const ReceivedMessage& m) {
  return built(message_size(m), [&](std::string& out) {
    append_message_members(out, m);
    out += '}';
  });
}

Result<std::string> to_json(const HistoryOutcome& o) {
  return message_list(o.id, o.messages, [](std::string& out, const StoredMessage& m) {
    append_message_members(out, m.message);
    // Each literal also closes the object that append_message_members left open. The 14 bytes of
    // ,"taken":false are what the extra 16 in message_size cover.
    out += m.taken ? ",\"taken\":true}" : ",\"taken\":false}";
  });
}

Result<std::string> to_json(const PruneOutcome& o) {
  Json pruned = Json::array();
  for (const auto& spool : o.pruned) {
    pruned.push_back(
        Json{{"id", spool.id}, {"deleted", spool.deleted}, {"freed_bytes", spool.freed_bytes}});
  }
  return render(Json{{"pruned", std::move(pruned)}});
}

}  // namespace kelv
