// vesk listen and the POSIX stop signals, the privacy of its files, and a
// sender of another user.
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/process.h"
#include "store/home.h"
#include "store/registry.h"
#include "support/host_process.h"
#include "support/result_assertions.h"
#include "support/run_program.h"
#include "support/sqlite_files.h"
#include "support/temp_home.h"
#include "wire/delivery.h"
#include "wire/envelope.h"

namespace kelv::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(VeskListenPosix, StopSignalsEndTheHostInOrder) {
  TempHome home{TempHome::Env::kelv_home};
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    auto host = HostProcess::start({"erin"});
    ASSERT_OK(host);
    ASSERT_EQ(::kill(static_cast<pid_t>(host->pid()), signal), 0);
    ASSERT_TRUE(eventually([&] { return host->process().has_exited(); }, 10s));
    const ExitStatus status = host->process().wait();
    EXPECT_EQ(status.signal, 0);
    EXPECT_EQ(status.exit_code, 0) << host->err();
    EXPECT_FALSE(fs::exists(home.perch("erin") / "ready"));
    EXPECT_EQ(registry_address("erin", home.as_home().make_veskery()), std::nullopt);
    EXPECT_TRUE(fs::exists(home.perch("erin") / "info.json"));
  }
}

TEST(VeskListenPosix, ASignalIgnoredAtItsStartStaysIgnored) {
  TempHome home{TempHome::Env::kelv_home};
  // As nohup starts it: SIGHUP ignored, which the child inherits.
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &saved), 0);
  auto host = HostProcess::start({"frank"});
  ::sigaction(SIGHUP, &saved, nullptr);
  ASSERT_OK(host);

  ASSERT_EQ(::kill(static_cast<pid_t>(host->pid()), SIGHUP), 0);
  // The signal is pending once kill returns, so the host meets it before it
  // can take the next connection. Had it stopped, it would at most finish
  // that one connection and refuse the one after.
  for (const char* body : {"first", "second"}) {
    EXPECT_EQ(deliver("frank", "me", body).kind, DeliveryKind::written) << body;
  }
  EXPECT_FALSE(host->process().has_exited());
  EXPECT_TRUE(fs::exists(home.perch("frank") / "ready"));
  ASSERT_EQ(::kill(static_cast<pid_t>(host->pid()), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return host->process().has_exited(); }, 10s));
  EXPECT_EQ(host->process().wait().exit_code, 0) << host->err();
}

TEST(VeskListenPosix, EverythingTheHostCreatesIsPrivate) {
  TempHome home{TempHome::Env::kelv_home};
  auto host = HostProcess::start({"gina"});
  ASSERT_OK(host);
  const auto sent = run_program(vesk_program(), {"send", "--from", "hal", "gina", "hi"});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  // While the host runs: the spool's and registry's journals exist too.
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(home.as_home().make_veskery())) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
    const auto mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(mode, 0700u) << entry.path();
    } else {
      ++files;
      EXPECT_EQ(mode, 0600u) << entry.path();
    }
  }
  EXPECT_GE(files, 5) << "info.json, ready, the lock, the spool and the registry at least";
  for (const char* name : {"info.json", "ready", "spool.db"}) {
    EXPECT_TRUE(fs::exists(home.perch("gina") / name)) << name;
  }
}

constexpr uid_t kOtherUid = 65534;

// In a forked child: becomes `uid` (its own group too, no others); false
// when the system refuses. Only system calls, as a child of a test process.
bool become(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

// The IPv4 socket address of `address`, for a forked child's own calls.
sockaddr_in ipv4_of(const SocketAddress& address) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(address.port);
  std::memcpy(&in.sin_addr, address.ip.data(), 4);
  return in;
}

// How a sender's connection ended, as the forked sender reports it in its
// exit status.
enum SenderEnd { kClosed = 0, kReset = 1, kNoSwitch = 2, kNoConnection = 3, kNoAnswer = 4 };

