// `vesk listen` as a child process for end-to-end tests: its standard output
// and standard error go to files, and start() returns once the host has
// announced itself (or has ended without doing so).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"
#include "support/child_process.h"

namespace kelv::testing {

// The start of the host's line saying that it cannot check peer owners.
inline constexpr const char* kOwnerCheckNotice = "vesk listen: the peer owner check is unavailable";

class HostProcess {
 public:
  // Runs `vesk listen` with the given arguments and waits (at most 60 s, for
  // a cold Wine) for its announcement line. An error, carrying what the
  // program wrote to standard error, when it ends or stays silent instead.
  static Result<HostProcess> start(const std::vector<std::string>& listen_args);

  HostProcess(HostProcess&&) noexcept;
  HostProcess& operator=(HostProcess&&) noexcept;
  ~HostProcess();

  // From the announcement.
  const std::string& id() const { return id_; }
  const std::string& address() const { return address_; }
  std::uint32_t pid() const { return pid_; }

  ChildProcess& process() { return child_; }

  // Everything the program wrote so far; err() leaves out the one line
  // that says, where it is so (Wine), that the owner check is unavailable.
  std::string out() const;
  std::string err() const;

  // Whether the host said that the peer owner check is unavailable.
  bool owner_check_notice() const;

 private:
  HostProcess(ChildProcess child, std::filesystem::path dir);

  ChildProcess child_;
  std::filesystem::path dir_;  // holds the two output files; removed at the end
  std::string id_;
  std::string address_;
  std::uint32_t pid_ = 0;
};

// Waits until check() holds, at most `timeout`; returns whether it did.
template <typename Check>
bool eventually(Check check, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace kelv::testing

#include <chrono>
#include <thread>

template <typename Check>
bool kelv::testing::eventually(Check check, std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
