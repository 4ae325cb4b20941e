// Who is on the other end of an accepted loopback connection: whether the
// peer's socket belongs to the same user as this process. A perch host asks
// right after accept, because the frame itself carries no credential.
//
// The owner can be read only while the peer keeps its socket open: a socket
// its process has closed is no longer tied to any process, and one that was
// reset is gone. Either way the answer is `unknown`, never a guess from what
// the system still shows for the orphaned connection. Each call queries the
// system afresh (on Linux through a netlink socket that each thread keeps
// open once it has asked); it is safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/net.h"

namespace kelv {

enum class PeerOwner {
  same_user,   // the peer's socket is held by a process of our user
  other_user,  // it is held by another user
  unknown,     // the system could not tell (closed peer, no such connection, query failed)
};

struct PeerOwnerCheck {
  PeerOwner owner = PeerOwner::unknown;
  // A short text for a log line, such as "socket of uid 65534, we are uid 1000"
  // or "the peer's socket is closed"; never empty.
  std::string reason;
};

// `local` and `remote` are the two ends of an accepted connection as this
// side sees them (getsockname and getpeername of the accepted socket). The
// peer's socket is the one whose own address is `remote` and whose peer is
// `local`. Both must be of one family; IPv4-mapped IPv6 addresses are matched
// as the IPv4 connection they stand for.
//
// Linux reads the owner's uid from a sock_diag query for exactly that pair
// and compares it with our effective uid. Windows finds the owning process in
// the TCP connection table and compares its token user with ours.
PeerOwnerCheck check_peer_owner(const SocketAddress& local, const SocketAddress& remote);

// The other direction, for a sender: whether the listener that took our
// connection (`local` to `remote`, as getsockname and getpeername tell them)
// belongs to our user, before anything is written to it. Linux asks
// sock_diag for the listening socket of `remote` (a connection the listener
// has not accepted yet belongs to no process); Windows finds the owning
// process of the listener's end of the connection in the TCP table.
PeerOwnerCheck check_listener_owner(const SocketAddress& local, const SocketAddress& remote);

// Why the system cannot name the owner of any connection, when that is so:
// under Wine, whose connection table names no owning process for any row,
// so that every check there ends `unknown`. Absent wherever the check works.
std::optional<std::string> peer_owner_unavailable();

std::string_view to_string(PeerOwner owner);

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it stands
// for; any other address unchanged.
SocketAddress unmapped_address(const SocketAddress& address);

}  // namespace kelv
