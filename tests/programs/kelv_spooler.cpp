// kelv_spooler <perch-id> <count>: stores <count> messages into the perch's
// spool below KELV_HOME, each with a body unique to this process. Exits 0
// when every message was stored, 1 otherwise (errors on stderr).
#include <cstdio>
#include <string>

#include "platform/process.h"
#include "store/home.h"
#include "store/spool.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kelv_spooler <perch-id> <count>\n");
    return 2;
  }
  const std::string sender = "spooler-" + std::to_string(kelv::current_process_id());
  const int count = std::stoi(argv[2]);
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    const auto stored = kelv::spool_message(argv[1], sender, "message " + std::to_string(i),
                                            kelv::Home::from_environment().make_veskery());
    if (!stored) {
      std::fprintf(stderr, "%s\n", stored.error().message.c_str());
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}
