// vesk listen and the POSIX stop signals.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "common/registry.h"
#include "common/veskery.h"
#include "support/host_process.h"
#include "support/temp_home.h"

namespace kelv::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(VeskListenPosix, StopSignalsEndTheHostInOrder) {
  TempHome home;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    auto host = HostProcess::start({"erin"});
    ASSERT_TRUE(host.has_value()) << host.error().message;
    ASSERT_EQ(::kill(static_cast<pid_t>(host->pid()), signal), 0);
    ASSERT_TRUE(eventually([&] { return host->process().has_exited(); }, 10s));
    const ExitStatus status = host->process().wait();
    EXPECT_EQ(status.signal, 0);
    EXPECT_EQ(status.exit_code, 0) << host->err();
    EXPECT_FALSE(fs::exists(home.perch("erin") / "ready"));
    EXPECT_EQ(registry_address("erin", veskery_dir()), std::nullopt);
    EXPECT_TRUE(fs::exists(home.perch("erin") / "info.json"));
  }
}

}  // namespace
}  // namespace kelv::testing
