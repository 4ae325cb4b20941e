// The parts of the Windows check after the table is read. Wine's connection
// table names no owning process, so the whole check never gets past the row
// there; these tests give the decision rows of their own.
#include "platform/windows/peer_owner_windows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/child_process.h"
#include "support/loopback_pair.h"

namespace kelv {
namespace {

TEST(PeerOwnerWindows, ProcessOwnerByToken) {
  auto child = testing::start_sleeper(60);
  ASSERT_TRUE(child);
  const std::uint32_t child_pid = child->pid();

  struct Case {
    const char* name;
    std::uint32_t pid;
    PeerOwner expected;
  };
  const Case live[] = {
      {"this process", current_process_id(), PeerOwner::same_user},
      {"a child", child_pid, PeerOwner::same_user},
      {"pid 0", 0, PeerOwner::unknown},
  };
  for (const Case& c : live) {
    const PeerOwnerCheck check = check_process_owner(c.pid);
    EXPECT_EQ(check.owner, c.expected) << c.name << ": " << check.reason;
    EXPECT_FALSE(check.reason.empty()) << c.name;
  }

  // Once the child has ended (and its handle is closed) its id no longer
  // opens.
  terminate_process(child_pid);
  child->wait();
  const PeerOwnerCheck ended = check_process_owner(child_pid);
  EXPECT_EQ(ended.owner, PeerOwner::unknown) << ended.reason;
}

SocketAddress at(const char* text) { return parse_socket_address(text).value(); }

TEST(PeerOwnerWindows, TheRowOfThePeersSocketDecides) {
  auto child = testing::start_sleeper(60);
  ASSERT_TRUE(child);
  // Our host's end and the peer's, as accept sees them.
  const SocketAddress local = at("127.0.0.1:5000");
  const SocketAddress remote = at("127.0.0.1:61000");
  const TcpRow listener{at("127.0.0.1:5000"), at("0.0.0.0:0"), true, 4};
  const TcpRow ours{local, remote, false, current_process_id()};  // our accepted socket

  struct Case {
    const char* name;
    std::vector<TcpRow> rows;
    PeerOwner expected;
    const char* reason;  // part of the reason
  };
  const Case cases[] = {
      {"the peer is this process",
       {listener, ours, {remote, local, false, current_process_id()}},
       PeerOwner::same_user,
       "runs as our user"},
      {"the peer is a child",
       {ours, {remote, local, false, child->pid()}},
       PeerOwner::same_user,
       "runs as our user"},
      {"an IPv6 peer with mapped addresses",
       {{at("[::ffff:127.0.0.1]:61000"), at("[::ffff:127.0.0.1]:5000"), false, child->pid()}},
       PeerOwner::same_user,
       "runs as our user"},
      // As Wine lists every row.
      {"the row names no process",
       {listener, ours, {remote, local, false, 0}},
       PeerOwner::unknown,
       "names no owning process"},
      {"no row is the peer's", {listener, ours}, PeerOwner::unknown, "no such connection"},
      {"a listener on the peer's address is not the peer",
       {{remote, local, true, current_process_id()}},
       PeerOwner::unknown,
       "no such connection"},
      {"the peer's process has ended",
       {{remote, local, false, 0xFFFFFFF0u}},
       PeerOwner::unknown,
       "cannot open process"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PeerOwnerCheck check =
        owner_of_row(find_peer_row(c.rows, local, remote), check_process_owner);
    EXPECT_EQ(check.owner, c.expected) << check.reason;
    EXPECT_NE(check.reason.find(c.reason), std::string::npos) << check.reason;
  }
  terminate_process(child->pid());
  child->wait();
}

// Only under Wine does the system say it cannot name owners at all.
TEST(PeerOwnerWindows, UnavailableExactlyUnderWine) {
  EXPECT_EQ(peer_owner_unavailable().has_value(), testing::running_under_wine());
}

}  // namespace
}  // namespace kelv
