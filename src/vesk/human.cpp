/*
 * Turns outcomes into text for a terminal, with one human_text overload per kind of outcome.
 * Nothing here prints or keeps state: a caller hands in an outcome and a Style and gets a string
 * back. The overloads share the helpers at the top, where paint adds colour and columns measures
 * width. Widths are taken from unpainted text, because an escape sequence adds bytes but fills no
 * column; the doctor's checklist and the perch table line up for that reason.
 */
#include "vesk/human.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "platform/timestamp.h"

namespace kelv {
namespace {

// SGR codes of the few colours used.
constexpr std::string_view kGreen = "32";
constexpr std::string_view kYellow = "33";
constexpr std::string_view kRed = "31";
constexpr std::string_view kBold = "1";
constexpr std::string_view kDim = "2";

// Wraps the text in an SGR sequence and a reset, so that the colour ends with the text: "sent"
// with code 32 becomes ESC[32m, sent, ESC[0m. Empty text stays empty even with colour on, so no
// bare escapes go out.
std::string paint(std::string_view text, std::string_view code, const Style& style) {
  if (!style.color || text.empty()) return std::string(text);
  return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}

// The columns a text takes on a terminal, counting each code point as one
// (close enough for ids and times; a wide character only shifts its row).
std::size_t columns(std::string_view text) {
  // A UTF-8 continuation byte has the form 10xxxxxx and is skipped, which leaves one byte per code
  // point: é is C3 A9, where C3 counts and A9 does not, so the result is 1.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// A body's lines after its first, indented under it.
std::string indented_body(std::string_view body, std::size_t indent) {
  // The indent follows each line feed: a, line feed, b with indent 2 gives a, line feed, two
  // spaces, b. The first line gets none, as the callers put a lead in front of it.
  std::string out;
  out.reserve(body.size());
  for (const char c : body) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
  return out;
}

std::string shown_id(std::string_view id) { return id.empty() ? "(no id)" : std::string(id); }

// A message that send and ring refused: to no perch, or empty.
std::string not_sent(bool no_perch, std::string_view target, const Style& style) {
  return paint("not sent", kRed, style) +
         (no_perch ? ": there is no perch " + shown_id(target) + " (see 'vesk list')\n"
                   : std::string(": the message is empty\n"));
}

}  // namespace

std::string human_text(const SendOutcome& o, const Style& style) {
  switch (o.status) {
    case SendStatus::sent: return paint("sent", kGreen, style) + " to " + o.target + "\n";
    case SendStatus::queued:
      return paint("queued", kYellow, style) + " for " + o.target +
             " (not online; it waits in the spool until " + o.target + " reads it)\n";
    case SendStatus::no_perch: return not_sent(true, o.target, style);
    case SendStatus::empty_message: return not_sent(false, o.target, style);
  }
  return "\n";
}

std::string human_text(const LineOutcome& o, const Style& style) {
  const std::string lead = paint("line " + std::to_string(o.line), kDim, style) + ": ";
  if (!o.outcome)
    return lead + paint("error", kRed, style) + ": " + o.outcome.error().message + "\n";
  return lead + human_text(o.outcome.value(), style);
}

std::string human_text(const RingOutcome& o, const Style& style) {
  switch (o.status) {
    case RingStatus::sent_and_replied:
      return paint(o.target, kBold, style) + " replied: " + indented_body(o.reply.value_or(""), 2) +
             "\n";
    case RingStatus::queued:
      return paint("queued", kYellow, style) + " for " + o.target +
             " (not online, so no reply is awaited)\n";
    case RingStatus::no_perch: return not_sent(true, o.target, style);
    case RingStatus::empty_message: return not_sent(false, o.target, style);
  }
  return "\n";
}

std::string human_text(const WhoamiOutcome& o, const Style& style) {
  if (o.vesk_id.empty()) return "no perch id: pass --id ID or set VESK\n";
  return "you are " + paint(o.vesk_id, kBold, style) +
         (o.is_live ? " (the perch's session is running)\n"
                    : " (no session of the perch is running; 'vesk listen' hosts it)\n");
}

std::string human_text(const StopOutcome& o, const Style& style) {
  if (o.stopped.empty()) {
    return o.mode == StopMode::all ? "no perch to stop\n" : "nothing was stopped\n";
  }
  std::string names;
  // The separator goes in once names holds something, so a and b give "a, b" with no comma in
  // front.
  for (const auto& id : o.stopped) names += (names.empty() ? "" : ", ") + id;
  return paint("stopped", kGreen, style) + " " + names + "\n";
}

// Picks the hint by the check's name, compared as text: a check renamed where it is made would
// lose its hint here without an error. Any status but "pass" goes on to the names, so warnings get
// hints as well as failures.
std::string doctor_hint(const DoctorCheck& check) {
  if (check.status == "pass") return {};
  const std::string_view name = check.name;
  // Cuts off a prefix the name has been found to start with, as "perch:bob" to "bob". Call it
  // after the matching rfind test, since substr throws when the prefix is longer than the name.
  const auto after = [&](std::string_view prefix) {
    return std::string(name.substr(prefix.size()));
  };
  if (name == "kelv layout") {
    return "these directories belong to the agent host around vesk, which makes them; vesk "
           "works without them";
  }
  if (name == "env vars") {
    return "the agent host's session start sets these; in a shell of your own, export "
           "VESK=<your perch id> (LIVE is the host's)";
  }
  if (name.rfind("perch:", 0) == 0) {
    return "its process is gone: 'vesk doctor --fix' tidies it, or 'vesk stop " + after("perch:") +
           "'";
  }
  if (name == "registry" || name.rfind("pid:", 0) == 0) return "'vesk doctor --fix' removes them";
  if (name.rfind("spool:", 0) == 0) {
    const std::string id = after("spool:");
    return "read it with 'vesk recv " + id + "', then free the space with 'vesk prune " + id +
           " --taken-before 7d'";
  }
  return {};
}

std::string human_text(const DoctorOutcome& o, const Style& style) {
  std::size_t width = 0;
  for (const auto& check : o.checks) width = std::max(width, columns(check.name));
  std::string out;
  for (const auto& check : o.checks) {
    const bool pass = check.status == "pass";
    const bool warn = check.status == "warn";
    const std::string mark = pass   ? paint("ok  ", kGreen, style)
                             : warn ? paint("warn", kYellow, style)
                                    : paint("FAIL", kRed, style);
    // The mark takes 4 columns in its three forms and 2 spaces follow, so names start 6 columns
    // in. With names of 4 and 8 columns width is 8: the shorter gets 8 - 4 + 2 = 6 spaces, and
    // both details start 16 columns in.
    out += mark + "  " + check.name + std::string(width - columns(check.name) + 2, ' ') +
           check.detail + "\n";
    if (const auto hint = doctor_hint(check); !hint.empty()) {
      // 6 + width + 2 is where the details start, 16 in that example, so the hint stands right
      // under them.
      out += std::string(6 + width + 2, ' ') + paint("-> " + hint, kDim, style) + "\n";
    }
  }
  out += std::to_string(o.pass_count) + " passed, " + std::to_string(o.warn_count) + " warned, " +
         std::to_string(o.fail_count) + " failed\n";
  return out;
}

std::string human_text(const ListOutcome& o, const std::vector<PerchDetails>& details,
                       const Style& style) {
  if (o.online.empty() && o.offline.empty())
    return "no perches (start one with 'vesk listen ID')\n";
  std::vector<std::vector<std::string>> rows{
      {"ID", "STATE", "ONLINE", "PENDING", "PID", "STARTED"}};
  std::size_t i = 0;
  for (const auto* group : {&o.online, &o.offline}) {
    for (const auto& perch : *group) {
      // i runs on across both groups, so details must follow the order of the perches, online
      // before offline, as perch_details builds it. A missing entry becomes an empty PerchDetails
      // and shows as dashes.
      const PerchDetails detail = i < details.size() ? details[i] : PerchDetails{};
      ++i;
      rows.push_back({perch.id, perch.state, perch.online ? "yes" : "no",
                      std::to_string(perch.pending), detail.pid.empty() ? "-" : detail.pid,
                      detail.started.empty() ? "-" : detail.started});
    }
  }
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], columns(row[c]));
  }
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::string line;
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      const std::string& cell = rows[r][c];
      std::string shown = cell;
      if (r == 0) {
        shown = paint(cell, kBold, style);
      } else if (c == 2) {
        shown = paint(cell, cell == "yes" ? kGreen : kDim, style);
      }
      line += shown;
      // Padding is measured on cell, not on shown, whose escapes would count as columns. With "ID"
      // over "alice" the width is 5, so ID gets 5 - 2 + 2 = 5 spaces and alice gets 2. The last
      // column gets none, which leaves no trailing spaces.
      if (c + 1 < rows[r].size()) line += std::string(widths[c] - columns(cell) + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string human_message(const ReceivedMessage& m, const Style& style) {
  const std::string time = local_time_text(m.at);
  // When local_time_text gives nothing, the raw seconds are shown, so the message still carries
  // its time.
  const std::string lead = paint(time.empty() ? std::to_string(m.at) : time, kDim, style) + "  " +
                           paint(m.from.empty() ? "(anonymous)" : m.from, kBold, style) + ": ";
  return lead + indented_body(m.body, 4) + "\n";
}

std::string human_text(const RecvOutcome& o, bool peeked, const Style& style) {
  if (o.messages.empty()) return "no messages for " + o.id + "\n";
  std::string out;
  for (const auto& m : o.messages) out += human_message(m, style);
  if (peeked) {
    out += paint("(left pending: " + std::to_string(o.messages.size()) + " shown, none taken)",
                 kDim, style) +
           "\n";
  }
  return out;
}

}  // namespace kelv
