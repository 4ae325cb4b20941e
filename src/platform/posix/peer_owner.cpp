// Linux: one sock_diag request for exactly the peer's socket. The kernel
// looks the connection up by its four-tuple (no table dump), so the cost does
// not grow with the number of sockets on the machine, as reading
// /proc/net/tcp does.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/handles.h"
#include "platform/os_error.h"
#include "platform/peer_owner.h"

namespace kelv {
namespace {

PeerOwnerCheck unknown(std::string reason) { return {PeerOwner::unknown, std::move(reason)}; }

PeerOwnerCheck query_failed(const char* step, int error) {
  return unknown(std::string("sock_diag ") + step + ": " + os_error_text(error));
}

void copy_address(const SocketAddress& address, __be32 (&out)[4]) {
  std::memcpy(out, address.ip.data(), address.family == SocketAddress::Family::ipv4 ? 4 : 16);
}

// The address a diag message holds, in the form this module compares.
SocketAddress address_of(std::uint8_t family, const __be32 (&ip)[4], __be16 port) {
  SocketAddress address;
  address.family = family == AF_INET6 ? SocketAddress::Family::ipv6 : SocketAddress::Family::ipv4;
  std::memcpy(address.ip.data(), ip, family == AF_INET6 ? 16 : 4);
  address.port = ntohs(port);
  return unmapped_address(address);
}

// The netlink socket each thread asks through, opened on its first check
// and kept: a host that is out of descriptors can still judge the
// connections it did accept, rather than refusing them for want of one more.
class DiagSocket {
 public:
  // The socket, opened now if need be, with no stale answer waiting in it
  // (one that came after an earlier check gave up); -1 when it cannot be
  // opened, with errno set.
  int get() {
    if (!fd_) fd_.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd_) return -1;
    char stale[256];
    while (::recv(fd_.get(), stale, sizeof stale, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
    }
    return fd_.get();
  }

  // A sequence number of its own for each request.
  std::uint32_t next_sequence() noexcept { return ++sequence_; }

 private:
  UniqueFd fd_;
  std::uint32_t sequence_ = 0;
};

thread_local DiagSocket t_diag;

}  // namespace

std::optional<std::string> peer_owner_unavailable() { return std::nullopt; }

namespace {

// What sock_diag says of the one TCP socket whose own address is `own` and
// whose peer is `peer` (all zeros: a listening socket). The kernel falls
// back to the listening socket of `own` when no connection matches, so the
// caller checks which one came.
struct Lookup {
  std::optional<inet_diag_msg> found;
  PeerOwnerCheck failure;  // why nothing was found
};

Lookup look_up(const SocketAddress& own, const SocketAddress& peer) {
  const int diag = t_diag.get();
  if (diag < 0) return {std::nullopt, query_failed("socket", errno)};
  const std::uint32_t sequence = t_diag.next_sequence();

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No NLM_F_DUMP: the kernel looks up the one socket this id names.
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = sequence;
  request.body.sdiag_family = own.family == SocketAddress::Family::ipv4 ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  copy_address(own, request.body.id.idiag_src);
  request.body.id.idiag_sport = htons(own.port);
  copy_address(peer, request.body.id.idiag_dst);
  request.body.id.idiag_dport = htons(peer.port);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return {std::nullopt, query_failed("request", errno)};
  }

