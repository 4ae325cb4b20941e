// The perch record (info.json): its writer and its readers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace kelv {

// A process id as a record gives it: a number, or text kept as written.
struct PidValue {
  std::variant<std::uint32_t, std::string> value;

  bool is_number() const { return value.index() == 0; }
  std::optional<std::uint32_t> number() const {
    if (const auto* n = std::get_if<std::uint32_t>(&value)) return *n;
    return std::nullopt;
  }
  friend bool operator==(const PidValue&, const PidValue&) = default;
};

enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

// The JSON word of a state ("listener", ...).
const char* json_word(PerchState state);

struct InfoJson {
  std::string vesk_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  std::vector<std::string> project_history;

  friend bool operator==(const InfoJson&, const InfoJson&) = default;
};

// Parses the text of an info.json file. Never throws.
Result<InfoJson> parse_perch_record(std::string_view text);

// The text of an info.json file holding the record, which the parser above
// reads back: the members in declared order, the optional ones only when
// present (project_history only when not empty), indented by two spaces,
// with a final line feed. Text that is not UTF-8 becomes U+FFFD, so the
// record stays readable.
std::string perch_record_text(const InfoJson& record);

// Readers of <perch_dir>/info.json; every failure is absent.
std::optional<InfoJson> read_perch_record(const std::filesystem::path& perch_dir);
std::optional<std::uint32_t> recorded_pid(const std::filesystem::path& perch_dir);
std::optional<std::uint32_t> recorded_parent_pid(const std::filesystem::path& perch_dir);

}  // namespace kelv
