// The token half of the Windows check. Wine's connection table names no
// owning process, so the whole check never reaches it there; this test does.
#include "common/peer_owner_windows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/process.h"
#include "support/child_process.h"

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

}  // namespace
}  // namespace kelv
