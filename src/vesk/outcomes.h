// The outcome records of the command operations and their JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "store/history.h"
#include "store/receive.h"

namespace kelv {

enum class SendStatus { sent, queued, no_perch, empty_message };
enum class RingStatus { sent_and_replied, queued, no_perch, empty_message };
enum class StopMode { single, all };

struct SendOutcome {
  std::string target;
  SendStatus status;
  bool queued;
};

// One message of `vesk send --lines`: the line of input it came from, and
// what became of it (or the error of a message neither delivered nor stored).
struct LineOutcome {
  std::uint64_t line;
  Result<SendOutcome> outcome;
};

struct RingOutcome {
  std::string target;
  RingStatus status;
  std::optional<std::string> reply;
};

struct WhoamiOutcome {
  std::string vesk_id;
  bool is_live;
};

struct PerchInfo;

struct ListOutcome {
  std::vector<PerchInfo> online;
  std::vector<PerchInfo> offline;
};

struct PerchInfo {
  std::string id;
  std::uint64_t pending;
  std::string state;
  bool online;
  bool is_live;
};

struct StopOutcome {
  std::vector<std::string> stopped;
  StopMode mode;
};

struct DoctorCheck;

struct DoctorOutcome {
  std::vector<DoctorCheck> checks;
  std::uint32_t pass_count;
  std::uint32_t warn_count;
  std::uint32_t fail_count;
};

struct DoctorCheck {
  std::string name;
  std::string status;
  std::string detail;
};

// The outcome of recv: the messages taken from (or shown in) a perch's spool.
struct RecvOutcome {
  std::string id;
  std::vector<ReceivedMessage> messages;
};

// recv --history: the spool's last messages, taken ones among them.
struct HistoryOutcome {
  std::string id;
  std::vector<StoredMessage> messages;
};

struct PrunedSpool {
  std::string id;
  std::uint64_t deleted;
  std::uint64_t freed_bytes;
};

struct PruneFailure {
  std::string id;
  std::string error;
};

struct PruneOutcome {
  std::vector<PrunedSpool> pruned;
  // With --all, the perches whose spool could not be pruned; not part of the
  // JSON, they are reported as errors.
  std::vector<PruneFailure> failed;
};

const char* json_text(SendStatus s);
const char* json_text(RingStatus s);
const char* json_text(StopMode m);

// Compact JSON: no whitespace outside strings, fields in declared order.
// Text that is not valid UTF-8 is rendered with U+FFFD, so rendering does not
// fail in practice; the Result is part of the contract all the same.
Result<std::string> to_json(const SendOutcome& o);
// {"line":N,"target":..,"status":..,"queued":..}, or {"line":N,"error":..}.
Result<std::string> to_json(const LineOutcome& o);
Result<std::string> to_json(const RingOutcome& o);
Result<std::string> to_json(const WhoamiOutcome& o);
Result<std::string> to_json(const ListOutcome& o);
Result<std::string> to_json(const StopOutcome& o);
Result<std::string> to_json(const DoctorOutcome& o);
Result<std::string> to_json(const RecvOutcome& o);
// One message as recv lists it: {"seq":..,"from":..,"body":..,"at":..}.
Result<std::string> to_json(const ReceivedMessage& m);
// {"id":..,"messages":[{"seq":..,"from":..,"body":..,"at":..,"taken":..}]}.
Result<std::string> to_json(const HistoryOutcome& o);
// {"pruned":[{"id":..,"deleted":N,"freed_bytes":N}]}.
Result<std::string> to_json(const PruneOutcome& o);

}  // namespace kelv
