/*
 * Runs the harness in process on a table of five checks, two that pass and three that fail in
 * different ways, and reads its exit status and captured output. The checks bump shared atomic
 * counters that tell how many ran and how many ran at once. `run` resets the totals before it
 * calls the harness, so a test reads them after its own call.
 */
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

namespace {

std::atomic<int> g_runs{0};
std::atomic<int> g_running{0};
std::atomic<int> g_max_running{0};

void note_run() {
  ++g_runs;
  const int now = ++g_running;
  int seen = g_max_running.load();
  // A failed exchange loads the current maximum into `seen`, so the loop ends once this thread has
  // stored its count or another has stored one at least as high.
  while (now > seen && !g_max_running.compare_exchange_weak(seen, now)) {
  }
  // Holds the check open so that others can overlap with it; without the pause a parallel run
  // might still show a maximum of one.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Comes before the caller fails or throws, so the count returns to zero by itself and `run` need
  // not reset it.
  --g_running;
}

void alpha_ok() { note_run(); }
void beta_fails() {
  note_run();
  CHECK_EQ(1 + 1, 3);
}
void gamma_ok() { note_run(); }
void delta_throws_int() {
  note_run();
  // An int is no std::exception, and left uncaught on a worker thread it would end the whole
  // program.
  throw 42;
}
void epsilon_condition() {
  note_run();
  CHECK_TRUE(2 < 1);
}

constexpr harness::CheckDescriptor kTable[] = {
    {"alpha_ok", "t", 1, 4, 1, 12, false, "", false, harness::CheckKind::integration, &alpha_ok},
    {"beta_fails", "t", 2, 4, 2, 14, false, "", false, harness::CheckKind::integration,
     &beta_fails},
    {"delta_throws_int", "t", 3, 4, 3, 20, false, "", false, harness::CheckKind::integration,
     &delta_throws_int},
    {"epsilon_condition", "t", 4, 4, 4, 21, false, "", false, harness::CheckKind::integration,
     &epsilon_condition},
    {"gamma_ok", "t", 5, 4, 5, 12, false, "", false, harness::CheckKind::integration, &gamma_ok},
};

struct HarnessRun {
  int status;
  std::string out;
  std::string err;
};

HarnessRun run(std::vector<std::string> args) {
  g_runs = 0;
  g_max_running = 0;
  std::ostringstream out, err;
  const int status = harness::run(kTable, args, out, err);
  return {status, out.str(), err.str()};
}

std::string last_line(const std::string& text) {
  // Trailing newlines are passed over: for "a\nb\n" `end` is 2, the newline before it is at 1, and
  // the result is "b". With no earlier newline the line starts at 0.
  const auto end = text.find_last_not_of('\n');
  const auto start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

TEST(Harness, RunsEveryCheckAndReportsFailuresWithMessages) {
  const HarnessRun r = run({"--test-threads", "4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(g_runs, 5);
  EXPECT_NE(r.out.find("running 5 checks\n"), std::string::npos);
  EXPECT_NE(r.out.find("check alpha_ok ... ok\n"), std::string::npos);
  EXPECT_NE(r.out.find("check gamma_ok ... ok\n"), std::string::npos);
  EXPECT_NE(r.out.find("check beta_fails ... FAILED\n"), std::string::npos);
  EXPECT_NE(r.out.find("failures:\n"), std::string::npos);
  EXPECT_NE(r.out.find("assertion `left == right` failed: 1 + 1 == 3\n  left: 2\n right: 3"),
            std::string::npos);
  EXPECT_NE(r.out.find("assertion failed: 2 < 1"), std::string::npos);
  EXPECT_NE(r.out.find("not a std::exception"), std::string::npos);
  EXPECT_EQ(last_line(r.out), "result: 2 passed, 3 failed");
  EXPECT_GT(g_max_running, 1) << "checks should run in parallel";
}

TEST(Harness, SequentialRunKeepsTableOrder) {
  const HarnessRun r = run({"--test-threads=1", "ok"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(g_max_running, 1);
  EXPECT_LT(r.out.find("check alpha_ok"), r.out.find("check gamma_ok"));
  EXPECT_EQ(last_line(r.out), "result: 2 passed, 0 failed, 3 skipped");
}

TEST(Harness, FiltersSelectChecks) {
  struct Case {
    std::vector<std::string> args;
    int status;
    int runs;
    std::string summary;
  };
  // Several filters add up, --exact asks for the whole name, and --skip takes matches away. A
  // filter that matches nothing still ends with status 0.
  const Case cases[] = {
      {{"gamma"}, 0, 1, "result: 1 passed, 0 failed, 4 skipped"},
      {{"gamma", "beta"}, 1, 2, "result: 1 passed, 1 failed, 3 skipped"},
      {{"--exact", "gamma"}, 0, 0, "result: 0 passed, 0 failed, 5 skipped"},
      {{"--exact", "gamma_ok"}, 0, 1, "result: 1 passed, 0 failed, 4 skipped"},
      {{"--skip", "beta", "--skip=delta", "--skip", "epsilon"},
       0,
       2,
       "result: 2 passed, 0 failed, 3 skipped"},
      {{"nothing-matches"}, 0, 0, "result: 0 passed, 0 failed, 5 skipped"},
  };
  for (const auto& c : cases) {
    const HarnessRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(g_runs, c.runs) << r.out;
    EXPECT_EQ(last_line(r.out), c.summary);
  }
}

TEST(Harness, ListPrintsSelectedNamesAndRunsNothing) {
  const HarnessRun r = run({"--list", "_ok"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(g_runs, 0);
  EXPECT_EQ(r.out, "alpha_ok: check\ngamma_ok: check\n");
}

TEST(Harness, UsageErrorsExitTwo) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"--test-threads"}, {"--test-threads", "zero"}, {"--test-threads=0"}}) {
    // A usage error leaves `out` empty and runs no check, whereas asking for help is a success
    // that prints there.
    const HarnessRun r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(g_runs, 0);
    EXPECT_NE(r.err.find("error: "), std::string::npos);
    EXPECT_TRUE(r.out.empty());
  }
  const HarnessRun help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage:"), std::string::npos);
}

}  // namespace
