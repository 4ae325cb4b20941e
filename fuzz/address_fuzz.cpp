// parse_socket_address against the C library: the host part must be what
// inet_pton accepts (IPv4 in brackets-free form, IPv6 inside brackets), the
// port a decimal number up to 65535, and the bytes must be the same.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net.h"

namespace {

std::optional<std::uint16_t> reference_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<kelv::SocketAddress> reference(std::string_view text) {
  kelv::SocketAddress address;
  std::string host;
  std::string_view port;
  int family = AF_INET;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    family = AF_INET6;
    address.family = kelv::SocketAddress::Family::ipv6;
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // inet_pton reads a C string: an embedded NUL would end the host early.
  if (host.find('\0') != std::string::npos) return std::nullopt;
  if (inet_pton(family, host.c_str(), address.ip.data()) != 1) return std::nullopt;
  const auto number = reference_port(port);
  if (!number) return std::nullopt;
  address.port = *number;
  return address;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = kelv::parse_socket_address(text);
  const auto expected = reference(text);
  if (parsed.has_value() != expected.has_value() || (parsed && !(*parsed == *expected))) {
    std::fprintf(stderr, "parse_socket_address %s, inet_pton %s: %.*s\n",
                 parsed ? "accepts" : "rejects", expected ? "accepts" : "rejects",
                 static_cast<int>(text.size()), text.data());
    std::abort();
  }
  return 0;
}
