#include "store/reader_claim.h"

#include <charconv>
#include <random>
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/tree.h"
#include "store/home.h"

namespace kelv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = ".recv-";

// A number already in use would merge two claims; a fresh one is drawn a few
// times before giving up.
constexpr int kNumberTries = 8;

fs::path claim_file(const fs::path& perch_dir, std::int64_t number) {
  return join(perch_dir, std::string(kPrefix) + std::to_string(number));
}

std::int64_t fresh_number() {
  std::random_device device;
  const std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) | device();
  // 62 bits keep it positive in SQLite's signed integer; 0 means unclaimed.
  const auto number = static_cast<std::int64_t>(bits >> 2);
  return number == 0 ? 1 : number;
}

}  // namespace

Result<ReaderClaim> ReaderClaim::make(const fs::path& perch_dir) {
  for (int attempt = 0; attempt < kNumberTries; ++attempt) {
    const std::int64_t number = fresh_number();
    fs::path file = claim_file(perch_dir, number);
    // A leftover file of that number may still name rows of a dead claim,
    // which this one would then settle without handing them out.
    if (path_exists(file)) continue;
    auto lock = HostLock::try_acquire(file);
    if (!lock) return Error{"cannot claim the messages: " + lock.error().message};
    if (!*lock) continue;
    return ReaderClaim(std::move(file), number, std::move(**lock));
  }
  return Error{"cannot claim the messages: no free claim number"};
}

ReaderClaim::ReaderClaim(ReaderClaim&& other) noexcept
    : file_(std::exchange(other.file_, fs::path())),
      number_(other.number_),
      lock_(std::exchange(other.lock_, std::nullopt)) {}

ReaderClaim::~ReaderClaim() {
  if (file_.empty()) return;
  // Removed while still locked, so no reader finds it free and takes it for
  // a dead claim's. One that cannot be removed is free once the lock goes,
  // and the next reader removes it.
  (void)remove_non_directory(file_);
  lock_.reset();
}

bool claim_is_live(const fs::path& perch_dir, std::int64_t number) {
  const fs::path file = claim_file(perch_dir, number);
  if (!path_exists(file)) return false;
  auto lock = HostLock::try_acquire(file);
  if (!lock || !*lock) return true;
  // Dead: nobody held the lock. Removed while this call holds it.
  (void)remove_non_directory(file);
  return false;
}

std::vector<std::int64_t> claim_files(const fs::path& perch_dir) {
  std::vector<std::int64_t> numbers;
  const auto entries = list_directory(perch_dir);
  if (!entries) return numbers;
  for (const fs::directory_entry& entry : *entries) {
    const std::string name = utf8_filename(entry.path());
    if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    std::int64_t number = 0;
    const char* first = name.data() + kPrefix.size();
    const char* last = name.data() + name.size();
    const auto [end, ec] = std::from_chars(first, last, number);
    if (ec == std::errc() && end == last && number > 0) numbers.push_back(number);
  }
  return numbers;
}

}  // namespace kelv
