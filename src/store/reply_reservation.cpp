#include "store/reply_reservation.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/tree.h"

namespace kelv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = ".ring-";
constexpr std::int64_t kDeliverySeconds = 60;

// A Windows reader that has the file open keeps it from being removed for
// the moment of its read; a few tries within half a second get past it.
constexpr int kRemoveTries = 50;
constexpr std::chrono::milliseconds kRemovePause{10};

// The pid alone would not do: a stale file is removed by name, and a new
// ring in a process that got the same pid must not lose its own to that.
std::string unique_name(std::uint32_t pid) {
  static std::atomic<std::uint32_t> counter{0};
  std::random_device device;
  char token[9];
  const auto end = std::to_chars(token, token + 8, device(), 16).ptr;
  return std::string(kPrefix) + std::to_string(pid) + "-" + std::to_string(counter++) + "-" +
         std::string(token, end);
}

std::string render(const Reservation& r) {
  return std::to_string(r.pid) + "\n" + std::to_string(r.after_seq) + "\n" +
         std::to_string(r.expires_at) + "\n" + r.target;
}

// The next line of text as a whole decimal number; absent unless it is one.
template <typename Int>
std::optional<Int> take_number(std::string_view& text) {
  const auto lf = text.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(0, lf);
  text.remove_prefix(lf + 1);
  Int value{};
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (ec != std::errc() || end != line.data() + line.size()) return std::nullopt;
  return value;
}

std::optional<Reservation> parse(std::string_view text) {
  const auto pid = take_number<std::uint32_t>(text);
  const auto after = take_number<std::int64_t>(text);
  const auto expires = take_number<std::int64_t>(text);
  if (!pid || *pid == 0 || !after || !expires || text.empty()) return std::nullopt;
  return Reservation{*pid, std::string(text), *after, *expires};
}

void remove_with_retries(const fs::path& file) noexcept {
  for (int attempt = 0; attempt < kRemoveTries; ++attempt) {
    if (remove_non_directory(file)) return;
    std::this_thread::sleep_for(kRemovePause);
  }
}

}  // namespace

std::int64_t reservation_expiry(std::int64_t now, std::chrono::milliseconds timeout) {
  const std::int64_t seconds = std::chrono::ceil<std::chrono::seconds>(timeout).count();
  const std::int64_t left = std::numeric_limits<std::int64_t>::max() - now - kDeliverySeconds;
  return now + kDeliverySeconds + std::min(std::max<std::int64_t>(seconds, 0), left);
}

Result<HeldReservation> HeldReservation::write(const fs::path& perch_dir,
                                               const Reservation& reservation) {
  fs::path file = join(perch_dir, unique_name(reservation.pid));
  if (auto written = write_file_atomically(file, render(reservation)); !written) {
    return Error{"cannot write the reply reservation " + utf8_from_path(file) + ": " +
                 written.error().message};
  }
  return HeldReservation(std::move(file));
}

HeldReservation::HeldReservation(HeldReservation&& other) noexcept
    : file_(std::exchange(other.file_, fs::path())) {}

HeldReservation::~HeldReservation() { release(); }

void HeldReservation::release() noexcept {
  if (file_.empty()) return;
  // One that cannot be removed holds nothing once this process has ended.
  remove_with_retries(file_);
  file_.clear();
}

bool is_reservation_name(std::string_view name) {
  if (name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) return false;
  // The temporary name of one being written carries a dot: not yet one.
  const std::string_view rest = name.substr(kPrefix.size());
  return rest.find_first_not_of("0123456789abcdef-") == std::string_view::npos;
}

std::vector<Reservation> holding_reservations(const fs::path& perch_dir, std::int64_t now) {
  std::vector<Reservation> holding;
  const auto entries = list_directory(perch_dir);
  if (!entries) return holding;
  for (const fs::directory_entry& entry : *entries) {
    if (!is_reservation_name(utf8_filename(entry.path()))) continue;
    const auto text = read_file(entry.path());
    if (!text) continue;  // gone meanwhile, or not a file
    auto reservation = parse(*text);
    if (!reservation) continue;
    if (now <= reservation->expires_at && is_process_alive(reservation->pid)) {
      holding.push_back(std::move(*reservation));
    } else {
      // Best effort: a stale file that stays is passed over again next time.
      (void)remove_non_directory(entry.path());
    }
  }
  return holding;
}

}  // namespace kelv
