#pragma once

#include <string>
#include <vector>

#include "common/outcomes.h"

namespace kelv {

enum class CheckStatus { pass, warn, fail };

const char* status_text(CheckStatus status);

struct CheckEntry {
  std::string name;
  std::string detail;
  CheckStatus status;
};

// Runs the six diagnosis steps in order and counts their findings.
DoctorOutcome doctor_result(bool fix);

CheckEntry check_layout();
CheckEntry check_env_vars();
std::vector<CheckEntry> check_stale_perches(bool fix);
CheckEntry check_registry(bool fix);
std::vector<CheckEntry> check_pid_files(bool fix);
std::vector<CheckEntry> check_spool_capacity();

}  // namespace kelv
