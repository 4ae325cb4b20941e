/*
 * Creates the listening and connecting ends with blocking Winsock sockets, each behind a factory
 * that returns nullptr if any required step fails. Every Impl carries its own Winsock reference,
 * checked before the first socket call, so a client works whether or not a server exists. The
 * server keeps what it accepts until it is destroyed, while a client's socket can be ended earlier
 * in an orderly way or by a reset.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/handles.h"
#include "platform/native_address.h"
#include "support/loopback_pair.h"

namespace kelv::testing {

struct LoopbackServer::Impl {
  // Comes before the sockets so that it is destroyed after them.
  WinsockUse winsock;  // for as long as the server or client lives
  UniqueSocket listener;
  SocketAddress address;
  std::vector<UniqueSocket> accepted;
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackServer::~LoopbackServer() = default;

std::unique_ptr<LoopbackServer> LoopbackServer::listen(const SocketAddress& address) {
  auto impl = std::make_unique<Impl>();
  if (!impl->winsock.ok()) return nullptr;
  const NativeAddress native = to_native(address);
  impl->listener.reset(::socket(native.storage.ss_family, SOCK_STREAM, IPPROTO_TCP));
  const SOCKET listener = impl->listener.get();
  if (listener == INVALID_SOCKET) return nullptr;
  if (address.family == SocketAddress::Family::ipv6) {
    // Windows makes IPv6 sockets IPv6-only unless told otherwise.
    const DWORD v6_only = 0;
    ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6_only),
                 sizeof v6_only);
  }
  if (::bind(listener, native.get(), native.length) != 0 || ::listen(listener, 16) != 0) {
    return nullptr;
  }
  // With port 0 requested, only the bound socket knows the real port, so address() must report
  // this value and not the argument.
  const auto bound = socket_end(listener, false);
  if (!bound) return nullptr;
  impl->address = *bound;
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

SocketAddress LoopbackServer::address() const { return impl_->address; }

std::optional<LoopbackServer::Ends> LoopbackServer::accept() {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(impl_->listener.get(), &readable);
  timeval wait{5, 0};
  // Winsock ignores the first argument. The result counts ready sockets, so with one in the set it
  // is 1 when a connection waits and 0 after 5 s.
  if (::select(0, &readable, nullptr, nullptr, &wait) != 1) return std::nullopt;
  const SOCKET s = ::accept(impl_->listener.get(), nullptr, nullptr);
  if (s == INVALID_SOCKET) return std::nullopt;
  // The server takes ownership before the addresses are queried, so a failed query does not drop
  // the connection.
  impl_->accepted.emplace_back(s);
  const auto local = socket_end(s, false);
  const auto remote = socket_end(s, true);
  if (!local || !remote) return std::nullopt;
  return Ends{*local, *remote};
}

struct LoopbackClient::Impl {
  WinsockUse winsock;  // for as long as the server or client lives
  UniqueSocket s;
};

LoopbackClient::LoopbackClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackClient::~LoopbackClient() = default;

std::unique_ptr<LoopbackClient> LoopbackClient::connect(const SocketAddress& address) {
  auto impl = std::make_unique<Impl>();
  if (!impl->winsock.ok()) return nullptr;
  const NativeAddress native = to_native(address);
  impl->s.reset(::socket(native.storage.ss_family, SOCK_STREAM, IPPROTO_TCP));
  const SOCKET s = impl->s.get();
  // An invalid socket skips the option and is turned into nullptr by the check below.
  if (s != INVALID_SOCKET && address.family == SocketAddress::Family::ipv6) {
    // Needed to reach an IPv4 listener through a mapped address.
    const DWORD v6_only = 0;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6_only),
                 sizeof v6_only);
  }
  if (s == INVALID_SOCKET || ::connect(s, native.get(), native.length) != 0) {
    return nullptr;
  }
  return std::unique_ptr<LoopbackClient>(new LoopbackClient(std::move(impl)));
}

bool LoopbackClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Winsock takes the length as an int, so a larger size_t must not be passed straight through.
    // Pieces are at most 1 MiB: 2.5 MiB needs at least three calls.
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
    const int n = ::send(impl_->s.get(), bytes.data(), chunk, 0);
    if (n <= 0) return false;
    // Advances by what was actually taken, which may be less than the chunk. An empty input never
    // enters the loop and counts as success.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Ends only the sending direction, so the peer reads the end of the stream while this side could
// still receive.
void LoopbackClient::shutdown_send() { ::shutdown(impl_->s.get(), SD_SEND); }

void LoopbackClient::close() { impl_->s.reset(); }

void LoopbackClient::reset() {
  // Linger on with zero seconds makes the close that follows abort the connection; set after the
  // close, it would have no socket to act on.
  const linger abort{1, 0};
  ::setsockopt(impl_->s.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
               sizeof abort);
  impl_->s.reset();
}

bool running_under_wine() {
  // Wine's ntdll exports its version; Windows' does not.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // GetModuleHandleW only looks up a module already loaded and adds no reference, so there is
  // nothing to free. The export is looked up but not called.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace kelv::testing
