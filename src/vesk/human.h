// The outcomes as a person reads them on a terminal: a sentence, a table, a
// checklist. Programs read the JSON of outcomes.h instead; nothing here is a
// contract, except that each text ends with a line feed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/receive.h"
#include "vesk/outcomes.h"

namespace kelv {

// Whether the text may carry colour (escape sequences).
struct Style {
  bool color = false;
};

// What `list` shows of a perch beyond its outcome: from its record.
struct PerchDetails {
  std::string pid;      // as recorded; empty when there is no record
  std::string started;  // as recorded
};

std::string human_text(const SendOutcome& o, const Style& style);
std::string human_text(const LineOutcome& o, const Style& style);
std::string human_text(const RingOutcome& o, const Style& style);
std::string human_text(const WhoamiOutcome& o, const Style& style);
std::string human_text(const StopOutcome& o, const Style& style);
std::string human_text(const DoctorOutcome& o, const Style& style);
// A table with a row per perch, online ones first; `details` holds a row's
// record for each perch, online then offline, or nothing.
std::string human_text(const ListOutcome& o, const std::vector<PerchDetails>& details,
                       const Style& style);
// A line per message (a body's further lines indented under it), or a
// sentence saying there was none; `peeked` says they were left pending.
std::string human_text(const RecvOutcome& o, bool peeked, const Style& style);
std::string human_message(const ReceivedMessage& m, const Style& style);

// The hint the doctor's human form gives beside a check that did not pass:
// what a person can do, or whose the check is when it belongs to the agent
// host around vesk rather than to vesk. Empty when there is none.
std::string doctor_hint(const DoctorCheck& check);

}  // namespace kelv
