// A peer of another user: a forked child that switches to uid 65534 before
// it makes its socket, since a socket belongs to the user that created it.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/peer_owner.h"
#include "support/loopback_pair.h"

namespace kelv {
namespace {
using testing::LoopbackServer;

constexpr uid_t kOtherUid = 65534;
constexpr gid_t kOtherGid = 65534;

// A child running as kOtherUid, connected to a listener. It reports over a
// pipe: 'u' it could not switch users, 'n' it could not connect, 'k'
// connected; told 'c' it closes its socket and answers 'd'; it exits when
// the parent closes its end.
class OtherUserClient {
 public:
  explicit OtherUserClient(const SocketAddress& target) {
    int report[2];
    int command[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    if (::pipe2(command, O_CLOEXEC) != 0) {
      ::close(report[0]);
      ::close(report[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(command[1]);
      run_child(target, report[1], command[0]);
    }
    ::close(report[1]);
    ::close(command[0]);
    report_ = report[0];
    command_ = command[1];
  }

  ~OtherUserClient() {
    if (command_ >= 0) ::close(command_);
    if (report_ >= 0) ::close(report_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // The child's next report; '\0' when it has gone.
  char next_report() {
    char c = 0;
    if (report_ < 0 || ::read(report_, &c, 1) != 1) return 0;
    return c;
  }

  void send(char c) {
    if (::write(command_, &c, 1) != 1) ADD_FAILURE() << "the child is gone";
  }

 private:
  // Only system calls from here on: the child of a test process.
  [[noreturn]] static void run_child(const SocketAddress& target, int report, int command) {
    char status = 'k';
    int fd = -1;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherGid) != 0 || ::setuid(kOtherUid) != 0) {
      status = 'u';
    } else {
      sockaddr_storage storage{};
      socklen_t length;
      if (target.family == SocketAddress::Family::ipv4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(target.port);
        std::memcpy(&in->sin_addr, target.ip.data(), 4);
        length = sizeof(sockaddr_in);
      } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(target.port);
        std::memcpy(&in6->sin6_addr, target.ip.data(), 16);
        length = sizeof(sockaddr_in6);
      }
      fd = ::socket(storage.ss_family, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) status = 'n';
    }
    if (::write(report, &status, 1) != 1 || status != 'k') ::_exit(0);
    char c;
    while (::read(command, &c, 1) == 1) {
      if (c == 'c') {
        ::close(fd);
        const char done = 'd';
        if (::write(report, &done, 1) != 1) ::_exit(0);
      }
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int report_ = -1;
  int command_ = -1;
};

TEST(PeerOwnerPosix, AnotherUsersSocketIsOtherUserUntilItCloses) {
  if (::geteuid() == kOtherUid) GTEST_SKIP() << "the test runs as uid " << kOtherUid << " itself";
  int families_run = 0;
  for (const char* listen : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(listen);
    const auto server = LoopbackServer::listen(parse_socket_address(listen).value());
    if (!server) continue;
    OtherUserClient client(server->address());
    const char status = client.next_report();
    if (status == 'u') {
      GTEST_SKIP() << "cannot switch a child to uid " << kOtherUid << " (needs root)";
    }
    ASSERT_EQ(status, 'k') << "the child could not connect";
    ++families_run;
    const auto ends = server->accept();
    ASSERT_TRUE(ends.has_value());

    const PeerOwnerCheck open = check_peer_owner(ends->local, ends->remote);
    EXPECT_EQ(open.owner, PeerOwner::other_user) << open.reason;
    EXPECT_NE(open.reason.find("uid " + std::to_string(kOtherUid)), std::string::npos)
        << open.reason;

    // Once closed, the row may still show uid 65534 (or 0): it is not
    // evidence of anything.
    client.send('c');
    ASSERT_EQ(client.next_report(), 'd');
    const PeerOwnerCheck closed = check_peer_owner(ends->local, ends->remote);
    EXPECT_EQ(closed.owner, PeerOwner::unknown) << closed.reason;
    EXPECT_EQ(closed.reason, "the peer's socket is closed");
  }
  EXPECT_GE(families_run, 1);
}

}  // namespace
}  // namespace kelv
