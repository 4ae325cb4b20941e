// Sleeps for argv[1] seconds (60 without an argument), then exits 0: a live
// process id for tests, ended by the test or by running out.
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  int seconds = 60;
  if (argc > 1) {
    const char* arg = argv[1];
    const auto [end, ec] = std::from_chars(arg, arg + std::strlen(arg), seconds);
    if (ec != std::errc() || *end != '\0' || seconds < 0) return 2;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 0;
}
