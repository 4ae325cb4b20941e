#include "support/run_program.h"

#include "common/utf8_path.h"

namespace kelv::testing {

std::filesystem::path vesk_program() { return path_from_utf8(KELV_VESK_EXE); }

}  // namespace kelv::testing