// Sends one frame from a forked child, as `uid` when given, and keeps its
// socket open (half-closed, as vesk send does) until the host ends the
// connection.
int send_as(std::optional<uid_t> uid, const SocketAddress& target, const std::string& frame) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here on: the child of a test process.
    if (uid && !become(*uid)) ::_exit(kNoSwitch);
    sockaddr_in in = ipv4_of(target);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
      ::_exit(kNoConnection);
    }
    // A refused peer may find its writes reset part-way. A send that reports
    // the reset has taken it: a read would then see only the end of stream.
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0 &&
        (errno == ECONNRESET || errno == EPIPE)) {
      ::_exit(kReset);
    }
    ::shutdown(fd, SHUT_WR);
    for (;;) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 5000) != 1) ::_exit(kNoAnswer);
      char sink[256];
      const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
      if (n == 0) ::_exit(kClosed);
      if (n < 0 && errno != EINTR) ::_exit(kReset);
    }
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(VeskListenPosix, ASenderOfAnotherUserIsRefused) {
  if (::geteuid() == kOtherUid) GTEST_SKIP() << "the test runs as uid " << kOtherUid << " itself";
  TempHome home{TempHome::Env::kelv_home};
  auto host = HostProcess::start({"ivan"});
  ASSERT_OK(host);
  const SocketAddress target = *parse_socket_address(host->address());

  const int other = send_as(kOtherUid, target, frame_envelope("mallory", "let me in").value());
  if (other == kNoSwitch) GTEST_SKIP() << "cannot switch a child to uid " << kOtherUid;
  EXPECT_EQ(other, kReset);
  ASSERT_TRUE(eventually([&] { return !host->err().empty(); }));
  const std::string err = host->err();
  EXPECT_EQ(err.rfind("vesk listen: refused a connection from 127.0.0.1:", 0), 0u) << err;
  EXPECT_NE(err.find("another user's (socket of uid 65534, we are uid " +
                     std::to_string(::geteuid()) + ")"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("let me in"), std::string::npos) << "no content in the log";

  // The same client as the host's own user is served.
  EXPECT_EQ(send_as(std::nullopt, target, frame_envelope("walter", "me again").value()), kClosed);
  const fs::path spool = home.perch("ivan") / "spool.db";
  EXPECT_EQ(query_texts(spool, "SELECT from_id || '|' || body FROM messages"),
            std::vector<std::string>{"walter|me again"});
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// How long the threads of a process have run or waited for a processor so
// far; absent where the system keeps no such account. A process that spins
// is runnable all the time, however busy the machine is, while one that
// waits for events is neither running nor waiting to run.
std::optional<std::chrono::nanoseconds> runnable_time(std::uint32_t pid) {
  std::chrono::nanoseconds total{0};
  std::error_code ec;
  fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    // Its first two fields: nanoseconds on a processor, and waiting for one.
    std::ifstream file(it->path() / "schedstat");
    long long running = 0;
    long long waiting = 0;
    if (!(file >> running >> waiting)) return std::nullopt;
    total += std::chrono::nanoseconds(running + waiting);
  }
  return total;
}

std::size_t open_descriptors(std::uint32_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

// Changes a soft limit of another process; the old one is put back at the
// end of the scope.
class SoftLimit {
 public:
  SoftLimit(std::uint32_t pid, __rlimit_resource resource, rlim_t soft)
      : pid_(static_cast<pid_t>(pid)), resource_(resource) {
    rlimit wanted{};
    ok_ = ::prlimit(pid_, resource_, nullptr, &old_) == 0;
    wanted = old_;
    wanted.rlim_cur = soft;
    ok_ = ok_ && ::prlimit(pid_, resource_, &wanted, nullptr) == 0;
  }
  ~SoftLimit() { restore(); }
  SoftLimit(const SoftLimit&) = delete;
  SoftLimit& operator=(const SoftLimit&) = delete;
  bool ok() const { return ok_; }
  void restore() {
    if (ok_) ::prlimit(pid_, resource_, &old_, nullptr);
    ok_ = false;
  }

 private:
  pid_t pid_;
  __rlimit_resource resource_;
  rlimit old_{};
  bool ok_ = false;
};

TEST(VeskListenPosix, OutOfDescriptorsItPausesAcceptingAndServesAgain) {
  TempHome home{TempHome::Env::kelv_home};
  auto host = HostProcess::start({"crammed"});
  ASSERT_OK(host);
  const SocketAddress address = *parse_socket_address(host->address());
  ASSERT_EQ(deliver("crammed", "me", "before").kind, DeliveryKind::written);

  // Room for two more descriptors: fewer than the connections that come.
  SoftLimit limit(host->pid(), RLIMIT_NOFILE, open_descriptors(host->pid()) + 2);
  ASSERT_TRUE(limit.ok()) << std::strerror(errno);
  std::vector<Stream> idle;
  for (int i = 0; i < 6; ++i) {
    auto stream = Stream::connect(address, 2s);
    ASSERT_TRUE(stream.has_value()) << i << ": " << stream.error().message;
    idle.push_back(std::move(stream).value());
  }
  ASSERT_TRUE(eventually(
      [&] { return host->err().find("cannot accept connections: ") != std::string::npos; }, 5s))
      << host->err();
  // It waits for descriptors without spinning and without dying: over a
  // stretch of the test's own waiting, the host was runnable for a small
  // part of it. A loop that spun would be runnable throughout, however busy
  // the machine; one that pauses between tries is runnable for moments.
  const auto began = std::chrono::steady_clock::now();
  const auto before = runnable_time(host->pid());
  if (!before) GTEST_SKIP() << "no scheduler statistics in /proc here";
  std::this_thread::sleep_for(1s);
  const auto runnable = *runnable_time(host->pid()) - *before;
  const auto stretch = std::chrono::steady_clock::now() - began;
  EXPECT_LT(runnable, stretch / 4)
      << std::chrono::duration_cast<std::chrono::milliseconds>(runnable).count() << " ms of "
      << std::chrono::duration_cast<std::chrono::milliseconds>(stretch).count() << " ms";
  EXPECT_FALSE(host->process().has_exited());
  EXPECT_EQ(count_of(host->err(), "cannot accept connections: "), 1u) << host->err();

  // Once connections end it serves again, under the same limit.
  idle.clear();
  EXPECT_TRUE(eventually(
      [&] { return deliver("crammed", "me", "after").kind == DeliveryKind::written; }, 10s));
  limit.restore();
  const fs::path spool = home.perch("crammed") / "spool.db";
  EXPECT_EQ(query_texts(spool, "SELECT body FROM messages WHERE body = 'after'").size(), 1u);
}

TEST(VeskListenPosix, ASpoolThatCannotBeWrittenFailsItsStoresButNotTheHost) {
  TempHome home{TempHome::Env::kelv_home};
  auto host = HostProcess::start({"cramped"});
  ASSERT_OK(host);
  ASSERT_EQ(deliver("cramped", "me", "first").kind, DeliveryKind::written);

  {
    // The host may write no byte past the first KiB of any file: as a full
    // disk, every store fails (the spool's journal is longer already), while
    // its log lines still fit in the file that takes its standard error.
    ASSERT_EQ(host->err(), "");
    SoftLimit limit(host->pid(), RLIMIT_FSIZE, 1024);
    ASSERT_TRUE(limit.ok()) << std::strerror(errno);
    for (const char* body : {"second", "third", "fourth"}) {
      // Refused with a reset: this process spools it instead.
      EXPECT_EQ(deliver("cramped", "me", body).kind, DeliveryKind::spooled) << body;
    }
    EXPECT_FALSE(host->process().has_exited());
    EXPECT_EQ(count_of(host->err(), "cannot store "), 1u) << host->err();
  }
  EXPECT_EQ(deliver("cramped", "me", "fifth").kind, DeliveryKind::written);
  EXPECT_EQ(count_of(host->err(), "cannot store "), 1u) << host->err();
  const fs::path spool = home.perch("cramped") / "spool.db";
  EXPECT_EQ(query_texts(spool, "SELECT body FROM messages ORDER BY id"),
            (std::vector<std::string>{"first", "second", "third", "fourth", "fifth"}));
}

// A listener of another user on an address of the registry, standing in for
// someone who took a dead host's port: a forked child that switches to that
// user, listens, and counts what reaches it until told to stop.
class StrangerListener {
 public:
  enum Outcome { kNothing = 0, kConnectedOnly = 1, kGotBytes = 2, kNoSetUp = 3, kNoSwitch = 4 };

  explicit StrangerListener(const SocketAddress& address) {
    int ready[2], control[2];
    if (::pipe(ready) != 0 || ::pipe(control) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: the child of a test process.
      ::close(ready[0]);
      ::close(control[1]);
      if (!become(kOtherUid)) ::_exit(kNoSwitch);
      sockaddr_in in = ipv4_of(address);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
          ::listen(fd, 8) != 0) {
        ::_exit(kNoSetUp);
      }
      (void)::write(ready[1], "r", 1);
      int outcome = kNothing;
      for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {control[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[0].revents != 0) {
          const int conn = ::accept(fd, nullptr, nullptr);
          if (conn < 0) continue;
          if (outcome == kNothing) outcome = kConnectedOnly;
          char buf[4096];
          ssize_t n;
          while ((n = ::recv(conn, buf, sizeof buf, 0)) > 0) outcome = kGotBytes;
          ::close(conn);
          continue;
        }
        if (p[1].revents != 0) ::_exit(outcome);  // the test is done
      }
    }
    ::close(ready[1]);
    ::close(control[0]);
    control_ = control[1];
    char byte;
    listening_ = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }

  bool listening() const { return listening_; }

  // Stops the listener; what reached it.
  int finish() {
    ::close(control_);
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status)) return -1;
    pid_ = -1;
    return WEXITSTATUS(status);
  }

  ~StrangerListener() {
    if (pid_ > 0) finish();
  }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  bool listening_ = false;
};

