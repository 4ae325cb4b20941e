// Address parsing, the single probe, and the parts of Stream that do not
// depend on the platform; the system calls are in the platform files.
#include "platform/net.h"

#include <cstddef>
#include <string>
#include <utility>

#include "platform/socket_handle.h"

namespace kelv {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal without sign or blanks, at most `max` (which is small enough that
// the running value cannot overflow). Leading zeros are allowed, however
// many: "00080" and "000080" are both port 80.
std::optional<unsigned> parse_decimal(std::string_view text, unsigned max) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

// Exactly four decimal parts of 0-255 without leading zeros: the form that
// inet_pton accepts, not the shorthand of inet_aton ("127.1", "0x7f.0.0.1").
bool parse_ipv4(std::string_view text, std::uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    const std::size_t end = part < 3 ? text.find('.') : text.size();
    if (end == std::string_view::npos || end == 0 || end > 3) return false;
    const std::string_view digits = text.substr(0, end);
    if (digits.size() > 1 && digits[0] == '0') return false;
    const auto value = parse_decimal(digits, 255);
    if (!value) return false;
    out[part] = static_cast<std::uint8_t>(*value);
    text.remove_prefix(part < 3 ? end + 1 : end);
  }
  return true;
}

// Eight groups of up to four hex digits, one "::" standing for a run of zero
// groups, and optionally a dotted quad in the last 32 bits. Zone ids ("%eth0")
// are not taken: they would need an interface lookup.
bool parse_ipv6(std::string_view text, std::uint8_t* out) {
  std::array<std::uint16_t, 8> groups{};
  int count = 0;
  int gap = -1;  // index of the group where "::" stands
  if (text.substr(0, 2) == "::") {
    gap = 0;
    text.remove_prefix(2);
  } else if (!text.empty() && text[0] == ':') {
    return false;
  }
  while (!text.empty()) {
    if (count == 8) return false;
    const std::size_t colon = text.find(':');
    const std::string_view field = text.substr(0, colon);
    if (field.find('.') != std::string_view::npos) {
      // An embedded IPv4 address ends the text and fills two groups.
      std::uint8_t v4[4];
      if (colon != std::string_view::npos || count > 6 || !parse_ipv4(field, v4)) return false;
      groups[count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      text = {};
      break;
    }
    if (field.empty() || field.size() > 4) return false;
    unsigned value = 0;
    for (char c : field) {
      const int h = hex_value(c);
      if (h < 0) return false;
      value = value * 16 + static_cast<unsigned>(h);
    }
    groups[count++] = static_cast<std::uint16_t>(value);
    if (colon == std::string_view::npos) {
      text = {};
    } else if (text.substr(colon, 2) == "::") {
      if (gap >= 0) return false;
      gap = count;
      text.remove_prefix(colon + 2);
    } else {
      text.remove_prefix(colon + 1);
      if (text.empty()) return false;  // a trailing single colon
    }
  }
  if (gap < 0 && count != 8) return false;
  if (gap >= 0 && count > 7) return false;  // "::" must stand for at least one group
  std::array<std::uint16_t, 8> full{};
  if (gap < 0) {
    full = groups;
  } else {
    const int tail = count - gap;
    for (int i = 0; i < gap; ++i) full[i] = groups[i];
    for (int i = 0; i < tail; ++i) full[8 - tail + i] = groups[gap + i];
  }
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(full[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(full[i] & 0xFF);
  }
  return true;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress address;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    address.family = SocketAddress::Family::ipv6;
    if (!parse_ipv6(host, address.ip.data())) return std::nullopt;
  } else {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    address.family = SocketAddress::Family::ipv4;
    if (!parse_ipv4(host, address.ip.data())) return std::nullopt;
  }
  const auto number = parse_decimal(port, 65535);
  if (!number) return std::nullopt;
  address.port = static_cast<std::uint16_t>(*number);
  return address;
}

std::string format_socket_address(const SocketAddress& address) {
  std::string text;
  if (address.family == SocketAddress::Family::ipv4) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) text += '.';
      text += std::to_string(address.ip[i]);
    }
  } else {
    std::array<unsigned, 8> groups{};
    for (int i = 0; i < 8; ++i) groups[i] = address.ip[2 * i] << 8 | address.ip[2 * i + 1];
    // The longest run of two or more zero groups (the first of equal ones)
    // becomes "::".
    int best = -1;
    int best_length = 1;
    for (int i = 0; i < 8;) {
      int j = i;
      while (j < 8 && groups[j] == 0) ++j;
      if (j - i > best_length) {
        best = i;
        best_length = j - i;
      }
      i = j == i ? i + 1 : j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    text += '[';
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        text += "::";
        i += best_length - 1;
        continue;
      }
      if (i > 0 && i != best + best_length) text += ':';
      bool leading = true;
      for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned digit = groups[i] >> shift & 0xF;
        if (digit == 0 && leading && shift > 0) continue;
        leading = false;
        text += kHex[digit];
      }
    }
    text += ']';
  }
  return text + ':' + std::to_string(address.port);
}

bool is_loopback(const SocketAddress& address) {
  if (address.family == SocketAddress::Family::ipv4) return address.ip[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (address.ip[i] != 0) return false;
  }
  return address.ip[15] == 1;
}

bool probe(const SocketAddress& address, std::chrono::milliseconds timeout) {
  return probe_all({address}, timeout).front();
}

// ---- Stream: what does not depend on the platform ----------------------

Stream::Stream(Stream&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), stall_timeout_(other.stall_timeout_) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNoHandle);
    stall_timeout_ = other.stall_timeout_;
  }
  return *this;
}

Stream::~Stream() { close(); }

Stream::PeerEnd Stream::finish(std::chrono::milliseconds timeout) {
  return half_close() ? await_end(timeout) : PeerEnd::reset;
}

void Stream::close() noexcept {
  if (handle_ != kNoHandle) close_socket(std::exchange(handle_, kNoHandle));
}

void Stream::abort() noexcept {
  if (handle_ == kNoHandle) return;
  set_reset_on_close(handle_);
  close();
}

}  // namespace kelv
