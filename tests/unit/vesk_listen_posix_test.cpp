// vesk listen and the POSIX stop signals.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "common/registry.h"
#include "common/veskery.h"
#include "support/host_process.h"
#include "support/result_assertions.h"
#include "support/temp_home.h"

namespace kelv::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each signal gets a fresh host, but all three share one home and the id erin, so a host that left
// its registration behind could disturb the next round.
TEST(VeskListenPosix, StopSignalsEndTheHostInOrder) {
  TempHome home{TempHome::Env::kelv_home};
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    auto host = HostProcess::start({"erin"});
    ASSERT_OK(host);
    ASSERT_EQ(::kill(static_cast<pid_t>(host->pid()), signal), 0);
    ASSERT_TRUE(eventually([&] { return host->process().has_exited(); }, 10s));
    const ExitStatus status = host->process().wait();
    // Zero here means the host ended by its own exit and was not killed by the signal.
    EXPECT_EQ(status.signal, 0);
    EXPECT_EQ(status.exit_code, 0) << host->err();
    // An orderly stop takes away the ready file and the registry row but leaves info.json in
    // place.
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
  // An ignored signal stays ignored across fork and exec, so this has to be set before the host
  // starts.
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &saved), 0);
  auto host = HostProcess::start({"frank"});
  ::sigaction(SIGHUP, &saved, nullptr);
  // Checked only after SIGHUP is restored, because a failed assertion returns at once and would
  // leave the test process ignoring it.
  ASSERT_OK(host);

  ASSERT_EQ(::kill(static_cast<pid_t>(host->pid()), SIGHUP), 0);
  EXPECT_FALSE(eventually([&] { return host->process().has_exited(); }, 500ms));
  EXPECT_TRUE(fs::exists(home.perch("frank") / "ready"));
  // SIGTERM was not ignored at the start, so it must still end the host in order.
  ASSERT_EQ(::kill(static_cast<pid_t>(host->pid()), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return host->process().has_exited(); }, 10s));
  EXPECT_EQ(host->process().wait().exit_code, 0) << host->err();
}

}  // namespace
}  // namespace kelv::testing
