/*
 * Runs the program with its two output streams sent to files in a fresh temporary directory, then
 * polls the first file until a complete line can be parsed as the JSON announcement. The object
 * owns both the child and the directory, and a move hands over both. The output accessors reread
 * the files on each call, so they work while the child is still running.
 */
#include "support/host_process.h"

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "platform/process.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace kelv::testing {
namespace fs = std::filesystem;

HostProcess::HostProcess(ChildProcess child, fs::path dir)
    : child_(std::move(child)), dir_(std::move(dir)) {}

// A moved-from path has an unspecified value, so exchange is used to leave it empty. Otherwise the
// destructor of the source could delete the directory that now belongs to this object.
HostProcess::HostProcess(HostProcess&& other) noexcept
    : child_(std::move(other.child_)),
      dir_(std::exchange(other.dir_, {})),
      id_(std::move(other.id_)),
      address_(std::move(other.address_)),
      pid_(other.pid_) {}

HostProcess& HostProcess::operator=(HostProcess&& other) noexcept {
  if (this != &other) {
    // The old child is replaced before its directory is removed, the same order as in the
    // destructor.
    child_ = std::move(other.child_);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    dir_ = std::exchange(other.dir_, {});
    id_ = std::move(other.id_);
    address_ = std::move(other.address_);
    pid_ = other.pid_;
  }
  return *this;
}

HostProcess::~HostProcess() {
  // The child goes first, then its files.
  child_.kill();
  // The error_code overload reports a failed removal through ec instead of throwing out of the
  // destructor.
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string HostProcess::out() const { return read_text(dir_ / "out").value_or(""); }
std::string HostProcess::err() const {
  std::string text = read_text(dir_ / "err").value_or("");
  const auto notice = text.find(kOwnerCheckNotice);
  if (notice != std::string::npos) {
    // Cuts through the newline: a notice at 10 whose line ends at 50 loses 41 characters. Without
    // a newline yet, the cut runs to the end of the text.
    const auto end = text.find('\n', notice);
    text.erase(notice, end == std::string::npos ? std::string::npos : end - notice + 1);
  }
  return text;
}

bool HostProcess::owner_check_notice() const {
  return read_text(dir_ / "err").value_or("").find(kOwnerCheckNotice) != std::string::npos;
}

Result<HostProcess> HostProcess::start(const std::vector<std::string>& listen_args) {
  static std::atomic<int> counter{0};
  // The process id separates concurrent test programs and the counter separates calls within one,
  // as in kelv-host-4711-0 and kelv-host-4711-1.
  const fs::path dir =
      fs::temp_directory_path() /
      ("kelv-host-" + std::to_string(current_process_id()) + "-" + std::to_string(counter++));
  fs::create_directories(dir);
  std::vector<std::string> args{"listen"};
  args.insert(args.end(), listen_args.begin(), listen_args.end());
  auto child = ChildProcess::start(vesk_program(), args, {dir / "out", dir / "err"});
  if (!child) return child.error();
  // From here on host owns the directory, so each error return below also kills the child and
  // removes the files. The messages read err() before that happens.
  HostProcess host(std::move(child).value(), dir);

  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const std::string out = host.out();
    // Without a newline the line may be only half written, so the loop waits for more.
    if (const auto end = out.find('\n'); end != std::string::npos) {
      // The false argument makes malformed JSON yield a discarded value instead of an exception.
      const auto line = nlohmann::json::parse(out.substr(0, end), nullptr, false);
      if (line.is_discarded() || !line.is_object() || !line.contains("id") ||
          !line.contains("address") || !line.contains("pid")) {
        return Error{"not an announcement: " + out};
      }
      host.id_ = line["id"].get<std::string>();
      host.address_ = line["address"].get<std::string>();
      host.pid_ = line["pid"].get<std::uint32_t>();
      return host;
    }
    if (host.child_.has_exited()) {
      return Error{"vesk listen ended with " + std::to_string(host.child_.wait().exit_code) +
                   " before announcing itself: " + host.err()};
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      return Error{"vesk listen did not announce itself: " + host.err()};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kelv::testing
