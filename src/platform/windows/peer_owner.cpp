// Windows: the connection table names the process that owns each socket;
// that process's token user is compared with ours.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

// These need the socket and Windows types above.
#include <iphlpapi.h>
#include <sddl.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/handles.h"
#include "platform/os_error.h"
#include "platform/peer_owner.h"
#include "platform/windows/peer_owner_windows.h"
#include "platform/windows/win_text.h"

namespace kelv {
namespace {

constexpr const char* kNoOwningProcess = "the system names no owning process for the peer's socket";

PeerOwnerCheck unknown(std::string reason) { return {PeerOwner::unknown, std::move(reason)}; }

PeerOwnerCheck failed(const std::string& step, DWORD error) {
  return unknown(step + ": " + os_error_text(error));
}

// The TCP table of one family, each row with its owning process.
std::optional<std::vector<unsigned char>> tcp_table(ULONG family, TCP_TABLE_CLASS kind,
                                                    DWORD& error) {
  std::vector<unsigned char> table;
  DWORD size = 0;
  // The table can grow between the call that sizes it and the one that fills it.
  for (int attempt = 0; attempt < 4; ++attempt) {
    error =
        GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family, kind, 0);
    if (error == NO_ERROR) return table;
    if (error != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    table.resize(size + 16 * sizeof(MIB_TCP6ROW_OWNER_PID));
    size = static_cast<DWORD>(table.size());
  }
  return std::nullopt;
}

std::uint16_t port_of(DWORD port) { return ntohs(static_cast<u_short>(port)); }

SocketAddress v4_address(DWORD ip, DWORD port) {
  SocketAddress address;
  std::memcpy(address.ip.data(), &ip, 4);
  address.port = port_of(port);
  return address;
}

SocketAddress v6_address(const UCHAR (&ip)[16], DWORD port) {
  SocketAddress address;
  address.family = SocketAddress::Family::ipv6;
  std::memcpy(address.ip.data(), ip, 16);
  address.port = port_of(port);
  return address;
}

// Appends a table's rows; ends(row, local) gives a row's local or remote end.
template <typename Table, typename Ends>
void append_rows(const Table& table, Ends ends, std::vector<TcpRow>& rows) {
  rows.reserve(rows.size() + table.dwNumEntries);
  for (DWORD i = 0; i < table.dwNumEntries; ++i) {
    const auto& row = table.table[i];
    rows.push_back(
        {ends(row, true), ends(row, false), row.dwState == MIB_TCP_STATE_LISTEN, row.dwOwningPid});
  }
}

// The rows of one family's table of one kind.
std::optional<std::vector<TcpRow>> read_rows(bool v4, TCP_TABLE_CLASS kind, DWORD& error) {
  const auto table = tcp_table(v4 ? AF_INET : AF_INET6, kind, error);
  if (!table) return std::nullopt;
  std::vector<TcpRow> rows;
  if (v4) {
    append_rows(
        *reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data()),
        [](const MIB_TCPROW_OWNER_PID& row, bool local) {
          return local ? v4_address(row.dwLocalAddr, row.dwLocalPort)
                       : v4_address(row.dwRemoteAddr, row.dwRemotePort);
        },
        rows);
  } else {
    append_rows(
        *reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table->data()),
        [](const MIB_TCP6ROW_OWNER_PID& row, bool local) {
          return local ? v6_address(row.ucLocalAddr, row.dwLocalPort)
                       : v6_address(row.ucRemoteAddr, row.dwRemotePort);
        },
        rows);
  }
  return rows;
}

// The row of the peer's socket as the system lists it now, or the reason it
// could not be read.
struct RowLookup {
  std::optional<TcpRow> row;
  std::optional<PeerOwnerCheck> failure;
};

RowLookup find_row(const SocketAddress& local, const SocketAddress& remote) {
  // An IPv6 socket connected to an IPv4 address is listed among the IPv6
  // rows, with mapped addresses.
  std::vector<bool> families{local.family == SocketAddress::Family::ipv4};
  if (families.front()) families.push_back(false);
  for (const bool v4 : families) {
    // The connection table first, the full one only when the row is not
    // there: Wine lists only established connections in the first, so a
    // sender that has half-closed (as it does once its frame is written) is
    // found only in the second, which costs several times as much to read.
    for (const TCP_TABLE_CLASS kind : {TCP_TABLE_OWNER_PID_CONNECTIONS, TCP_TABLE_OWNER_PID_ALL}) {
      DWORD error = NO_ERROR;
      const auto rows = read_rows(v4, kind, error);
      if (!rows) return {std::nullopt, failed("cannot read the TCP table", error)};
      if (auto row = find_peer_row(*rows, local, remote)) return {row, std::nullopt};
    }
  }
  return {};
}

