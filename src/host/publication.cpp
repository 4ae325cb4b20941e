/*
 * Makes up the record a host leaves in its perch, then shows the host to others and takes it back.
 * publish() returns at the first failing step, with the path or id put before the reason, and
 * undoes nothing itself. It shares published_ with withdraw(), which acts only while that flag is
 * set.
 */
#include "host/publication.h"

#include <array>
#include <random>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "platform/text.h"
#include "store/home.h"
#include "store/registry.h"

namespace kelv {
namespace fs = std::filesystem;

std::string random_session_id() {
  std::random_device device;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const auto word = device();
    // Lowest byte first: the word 0x11223344 gives 44 33 22 11, and four draws fill the 16 bytes.
    for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  // Version 4 goes in the high four bits, so 0xAB becomes 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  // The variant sets the top two bits to 10: 0xFF becomes 0xBF.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before these bytes group the digits 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0xF];
  }
  return text;
}

InfoJson host_record(const std::string& id, const std::string& started, std::uint32_t pid,
                     const std::optional<std::string>& session_id) {
  InfoJson record{};
  record.vesk_id = id;
  record.started = started;
  record.mode = "listener";
  record.pid = PidValue{pid};
  record.session_id = session_id ? *session_id : random_session_id();
  record.state = PerchState::Listener;
  std::error_code ec;
  // With ec a failure does not throw; cwd then keeps its initial value.
  const fs::path cwd = fs::current_path(ec);
  if (!ec) record.cwd = utf8_from_path(cwd);
  return record;
}

Publication::Publication(std::string id, fs::path veskery, fs::path perch, std::uint32_t pid,
                         std::string address)
    : id_(std::move(id)),
      veskery_(std::move(veskery)),
      perch_(std::move(perch)),
      pid_(pid),
      address_(std::move(address)) {}

Result<void> Publication::publish(const InfoJson& record) {
  const PerchPaths paths(perch_);
  if (auto written = write_file_atomically(paths.record(), perch_record_text(record)); !written) {
    return Error{"cannot write " + utf8_from_path(paths.record()) + ": " + written.error().message};
  }
  // Set before the row is tried, so that withdraw() still cleans up when a later step fails.
  published_ = true;
  if (auto r = registry_register(id_, address_, pid_, record.started, veskery_); !r) {
    return Error{"cannot register " + id_ + ": " + r.error().message};
  }
  if (auto written = write_file(paths.ready(), ""); !written) {
    return Error{"cannot write " + utf8_from_path(paths.ready()) + ": " + written.error().message};
  }
  return {};
}

std::optional<UnregisterFailed> Publication::withdraw(bool perch_is_ours) {
  if (!published_) return std::nullopt;
  // Cleared before the attempt, so a second call does nothing even if unregistering failed.
  published_ = false;
  std::optional<UnregisterFailed> failed;
  if (auto r = registry_unregister(id_, pid_, veskery_); !r) {
    failed = UnregisterFailed{id_, r.error().message};
  }
  // Reached after a failed unregister too, so the marker does not outlast the host on that
  // account.
  if (perch_is_ours) {
    std::error_code ec;
    fs::remove(PerchPaths(perch_).ready(), ec);  // gone already when the perch is
  }
  return failed;
}

}  // namespace kelv
