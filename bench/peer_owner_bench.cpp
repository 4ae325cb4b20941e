// check_peer_owner on a held loopback connection, beside the other way to
// learn a socket's owner on Linux: reading /proc/net/tcp and /proc/net/tcp6
// and finding the connection's line. The second argument is a number of
// further idle connections held open, since the files list every socket on
// the machine while the sock_diag query names one.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/peer_owner.h"
#include "support/loopback_pair.h"

namespace kelv::bench {
namespace {
using testing::LoopbackClient;
using testing::LoopbackServer;

// A listener with a connection to check and `extra` more held open.
struct Connections {
  std::unique_ptr<LoopbackServer> server;
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  LoopbackServer::Ends ends;
};

std::unique_ptr<Connections> hold_connections(bool ipv6, int extra, benchmark::State& state) {
  // Two descriptors a connection, both ends being ours.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < static_cast<rlim_t>(2 * extra + 64)) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(2 * extra + 64));
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  auto held = std::make_unique<Connections>();
  held->server =
      LoopbackServer::listen(parse_socket_address(ipv6 ? "[::1]:0" : "127.0.0.1:0").value());
  if (!held->server) {
    state.SkipWithError("cannot listen on the loopback address");
    return nullptr;
  }
  for (int i = 0; i <= extra; ++i) {
    auto client = LoopbackClient::connect(held->server->address());
    const auto ends = client ? held->server->accept() : std::nullopt;
    if (!ends) {
      state.SkipWithError("cannot hold that many connections");
      return nullptr;
    }
    if (i == 0) held->ends = *ends;
    held->clients.push_back(std::move(client));
  }
  return held;
}

void BM_check_peer_owner(benchmark::State& state) {
  const auto held = hold_connections(state.range(0) == 6, static_cast<int>(state.range(1)), state);
  if (!held) return;
  const PeerOwnerCheck first = check_peer_owner(held->ends.local, held->ends.remote);
  if (first.owner != PeerOwner::same_user) {
    state.SkipWithError(("the held connection is not ours: " + first.reason).c_str());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(check_peer_owner(held->ends.local, held->ends.remote));
  }
}
BENCHMARK(BM_check_peer_owner)
    ->ArgNames({"ip", "idle"})
    ->Args({4, 0})
    ->Args({6, 0})
    ->Args({4, 1000})
    ->Unit(benchmark::kMicrosecond);

// The connection's line as /proc/net/tcp writes it: each address as the
// 32-bit words of its bytes in host order, then the port, all in hex.
std::string proc_net_key(const SocketAddress& own, const SocketAddress& peer) {
  auto text = [](const SocketAddress& a) {
    std::string out;
    const int words = a.family == SocketAddress::Family::ipv4 ? 1 : 4;
    for (int w = 0; w < words; ++w) {
      std::uint32_t word;
      std::memcpy(&word, a.ip.data() + 4 * w, 4);
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08" PRIX32, word);
      out += hex;
    }
    char port[6];
    std::snprintf(port, sizeof port, "%04X", static_cast<unsigned>(a.port));
    return out + ":" + port;
  };
  return text(own) + " " + text(peer);
}

// uid and inode of the peer's line, read the way a process without sock_diag
// would: both files whole, since the peer may be of either family.
bool owner_from_proc_net(const std::string& key, unsigned long& uid, unsigned long& inode) {
  bool found = false;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::string text;
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    const auto at = text.find(key);
    if (at == std::string::npos || found) continue;
    // st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    unsigned state;
    if (std::sscanf(text.c_str() + at + key.size(), " %x %*x:%*x %*x:%*x %*x %lu %*d %lu", &state,
                    &uid, &inode) == 3) {
      found = true;
    }
  }
  return found;
}

void BM_proc_net_tcp_owner(benchmark::State& state) {
  const auto held = hold_connections(state.range(0) == 6, static_cast<int>(state.range(1)), state);
  if (!held) return;
  const std::string key = proc_net_key(held->ends.remote, held->ends.local);
  unsigned long uid = 0;
  unsigned long inode = 0;
  if (!owner_from_proc_net(key, uid, inode) || inode == 0 || uid != ::geteuid()) {
    state.SkipWithError("the connection's line is not in /proc/net/tcp as expected");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(owner_from_proc_net(key, uid, inode));
  }
}
BENCHMARK(BM_proc_net_tcp_owner)
    ->ArgNames({"ip", "idle"})
    ->Args({4, 0})
    ->Args({6, 0})
    ->Args({4, 1000})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelv::bench
