/*
 * Runs a test's body as process 1 of a PID namespace by starting the test binary a second time
 * under unshare. The outer call looks for unshare, probes which options work here, then re-runs
 * the current test with kInside set. In that child the same function sees the variable and returns
 * run_here, while the outer caller gets ran_elsewhere and must skip the body.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "platform/env.h"
#include "support/pid_namespace.h"
#include "support/run_program.h"
#include "support/scoped_env.h"

namespace kelv::testing {
namespace {
namespace fs = std::filesystem;

// Set for the run inside the namespace.
constexpr const char* kInside = "KELV_IN_PID_NAMESPACE";

}  // namespace

PidIsolation isolate_pids(std::string& why) {
  // Presence alone decides; the value is not looked at.
  if (const auto inside = env_utf8(kInside); inside && inside->has_value()) {
    EXPECT_EQ(::getpid(), 1) << "not the first process of a new PID namespace";
    // A session and process group of the namespace's own: before this, the
    // group was that of unshare, outside.
    ::setsid();
    return PidIsolation::run_here;
  }

  fs::path unshare;
  for (const char* candidate : {"/usr/bin/unshare", "/bin/unshare"}) {
    if (::access(candidate, X_OK) == 0) {
      unshare = candidate;
      break;
    }
  }
  if (unshare.empty()) {
    why = "unshare is not installed: no PID namespace for this test";
    return PidIsolation::unavailable;
  }
  // As root the namespaces come directly; otherwise through a user namespace.
  const std::vector<std::vector<std::string>> ways = {
      {"--pid", "--fork", "--mount-proc"},
      {"--user", "--map-root-user", "--pid", "--fork", "--mount-proc"}};
  std::vector<std::string> options;
  std::string refusal;
  for (const auto& way : ways) {
    std::vector<std::string> args = way;
    args.push_back("/bin/sh");
    args.push_back("-c");
    // Exits 0 just when the shell is process 1, so a way is chosen on proof that its namespace
    // works.
    args.push_back("test $$ = 1");
    const ProgramResult probe = run_program(unshare, args);
    if (probe.exit_code == 0) {
      options = way;
      break;
    }
    refusal = probe.err;
  }
  if (options.empty()) {
    why = "cannot make a PID namespace here: " + refusal;
    return PidIsolation::unavailable;
  }

  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  std::error_code ec;
  // Resolved here because /proc/self/exe, opened by the unshare process, would name unshare
  // itself.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  EXPECT_FALSE(ec) << ec.message();
  std::vector<std::string> args = options;
  args.push_back(self.native());
  args.push_back("--gtest_filter=" + name);
  ScopedEnv inside(kInside, "1");
  const ProgramResult run = run_program(unshare, args);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  // Exit code 0 is not enough, since a skipped test ends with it too; the test's own OK line must
  // be in the output.
  EXPECT_NE(run.out.find("[       OK ] " + name), std::string::npos)
      << "the test did not run to its end inside the namespace:\n"
      << run.out << run.err;
  return PidIsolation::ran_elsewhere;
}

}  // namespace kelv::testing
