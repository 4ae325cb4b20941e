// How GoogleTest shows the library's records when an expectation fails: a
// failing table row then says what was parsed, field by field.
#pragma once

#include <ostream>

#include "store/perch_record.h"

namespace kelv {

void PrintTo(PerchState state, std::ostream* out);
void PrintTo(const PidValue& pid, std::ostream* out);
void PrintTo(const InfoJson& record, std::ostream* out);

}  // namespace kelv