// The token user of a process; absent (with the reason) when it cannot be read.
std::optional<std::vector<unsigned char>> token_user(HANDLE process, std::string& reason) {
  UniqueHandle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.out())) {
    const DWORD error = GetLastError();
    reason = "cannot open its token: " + os_error_text(error);
    return std::nullopt;
  }
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
    const DWORD error = GetLastError();
    reason = "cannot read its token user: " + os_error_text(error);
    return std::nullopt;
  }
  return user;
}

PSID sid_of(std::vector<unsigned char>& user) {
  return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unreadable SID";
  auto utf8 = utf8_from_wide(text);
  LocalFree(text);
  return utf8 ? std::move(*utf8) : std::string("an unreadable SID");
}

// Opens a process for the owner check; the handle also pins its id, which
// the system cannot hand to another process while the handle is open.
std::optional<PeerOwnerCheck> open_process(DWORD pid, UniqueHandle& process) {
  const std::string name = "process " + std::to_string(pid);
  if (pid == 0) return unknown(kNoOwningProcess);
  process.reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) {
    const DWORD error = GetLastError();
    return failed("cannot open " + name, error);
  }
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(process.get(), &exit_code)) {
    const DWORD error = GetLastError();
    return failed("cannot query " + name, error);
  }
  if (exit_code != STILL_ACTIVE) return unknown(name + " has ended");
  return std::nullopt;
}

PeerOwnerCheck compare_users(DWORD pid, HANDLE process) {
  const std::string name = "process " + std::to_string(pid);
  std::string reason;
  auto theirs = token_user(process, reason);
  if (!theirs) return unknown(name + ": " + reason);
  auto ours = token_user(GetCurrentProcess(), reason);
  if (!ours) return unknown("our own process: " + reason);
  if (EqualSid(sid_of(*theirs), sid_of(*ours))) {
    return {PeerOwner::same_user, name + " runs as our user"};
  }
  return {PeerOwner::other_user,
          name + " runs as " + sid_text(sid_of(*theirs)) + ", we as " + sid_text(sid_of(*ours))};
}

}  // namespace

std::optional<TcpRow> find_peer_row(const std::vector<TcpRow>& rows, const SocketAddress& local,
                                    const SocketAddress& remote) {
  const SocketAddress ours = unmapped_address(local);
  const SocketAddress theirs = unmapped_address(remote);
  for (const TcpRow& row : rows) {
    if (!row.listening && unmapped_address(row.local) == theirs &&
        unmapped_address(row.remote) == ours) {
      return row;
    }
  }
  return std::nullopt;
}

PeerOwnerCheck owner_of_row(const std::optional<TcpRow>& row,
                            const std::function<PeerOwnerCheck(std::uint32_t)>& process_owner) {
  if (!row) return unknown("no such connection");
  if (row->pid == 0) return unknown(kNoOwningProcess);
  return process_owner(row->pid);
}

PeerOwnerCheck check_process_owner(std::uint32_t pid) {
  UniqueHandle process;
  if (auto failure = open_process(pid, process)) return std::move(*failure);
  return compare_users(pid, process.get());
}

std::optional<std::string> peer_owner_unavailable() {
  // Wine's ntdll exports its version; Windows' does not.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) {
    return std::nullopt;
  }
  return std::string("Wine's connection table names no owning process");
}

PeerOwnerCheck check_peer_owner(const SocketAddress& local_end, const SocketAddress& remote_end) {
  const SocketAddress local = unmapped_address(local_end);
  const SocketAddress remote = unmapped_address(remote_end);
  if (local.family != remote.family) {
    return unknown("the connection's two ends are of different address families");
  }

  const RowLookup found = find_row(local, remote);
  if (found.failure) return *found.failure;
  UniqueHandle process;
  const PeerOwnerCheck verdict = owner_of_row(found.row, [&](std::uint32_t pid) {
    if (auto failure = open_process(pid, process)) return std::move(*failure);
    return compare_users(pid, process.get());
  });
  if (verdict.owner != PeerOwner::same_user) return verdict;

  // The table was read before the process was opened: had its owner ended
  // in between and its id gone to another process of ours, the socket would
  // have closed with it. Reading the row again while the open handle pins
  // the id shows the socket still held by the process that was judged.
  const RowLookup again = find_row(local, remote);
  if (again.failure) return *again.failure;
  if (!again.row || again.row->pid != found.row->pid) {
    return unknown("the peer's socket closed or changed hands during the check");
  }
  return verdict;
}

}  // namespace kelv

namespace kelv {

// The table names the listening process as the owner of a connection it has
// not accepted yet, so the listener's end of our connection tells its owner.
PeerOwnerCheck check_listener_owner(const SocketAddress& local, const SocketAddress& remote) {
  return check_peer_owner(local, remote);
}

}  // namespace kelv
