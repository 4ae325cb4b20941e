// vesk on a real terminal: standard output and standard error on a
// pseudo-terminal, as a person in a shell has them, with nothing in the
// environment that makes vesk think so.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/text.h"
#include "support/child_process.h"
#include "support/perches.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace kelv::testing {
namespace {
namespace fs = std::filesystem;

struct TerminalRun {
  int exit_code = -1;
  std::string text;  // standard output and standard error as the terminal got them, without '\r'
};

// Runs vesk with standard output and standard error on a new pseudo-terminal
// and collects what it wrote until it exits.
TerminalRun run_on_terminal(const std::vector<std::string>& args) {
  TerminalRun run;
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return run;
  const std::string program = vesk_program().string();
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(slave, STDOUT_FILENO);
    ::dup2(slave, STDERR_FILENO);
    ::close(master);
    ::close(slave);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(slave);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      run.text.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed its side
    }
  }
  ::close(master);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  }
  run.text.erase(std::remove(run.text.begin(), run.text.end(), '\r'), run.text.end());
  return run;
}

class VeskTerminal : public ::testing::Test {
 protected:
  TempHome home{TempHome::Env::kelv_home};
  ScopedEnv no_force{"VESK_FORCE_TTY", std::nullopt};
  ScopedEnv no_vesk{"VESK", std::nullopt};
  ScopedEnv term{"TERM", std::string("xterm")};
};

TEST_F(VeskTerminal, APersonGetsSentencesInColourUnlessAskedOtherwise) {
  ASSERT_TRUE(make_perch_dir(home.perch("bob"), perch_record("listener", 4'000'000'000u), false));
  {
    const ScopedEnv color("NO_COLOR", std::nullopt);
    const auto r = run_on_terminal({"send", "--from", "alice", "bob", "hello"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.text,
              "\x1b[33mqueued\x1b[0m for bob (not online; it waits in the spool until bob reads "
              "it)\n");
  }
  const ScopedEnv plain("NO_COLOR", std::string("1"));
  auto r = run_on_terminal({"send", "--from", "alice", "bob", "again"});
  EXPECT_EQ(r.text, "queued for bob (not online; it waits in the spool until bob reads it)\n");
  r = run_on_terminal({"send", "--json", "--from", "alice", "bob", "in JSON"});
  EXPECT_EQ(r.text, "{\"target\":\"bob\",\"status\":\"queued\",\"queued\":true}\n");
  // The same command piped prints JSON without being asked.
  EXPECT_EQ(run_program(vesk_program(), {"send", "--from", "alice", "bob", "piped"}).out,
            "{\"target\":\"bob\",\"status\":\"queued\",\"queued\":true}\n");
}

// A ring on a terminal says what it waits for; a piped one says nothing
// until it ends.
TEST_F(VeskTerminal, ARingSaysWhatItWaitsFor) {
  const ScopedEnv plain("NO_COLOR", std::string("1"));
  auto session = start_sleeper();
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(make_perch_dir(home.perch("bob"), perch_record("live", session->pid()), true));
  const auto r = run_on_terminal({"ring", "--from", "alice", "bob", "there?", "--timeout", "0.2"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.text,
            "vesk ring: waiting up to 0.2 s for bob's reply (Ctrl-C stops waiting)\n"
            "vesk ring: no reply from bob within 0.2 s (the message was queued)\n");
  const auto piped =
      run_program(vesk_program(), {"ring", "--from", "alice", "bob", "x", "--timeout", "0.2"});
  EXPECT_EQ(piped.err, "vesk ring: no reply from bob within 0.2 s (the message was queued)\n");
}

// The bash completion, loaded into a real bash, completes commands and each
// command's own options.
TEST_F(VeskTerminal, BashCompletesCommandsAndTheirOptions) {
  const auto script = run_program(vesk_program(), {"completion", "bash"});
  ASSERT_EQ(script.exit_code, 0) << script.err;
  const auto file = home.root() / "vesk.bash";
  write_text(file, script.out);
  const auto complete = [&](const std::string& words, int word) {
    const auto r =
        run_program("/bin/bash", {"-c", "source '" + file.string() + "'; COMP_WORDS=(" + words +
                                            "); COMP_CWORD=" + std::to_string(word) +
                                            "; _vesk; echo \"${COMPREPLY[*]}\""});
    EXPECT_EQ(r.err, "");
    return r.out;
  };
  EXPECT_EQ(complete("vesk re", 1), "recv\n");
  EXPECT_EQ(complete("vesk recv --f", 2), "--follow\n");
  EXPECT_EQ(complete("vesk prune --t", 2), "--taken-before\n");
  EXPECT_EQ(complete("vesk help s", 2), "send stop\n");
  EXPECT_EQ(complete("vesk recv --max ''", 3), "\n") << "a value is not an option";
}

// vesk mcp whose client is still there ends on SIGTERM as vesk listen does:
// exit 0, and its perch tidied and offline.
TEST_F(VeskTerminal, AnMcpSessionEndsCleanlyOnSigterm) {
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  const std::string program = vesk_program().string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    ::close(input[1]);
    ::close(output[0]);
    ::execl(program.c_str(), program.c_str(), "mcp", "--id", "alice", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                           "\n";
  ASSERT_EQ(::write(input[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  // Once it answers, its host is up.
  std::string answer;
  char c = 0;
  while (::read(output[0], &c, 1) == 1 && c != '\n') answer += c;
  EXPECT_EQ(answer, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_NE(run_program(vesk_program(), {"list"}).out.find("\"online\":true"), std::string::npos);
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(input[1]);
  ::close(output[0]);
  EXPECT_FALSE(fs::exists(home.perch("alice") / "ready")) << "the host tidied up";
  EXPECT_EQ(run_program(vesk_program(), {"list"}).out.find("\"online\":true"), std::string::npos);
}

}  // namespace
}  // namespace kelv::testing
