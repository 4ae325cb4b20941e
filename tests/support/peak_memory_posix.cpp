/*
 * Reads the VmHWM line of /proc/PID/status and turns its figure from kibibytes into bytes.
 */
#include <fstream>
#include <sstream>
#include <string>

#include "support/peak_memory.h"

namespace kelv::testing {

std::optional<std::uint64_t> peak_memory_bytes(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // A file that did not open yields no lines, so an unknown process ends at nullopt.
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    std::uint64_t kib = 0;
    if (fields >> kib) return kib * 1024;
  }
  return std::nullopt;
}

}  // namespace kelv::testing