// A host killed without tidying leaves its registry row, and its port to
// whoever binds it next. Nothing sent to the perch may reach a stranger
// there: the message goes to the spool.
TEST(VeskListenPosix, NoMessageReachesAnotherUsersListenerOnADeadHostsPort) {
  if (::geteuid() == kOtherUid) GTEST_SKIP() << "the test runs as uid " << kOtherUid << " itself";
  TempHome home{TempHome::Env::kelv_home};
  auto host = HostProcess::start({"jane"});
  ASSERT_OK(host);
  const SocketAddress address = *parse_socket_address(host->address());
  host->process().kill();
  StrangerListener stranger(address);
  if (!stranger.listening()) {
    const int why = stranger.finish();
    if (why == StrangerListener::kNoSwitch) GTEST_SKIP() << "cannot switch a child to another uid";
    FAIL() << "the stranger could not listen on " << host->address() << ": " << why;
  }
  const auto sent = run_program(vesk_program(), {"send", "--from", "bob", "jane", "secret"});
  EXPECT_EQ(sent.out, "{\"target\":\"jane\",\"status\":\"queued\",\"queued\":true}\n") << sent.err;

  // The same while the registry names a live process (this one): the
  // connection shows another user's listener, and is reset before a byte.
  const auto veskery = home.as_home().make_veskery();
  ASSERT_OK(registry_register("jane", host->address(), current_process_id(), "now", veskery));
  EXPECT_EQ(deliver(home.as_home(), "jane", "bob", "another secret").kind, DeliveryKind::spooled);
  EXPECT_EQ(registry_address("jane", veskery), std::nullopt) << "the row that led there goes";

  EXPECT_EQ(stranger.finish(), StrangerListener::kConnectedOnly);
  EXPECT_EQ(query_texts(home.perch("jane") / "spool.db", "SELECT body FROM messages ORDER BY id"),
            (std::vector<std::string>{"secret", "another secret"}));
}

// A host suspended (Ctrl-Z) before it accepts: the sender gets no answer,
// spools the message itself and resets its connection; the host, once
// resumed, finds that connection reset and stores nothing of it. Each
// message is stored exactly once, and the host serves on.
TEST(VeskListenPosix, ASuspendedHostLosesAndDoublesNothing) {
  TempHome home{TempHome::Env::kelv_home};
  auto host = HostProcess::start({"hana"});
  ASSERT_OK(host);
  const auto pid = static_cast<pid_t>(host->pid());
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const auto sent = run_program(vesk_program(), {"send", "--from", "ivo", "hana", "while away"});
  EXPECT_EQ(sent.out, "{\"target\":\"hana\",\"status\":\"sent\",\"queued\":false}\n") << sent.err;
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  // The host takes the connections in the order they came: once the next
  // message is stored, the abandoned one has been judged.
  EXPECT_EQ(run_program(vesk_program(), {"send", "--from", "ivo", "hana", "back"}).exit_code, 0);
  EXPECT_EQ(query_texts(home.perch("hana") / "spool.db", "SELECT body FROM messages ORDER BY id"),
            (std::vector<std::string>{"while away", "back"}));
}

}  // namespace
}  // namespace kelv::testing
