// The floors as whole programs, to time from outside next to vesk:
//   kelv_floor list                      as `vesk list`
//   kelv_floor send SENDER TARGET BODY   as `vesk send --from SENDER TARGET BODY`
//                                        to an offline perch
// Each prints the same line of JSON as vesk does.

#include <cstdio>
#include <string>
#include <string_view>

#include "floors.h"

namespace {

std::string send_json(const kelv::SendOutcome& o) {
  const char* status = o.status == kelv::SendStatus::queued ? "queued" : "no_perch";
  return "{\"target\":\"" + o.target + "\",\"status\":\"" + status +
         "\",\"queued\":" + (o.queued ? "true" : "false") + "}";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc >= 2 ? argv[1] : "";
  std::string out;
  if (command == "list" && argc == 2) {
    out = kelv::bench::floor_to_json(kelv::bench::floor_list_result());
  } else if (command == "send" && argc == 5) {
    out = send_json(kelv::bench::floor_send_result(argv[3], argv[2], argv[4]));
  } else {
    std::fputs("usage: kelv_floor list | kelv_floor send SENDER TARGET BODY\n", stderr);
    return 2;
  }
  out += '\n';
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}
