/*
 * Turns a system error number into the system category's message.
 */
#include <system_error>

#include "platform/os_error.h"

namespace kelv {

std::string os_error_text(unsigned long code) {
  return std::system_category().message(static_cast<int>(code));
}

}  // namespace kelv
