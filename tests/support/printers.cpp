/*
 * Formats states, pids and whole records for GoogleTest, which finds these overloads by
 * argument-dependent lookup, so they must stay in the namespace of their types. The record printer
 * hands its pid to the pid printer.
 */
#include "support/printers.h"

#include <gtest/gtest.h>

namespace kelv {

void PrintTo(PerchState state, std::ostream* out) { *out << json_word(state); }

void PrintTo(const PidValue& pid, std::ostream* out) {
  if (const auto number = pid.number()) {
    *out << *number;
  } else {
    *out << ::testing::PrintToString(std::get<std::string>(pid.value));
  }
}

void PrintTo(const InfoJson& record, std::ostream* out) {
  // PrintToString puts quotes around strings, so an empty text still shows up in the output.
  const auto text = [](const auto& value) { return ::testing::PrintToString(value); };
  *out << "{vesk_id: " << text(record.vesk_id) << ", started: " << text(record.started)
       << ", mode: " << text(record.mode) << ", pid: ";
  PrintTo(record.pid, out);
  *out << ", session_id: " << text(record.session_id) << ", state: " << json_word(record.state)
       << ", parent_pid: " << text(record.parent_pid) << ", parent_id: " << text(record.parent_id)
       << ", agent_id: " << text(record.agent_id) << ", cwd: " << text(record.cwd)
       << ", project_history: " << text(record.project_history) << "}";
}

}  // namespace kelv
