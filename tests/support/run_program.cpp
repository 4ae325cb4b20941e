/*
 * Turns the KELV_VESK_EXE macro, taken as UTF-8, into a path.
 */
#include "support/run_program.h"

#include "platform/text.h"

namespace kelv::testing {

std::filesystem::path vesk_program() { return path_from_utf8(KELV_VESK_EXE); }

}  // namespace kelv::testing
