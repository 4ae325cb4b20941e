// The Windows peer-owner check in its parts, declared apart so that tests
// can reach them: Wine names no owning process in its connection table, so
// there the whole check never gets past the row, and the decision that
// follows a row is tested on rows made up for it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/net.h"
#include "platform/peer_owner.h"

namespace kelv {

// One row of the system's TCP connection table.
struct TcpRow {
  SocketAddress local;   // the socket's own end
  SocketAddress remote;  // its peer
  bool listening = false;
  std::uint32_t pid = 0;  // the owning process; 0 when the system names none
};

// The row of the peer's socket: the one whose own end is `remote` and whose
// peer is `local`, both compared as the IPv4 connection an IPv4-mapped
// address stands for. A listener never is the peer's socket.
std::optional<TcpRow> find_peer_row(const std::vector<TcpRow>& rows, const SocketAddress& local,
                                    const SocketAddress& remote);

// The verdict for the peer's row: `unknown` without a row or when it names
// no process, otherwise what `process_owner` says of its process
// (check_process_owner in the real check).
PeerOwnerCheck owner_of_row(const std::optional<TcpRow>& row,
                            const std::function<PeerOwnerCheck(std::uint32_t)>& process_owner);

// Whether the process with this id runs as our user: its token user against
// ours. `unknown` when the process cannot be opened or queried (pid 0, an
// ended process, one we may not inspect).
PeerOwnerCheck check_process_owner(std::uint32_t pid);

}  // namespace kelv
