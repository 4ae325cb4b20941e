// kelv_sender <perch-id> <sender-id> <count>: delivers <count> messages to the
// perch below KELV_HOME as send does, the i-th with the body
// "<sender-id>#<i>", and prints one line per message: i, then what became of
// it (written, spooled or lost). Exits 0 when none was lost.
#include <cstdio>
#include <string>

#include "wire/delivery.h"

namespace {

const char* word(kelv::DeliveryKind kind) {
  switch (kind) {
    case kelv::DeliveryKind::written: return "written";
    case kelv::DeliveryKind::spooled: return "spooled";
    case kelv::DeliveryKind::lost: return "lost";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kelv_sender <perch-id> <sender-id> <count>\n");
    return 2;
  }
  const std::string sender = argv[2];
  const int count = std::stoi(argv[3]);
  int lost = 0;
  for (int i = 0; i < count; ++i) {
    const auto delivery = kelv::deliver(argv[1], sender, sender + "#" + std::to_string(i));
    if (delivery.kind == kelv::DeliveryKind::lost) {
      std::fprintf(stderr, "%d: %s\n", i, delivery.reason.c_str());
      ++lost;
    }
    std::printf("%d %s\n", i, word(delivery.kind));
  }
  return lost == 0 ? 0 : 1;
}