  // The kernel answers within sendto, so the reply is normally waiting; the
  // bounded wait only keeps a caller's event loop from hanging on a kernel
  // that does otherwise.
  alignas(nlmsghdr) char reply[8192];
  sockaddr_nl sender{};
  socklen_t sender_length = sizeof sender;
  auto receive = [&] {
    return ::recvfrom(diag, reply, sizeof reply, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender),
                      &sender_length);
  };
  ssize_t length = receive();
  if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    pollfd ready{diag, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) return {std::nullopt, unknown("sock_diag gave no answer")};
    length = receive();
  }
  if (length < 0) return {std::nullopt, query_failed("reply", errno)};
  // Only the kernel's answer counts (port id 0), not a datagram some process
  // managed to send to our socket.
  if (sender.nl_family != AF_NETLINK || sender.nl_pid != 0) {
    return {std::nullopt, unknown("sock_diag answer not from the kernel")};
  }

  // Walked by offsets and copied out, rather than with the NLMSG_* casts:
  // every message starts NLMSG_ALIGNTO-aligned in the buffer, but the
  // compiler cannot know that.
  const auto reply_length = static_cast<std::size_t>(length);
  for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= reply_length;) {
    nlmsghdr header;
    std::memcpy(&header, reply + offset, sizeof header);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > reply_length - offset) break;
    const char* payload = reply + offset + NLMSG_HDRLEN;
    const std::size_t payload_length = header.nlmsg_len - NLMSG_HDRLEN;
    offset += NLMSG_ALIGN(header.nlmsg_len);
    if (header.nlmsg_seq != sequence) continue;
    if (header.nlmsg_type == NLMSG_ERROR) {
      if (payload_length < sizeof(nlmsgerr)) break;
      nlmsgerr answer;
      std::memcpy(&answer, payload, sizeof answer);
      const int error = -answer.error;
      // ENOENT: no socket has this four-tuple, e.g. the peer reset the connection.
      if (error == ENOENT) return {std::nullopt, unknown("no such connection")};
      return {std::nullopt, query_failed("lookup", error)};
    }
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (payload_length < sizeof(inet_diag_msg)) break;
    inet_diag_msg found;
    std::memcpy(&found, payload, sizeof found);
    return {found, {}};
  }
  return {std::nullopt, unknown("sock_diag answer unreadable")};
}

// Whose the socket is, once it is known to be the one asked about.
PeerOwnerCheck judge_owner(const inet_diag_msg& found) {
  // A socket no process holds (any longer, or yet: a connection waiting to
  // be accepted) has no inode. Its uid then decides nothing.
  if (found.idiag_inode == 0) return unknown("the peer's socket is closed");
  const uid_t ours = ::geteuid();
  const uid_t theirs = found.idiag_uid;
  if (theirs == ours) return {PeerOwner::same_user, "socket of uid " + std::to_string(theirs)};
  return {PeerOwner::other_user,
          "socket of uid " + std::to_string(theirs) + ", we are uid " + std::to_string(ours)};
}

}  // namespace

PeerOwnerCheck check_peer_owner(const SocketAddress& local_end, const SocketAddress& remote_end) {
  const SocketAddress local = unmapped_address(local_end);
  const SocketAddress remote = unmapped_address(remote_end);
  if (local.family != remote.family) {
    return unknown("the connection's two ends are of different address families");
  }
  // The peer's socket: its own address is our remote end, its peer our local one.
  const Lookup lookup = look_up(remote, local);
  if (!lookup.found) return lookup.failure;
  const inet_diag_msg& found = *lookup.found;
  // Only the exact pair is the peer's socket, not the listener the lookup
  // falls back to.
  if (found.idiag_state == TCP_LISTEN ||
      address_of(found.idiag_family, found.id.idiag_src, found.id.idiag_sport) != remote ||
      address_of(found.idiag_family, found.id.idiag_dst, found.id.idiag_dport) != local) {
    return unknown("no such connection");
  }
  return judge_owner(found);
}

PeerOwnerCheck check_listener_owner(const SocketAddress& local_end,
                                    const SocketAddress& remote_end) {
  const SocketAddress remote = unmapped_address(remote_end);
  if (unmapped_address(local_end).family != remote.family) {
    return unknown("the connection's two ends are of different address families");
  }
  // Our connection is not the listener's process's until that process
  // accepts it (no inode before then), but the listening socket that took
  // it is: asked with no peer, the lookup finds it.
  SocketAddress nobody;
  nobody.family = remote.family;
  const Lookup lookup = look_up(remote, nobody);
  if (!lookup.found) return lookup.failure;
  const inet_diag_msg& found = *lookup.found;
  if (found.idiag_state != TCP_LISTEN ||
      address_of(found.idiag_family, found.id.idiag_src, found.id.idiag_sport).port !=
          remote.port) {
    return unknown("no listener on " + format_socket_address(remote));
  }
  return judge_owner(found);
}

}  // namespace kelv
