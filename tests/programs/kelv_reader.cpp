// kelv_reader <perch-id> <signal-file>: takes the perch's pending messages
// and, while handing them out, writes their seqs (one per line) to
// <signal-file> and then sleeps for a minute before the hand-out succeeds: a
// reader to be killed half-way. Exits 0 when the receive ended, 1 otherwise.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "store/receive.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kelv_reader <perch-id> <signal-file>\n");
    return 2;
  }
  const auto signal_file = kelv::path_from_utf8(argv[2]);
  const auto taken =
      kelv::receive(argv[1], {}, [&](const std::vector<kelv::ReceivedMessage>& messages) {
        std::string seqs;
        for (const auto& m : messages) seqs += std::to_string(m.seq) + "\n";
        // Written whole before it appears: the test kills us once it exists.
        auto partial = signal_file;
        partial += ".partial";
        std::error_code ec;
        if (!kelv::write_file(partial, seqs)) return false;
        std::filesystem::rename(partial, signal_file, ec);
        if (ec) return false;
        std::this_thread::sleep_for(std::chrono::minutes(1));
        return true;
      });
  if (!taken) std::fprintf(stderr, "%s\n", taken.error().message.c_str());
  return taken ? 0 : 1;
}
