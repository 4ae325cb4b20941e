#include "support/run_program.h"

#include "common/utf8_path.h"

namespace kelv::testing {

#ifdef KELV_VESK_EXE
std::filesystem::path vesk_program() { return path_from_utf8(KELV_VESK_EXE); }
#else
std::filesystem::path vesk_program() { return {}; }
#endif

}  // namespace kelv::testing
