#include "platform/peer_owner.h"

#include <gtest/gtest.h>

#include <string>

#include "support/loopback_pair.h"

namespace kelv {
namespace {
using testing::LoopbackClient;
using testing::LoopbackServer;

SocketAddress address(const std::string& text) {
  const auto parsed = parse_socket_address(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(SocketAddress{});
}

std::string text(const SocketAddress& a) {
  std::string out = a.family == SocketAddress::Family::ipv4 ? "v4 " : "v6 ";
  const int n = a.family == SocketAddress::Family::ipv4 ? 4 : 16;
  for (int i = 0; i < n; ++i) out += std::to_string(a.ip[static_cast<std::size_t>(i)]) + ".";
  return out + ":" + std::to_string(a.port);
}

// A listener per address family, each taking a connection from a client in
// this process that then leaves its socket open, half-closes it (as a sender
// does once its frame is written), closes it or resets it.
TEST(PeerOwner, OwnConnectionsByFamilyAndPeerState) {
  struct Family {
    const char* name;
    const char* listen;
    const char* client_host;  // where the client connects, with the listener's port
  };
  const Family families[] = {
      {"ipv4", "127.0.0.1:0", "127.0.0.1"},
      {"ipv6", "[::1]:0", "[::1]"},
      // An IPv6 listener that takes IPv4 connections sees both ends as
      // IPv4-mapped addresses; the peer's socket is a plain IPv4 one.
      {"ipv4-mapped", "[::ffff:127.0.0.1]:0", "127.0.0.1"},
      // The other way round: an IPv6 socket connects to an IPv4 listener
      // through a mapped address; the listener sees plain IPv4 ends.
      {"ipv6 peer to ipv4", "127.0.0.1:0", "[::ffff:127.0.0.1]"},
  };
  enum class Peer { open, half_closed, closed, reset };
  struct Case {
    const char* name;
    Peer peer;
    PeerOwner expected;
  };
  const Case cases[] = {
      {"open", Peer::open, PeerOwner::same_user},
      {"half-closed", Peer::half_closed, PeerOwner::same_user},
      // Closed: the system keeps the connection but ties it to no process.
      {"closed", Peer::closed, PeerOwner::unknown},
      // Reset: the peer's socket is gone.
      {"reset", Peer::reset, PeerOwner::unknown},
  };
  // Wine lists each connection but names no owning process for any of them:
  // an open peer is then unknown as well, for that reason.
  const bool owners_named = !testing::running_under_wine();

  int families_run = 0;
  for (const Family& family : families) {
    SCOPED_TRACE(family.name);
    const auto server = LoopbackServer::listen(address(family.listen));
    if (!server) {
      std::cout << "[ skipped  ] " << family.name << ": this system cannot listen on "
                << family.listen << "\n";
      continue;
    }
    ++families_run;
    const SocketAddress target =
        address(std::string(family.client_host) + ":" + std::to_string(server->address().port));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto client = LoopbackClient::connect(target);
      ASSERT_NE(client, nullptr);
      const auto ends = server->accept();
      ASSERT_TRUE(ends.has_value());
      switch (c.peer) {
        case Peer::open: break;
        case Peer::half_closed: client->shutdown_send(); break;
        case Peer::closed: client->close(); break;
        case Peer::reset: client->reset(); break;
      }
      const PeerOwnerCheck check = check_peer_owner(ends->local, ends->remote);
      EXPECT_FALSE(check.reason.empty());
      if (c.expected == PeerOwner::same_user && !owners_named) {
        EXPECT_EQ(check.owner, PeerOwner::unknown) << check.reason;
        // The row was found; only its owner is missing.
        EXPECT_EQ(check.reason, "the system names no owning process for the peer's socket");
      } else {
        EXPECT_EQ(check.owner, c.expected) << check.reason;
      }
    }
  }
  EXPECT_GE(families_run, 1);
}

// Address pairs that name no peer socket of ours, even though sockets with
// some of those addresses exist.
TEST(PeerOwner, PairsThatAreNotTheConnectionAreUnknown) {
  const auto server = LoopbackServer::listen(address("127.0.0.1:0"));
  ASSERT_NE(server, nullptr);
  const auto client = LoopbackClient::connect(server->address());
  ASSERT_NE(client, nullptr);
  const auto ends = server->accept();
  ASSERT_TRUE(ends.has_value());
  // The real pair is found, so an unknown below comes from the pair alone.
  const PeerOwnerCheck real = check_peer_owner(ends->local, ends->remote);
  EXPECT_NE(real.reason, "no such connection");
  if (!testing::running_under_wine()) {
    EXPECT_EQ(real.owner, PeerOwner::same_user) << real.reason;
  }

  const SocketAddress listener = server->address();
  SocketAddress wrong_port = ends->local;
  wrong_port.port = static_cast<std::uint16_t>(wrong_port.port == 1 ? 2 : 1);

  struct Case {
    const char* name;
    SocketAddress local;
    SocketAddress remote;
  };
  const Case cases[] = {
      {"a port no connection uses", wrong_port, ends->remote},
      // A lookup that finds no connection falls back to a listening socket
      // on the remote address; a listener is never the peer.
      {"the remote end is a listener", ends->local, listener},
      {"two families", ends->local, address("[::1]:" + std::to_string(ends->remote.port))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(text(c.local) + " <- " + text(c.remote));
    const PeerOwnerCheck check = check_peer_owner(c.local, c.remote);
    EXPECT_EQ(check.owner, PeerOwner::unknown) << check.reason;
    EXPECT_FALSE(check.reason.empty());
  }
}

TEST(PeerOwner, UnmappedAddress) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"[::ffff:127.0.0.1]:80", "127.0.0.1:80"},
      {"[::ffff:10.1.2.3]:0", "10.1.2.3:0"},
      {"127.0.0.1:80", "127.0.0.1:80"},
      {"[::1]:80", "[::1]:80"},
      {"[::fffe:127.0.0.1]:80", "[::fffe:127.0.0.1]:80"},
      {"[1::ffff:127.0.0.1]:80", "[1::ffff:127.0.0.1]:80"},
  };
  for (const Case& c : cases) EXPECT_EQ(unmapped_address(address(c.in)), address(c.out)) << c.in;
}

}  // namespace
}  // namespace kelv
