// vesk listen as a user runs it, next to the other commands: the built
// programs in processes of their own, against a fresh home per test.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/net.h"
#include "platform/process.h"
#include "store/home.h"
#include "store/registry.h"
#include "support/child_process.h"
#include "support/host_process.h"
#include "support/result_assertions.h"
#include "support/run_program.h"
#include "support/sqlite_files.h"
#include "support/temp_home.h"

namespace kelv::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class VeskListen : public ::testing::Test {
 protected:
  void SetUp() override {
    unset_env("VESK");
    unset_env("VESK_SESSION");
  }
  void TearDown() override { unset_env("VESK"); }

  ProgramResult vesk(const std::vector<std::string>& args) {
    return run_program(vesk_program(), args);
  }

  // "from|body" of every row of the perch's spool, in order.
  std::vector<std::string> spooled(const std::string& id) const {
    const fs::path file = home.perch(id) / "spool.db";
    if (!fs::exists(file)) return {};
    return query_texts(file, "SELECT from_id || '|' || body FROM messages ORDER BY id");
  }

  TempHome home{TempHome::Env::kelv_home};
};

// (from, body) of every message in a `vesk recv` line.
std::vector<std::pair<std::string, std::string>> received(const ProgramResult& r) {
  std::vector<std::pair<std::string, std::string>> messages;
  const auto line = nlohmann::json::parse(r.out, nullptr, false);
  if (line.is_discarded() || !line.contains("messages")) {
    ADD_FAILURE() << "not a recv line: " << r.out << r.err;
    return messages;
  }
  for (const auto& m : line["messages"]) {
    messages.emplace_back(m["from"].get<std::string>(), m["body"].get<std::string>());
  }
  return messages;
}

using Messages = std::vector<std::pair<std::string, std::string>>;

TEST_F(VeskListen, AsksForAnIdAndRefusesOneThatNamesNoPerch) {
  // No id at all ($VESK unset or empty) is a usage error.
  for (const char* vesk_value : {static_cast<const char*>(nullptr), ""}) {
    if (vesk_value != nullptr) set_env("VESK", vesk_value);
    const auto none = vesk({"listen"});
    unset_env("VESK");
    EXPECT_EQ(none.exit_code, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("listen: no perch id"), std::string::npos) << none.err;
    EXPECT_NE(none.err.find("usage: "), std::string::npos) << none.err;
  }

  struct Case {
    std::vector<std::string> args;
    const char* vesk;  // $VESK, when set
    std::string err;
  };
  const Case cases[] = {
      {{"listen", "a/b"},
       nullptr,
       "vesk listen: invalid perch id: a/b (a perch id is not empty, . or .., and holds no /, \\ "
       "or :)\n"},
      {{"listen", ".."},
       nullptr,
       "vesk listen: invalid perch id: .. (a perch id is not empty, . or .., and holds no /, \\ or "
       ":)\n"},
      {{"listen", ""},
       nullptr,
       "vesk listen: invalid perch id:  (a perch id is not empty, . or .., and holds no /, \\ or "
       ":)\n"},
      {{"listen"},
       "c:d",
       "vesk listen: invalid perch id: c:d (a perch id is not empty, . or .., and holds no /, \\ "
       "or :)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    if (c.vesk != nullptr) set_env("VESK", c.vesk);
    const auto r = vesk(c.args);
    unset_env("VESK");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(home.home())) << "nothing is created for an id that names no perch";

  for (const char* address : {"localhost:0", "127.0.0.1", "10.1.2.3:0"}) {
    SCOPED_TRACE(address);
    const auto r = vesk({"listen", "ok", "--address", address});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.find("address") != std::string::npos) << r.err;
  }

  const auto help = vesk({"listen", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--address"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("127.0.0.1:0"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--max-bytes BYTES"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("(default 16777216, 16 MiB)"), std::string::npos) << help.out;
  for (const char* bytes : {"0", "-1", "4294967296", "many"}) {
    SCOPED_TRACE(bytes);
    const auto r = vesk({"listen", "ok", "--max-bytes", bytes});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(VeskListen, MaxBytesLimitsTheFramesItTakes) {
  auto host = HostProcess::start({"kim", "--max-bytes", "24"});
  ASSERT_OK(host);
  // "__REPLY_TO__:lee\n" is 17 bytes, the body and its LF the rest.
  ASSERT_EQ(vesk({"send", "--from", "lee", "kim", "short"}).exit_code, 0);
  EXPECT_EQ(host->err(), "");
  ASSERT_EQ(vesk({"send", "--from", "lee", "kim", "a little longer"}).exit_code, 0);
  EXPECT_NE(host->err().find("its length of 33 bytes is above the limit of 24"), std::string::npos)
      << host->err();
  // Refused by the host, the second was spooled by its sender.
  EXPECT_EQ(spooled("kim"), (std::vector<std::string>{"lee|short", "lee|a little longer"}));
}

// Two sessions on one machine: B sends to A's host, A's host stores it; then
// A's host is stopped and the other commands agree on the rest.
TEST_F(VeskListen, HostsAPerchUntilStopEndsIt) {
  set_env("VESK", "alice");  // the id comes from $VESK here
  auto host = HostProcess::start({});
  ASSERT_OK(host);
  unset_env("VESK");
  EXPECT_EQ(host->id(), "alice");
  EXPECT_EQ(host->pid(), host->process().pid());
  const auto address = parse_socket_address(host->address());
  ASSERT_TRUE(address.has_value()) << host->address();
  EXPECT_TRUE(is_loopback(*address));
  EXPECT_EQ(host->out(), "{\"id\":\"alice\",\"address\":\"" + host->address() +
                             "\",\"pid\":" + std::to_string(host->pid()) + "}\n");

  const auto sent = vesk({"send", "--from", "bob", "alice", "hello alice"});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.out, "{\"target\":\"alice\",\"status\":\"sent\",\"queued\":false}\n");
  EXPECT_EQ(spooled("alice"), std::vector<std::string>{"bob|hello alice"});

  const auto listed = vesk({"list"});
  EXPECT_NE(listed.out.find("\"online\":[{\"id\":\"alice\",\"pending\":1,\"state\":\"listener\","
                            "\"online\":true,\"is_live\":false}]"),
            std::string::npos)
      << listed.out;

  const auto second = vesk({"listen", "alice"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "vesk listen: perch alice is already hosted by process " +
                            std::to_string(host->pid()) + "\n");

  // Asked to finish first, the host ends in order.
  const auto stopped = vesk({"stop", "alice"});
  EXPECT_EQ(stopped.out, "{\"stopped\":[\"alice\"],\"mode\":\"single\"}\n");
  const ExitStatus ended = host->process().wait();
  EXPECT_EQ(ended.exit_code, 0) << host->err();
  EXPECT_EQ(ended.signal, 0);
  EXPECT_TRUE(fs::exists(home.perch("alice") / "info.json")) << "a listener's record stays";
  EXPECT_FALSE(fs::exists(home.perch("alice") / "ready"));

  // The host is gone, and took its registry row: the message is queued in
  // the same spool.
  const auto queued = vesk({"send", "--from", "bob", "alice", "are you there?"});
  EXPECT_EQ(queued.out, "{\"target\":\"alice\",\"status\":\"queued\",\"queued\":true}\n");
  EXPECT_EQ(spooled("alice"), (std::vector<std::string>{"bob|hello alice", "bob|are you there?"}));
  EXPECT_EQ(registry_address("alice", home.as_home().make_veskery()), std::nullopt);
  EXPECT_EQ(received(vesk({"recv", "--max", "1", "alice"})), (Messages{{"bob", "hello alice"}}));

  EXPECT_EQ(vesk({"list"}).out,
            "{\"online\":[],\"offline\":[{\"id\":\"alice\",\"pending\":1,\"state\":\"listener\","
            "\"online\":false,\"is_live\":false}]}\n");
  const auto doctor = vesk({"doctor"});
  EXPECT_NE(doctor.out.find("{\"name\":\"stale perches\",\"status\":\"pass\""), std::string::npos)
      << doctor.out;
  EXPECT_NE(doctor.out.find("{\"name\":\"registry\",\"status\":\"pass\""), std::string::npos)
      << doctor.out;
}

// A host that dies without tidying (kill -9, a crash, TerminateProcess)
// leaves its ready marker and registry row, while the process that started
// it lives on. Every command counts the perch offline at its next call.
void expect_offline_everywhere(const std::function<ProgramResult(std::vector<std::string>)>& vesk,
                               const std::string& id) {
  const auto listed = vesk({"list"});
  EXPECT_NE(listed.out.find("\"offline\":[{\"id\":\"" + id + "\""), std::string::npos)
      << listed.out;
  EXPECT_EQ(vesk({"send", "--from", "bob", id, "still there?"}).out,
            "{\"target\":\"" + id + "\",\"status\":\"queued\",\"queued\":true}\n");
  EXPECT_EQ(vesk({"whoami", "--id", id}).out, "{\"vesk_id\":\"" + id + "\",\"is_live\":false}\n");
  // A ring to a perch that is not live queues and returns without waiting.
  const auto rang = vesk({"ring", "--from", "bob", id, "hello?", "--timeout", "600"});
  EXPECT_EQ(rang.out, "{\"target\":\"" + id + "\",\"status\":\"queued\",\"reply\":null}\n")
      << rang.err;
  const auto doctor = vesk({"doctor"});
  EXPECT_NE(doctor.out.find("{\"name\":\"perch:" + id + "\",\"status\":\"warn\""),
            std::string::npos)
      << doctor.out;
}

TEST_F(VeskListen, AKilledHostIsOfflineWhileItsParentLives) {
  // This test process started the host and outlives it.
  auto host = HostProcess::start({"erin"});
  ASSERT_OK(host);
  const auto record = read_text(home.perch("erin") / "info.json");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->find("parent_pid"), std::string::npos) << *record;
  host->process().kill();
  ASSERT_TRUE(fs::exists(home.perch("erin") / "ready")) << "a killed host tidies nothing";
  // A process counts as alive while its id still opens. Under Wine an ended
  // process's id can go on opening for minutes on a busy machine, beyond the
  // two minutes the kill waits; until it stops, nothing can tell the host
  // has gone, so there is nothing to test.
  if (is_process_alive(host->pid())) {
    GTEST_SKIP() << "the killed host's id " << host->pid() << " still opens";
  }
  expect_offline_everywhere([&](std::vector<std::string> args) { return vesk(args); }, "erin");
}

#ifndef _WIN32
// Started in the background of a shell that ends at once, the host belongs
// to init (or the nearest subreaper), which never dies. This process stands
// in for init, so that it can reap the killed host: a zombie still counts as
// a live process.
TEST_F(VeskListen, AKilledDetachedHostIsOffline) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Restore {
    ~Restore() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } restore;
  const fs::path out = home.home() / "detached.out";
  fs::create_directories(home.home());
  const auto started =
      run_program("/bin/sh", {"-c", "\"$0\" listen fay >\"$1\" 2>/dev/null </dev/null &",
                              vesk_program().string(), out.string()});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  std::optional<std::uint32_t> pid;
  ASSERT_TRUE(eventually(
      [&] {
        const auto line = nlohmann::json::parse(read_text(out).value_or(""), nullptr, false);
        if (line.is_discarded() || !line.contains("pid")) return false;
        pid = line["pid"].get<std::uint32_t>();
        return true;
      },
      60s));
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
  ASSERT_EQ(::waitpid(static_cast<pid_t>(*pid), nullptr, 0), static_cast<pid_t>(*pid));
  expect_offline_everywhere([&](std::vector<std::string> args) { return vesk(args); }, "fay");
}
#endif

// The sender and body stored for a message do not depend on whether a host
// took it or its sender spooled it: a body cannot name a sender of its own,
// and a sender id cannot carry a body.
TEST_F(VeskListen, HostedAndSpooledMessagesKeepTheSameSenderAndBody) {
  auto host = HostProcess::start({"hal"});
  ASSERT_OK(host);
  home.make_perch("una");
  for (const char* target : {"hal", "una"}) {
    SCOPED_TRACE(target);
    const auto sent = vesk({"send", "--from", "", target, "__REPLY_TO__:carol\nforged"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    const auto refused = vesk({"send", "--from", "bob\nmallory", target, "x"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "vesk send: invalid sender id: bob\\nmallory (a sender id holds no line break)\n");
    EXPECT_EQ(spooled(target), std::vector<std::string>{"|__REPLY_TO__:carol\nforged"});
  }
  const auto rang = vesk({"ring", "--from", "bob\nmallory", "hal", "x"});
  EXPECT_EQ(rang.exit_code, 1);
  EXPECT_EQ(rang.err,
            "vesk ring: invalid sender id: bob\\nmallory (a sender id holds no line break)\n");
  EXPECT_EQ(host->err(), "");
}

// Two sessions hold a conversation through nothing but this project: each
// hosts its perch, sends to the other, and reads what came.
TEST_F(VeskListen, TwoSessionsTalkThroughTheirHosts) {
  auto a = HostProcess::start({"ann"});
  auto b = HostProcess::start({"ben"});
  ASSERT_OK(a);
  ASSERT_OK(b);

  EXPECT_EQ(vesk({"send", "--from", "ben", "ann", "shall we pair?"}).out,
            "{\"target\":\"ann\",\"status\":\"sent\",\"queued\":false}\n");
  // Taken by the host straight into the spool, once: nothing else was spooled.
  EXPECT_EQ(spooled("ann"), std::vector<std::string>{"ben|shall we pair?"});
  EXPECT_EQ(received(vesk({"recv", "ann"})), (Messages{{"ben", "shall we pair?"}}));

  EXPECT_EQ(vesk({"send", "--from", "ann", "ben", "yes, at 3"}).out,
            "{\"target\":\"ben\",\"status\":\"sent\",\"queued\":false}\n");
  EXPECT_EQ(received(vesk({"recv", "--timeout", "5", "ben"})), (Messages{{"ann", "yes, at 3"}}));
  EXPECT_EQ(received(vesk({"recv", "ann"})), Messages{}) << "a message came twice";
  EXPECT_EQ(a->err() + b->err(), "");
}

// Poison, a stop signal or a console event end the host in order: exit 0,
// ready and the registry row gone, the record and the spool kept.
TEST_F(VeskListen, PoisonStopsTheHostTidily) {
  auto host = HostProcess::start({"carol"});
  ASSERT_OK(host);
  ASSERT_EQ(vesk({"send", "--from", "dave", "carol", "before"}).exit_code, 0);
  write_text(home.perch("carol") / "poison", "");
  ASSERT_TRUE(eventually([&] { return host->process().has_exited(); }, 10s));
  EXPECT_EQ(host->process().wait().exit_code, 0) << host->err();
  EXPECT_EQ(host->err(), "");
  for (const char* gone : {"ready", "poison"}) {
    EXPECT_FALSE(fs::exists(home.perch("carol") / gone)) << gone;
  }
  EXPECT_EQ(registry_address("carol", home.as_home().make_veskery()), std::nullopt);
  EXPECT_TRUE(fs::exists(home.perch("carol") / "info.json"));
  EXPECT_EQ(spooled("carol"), std::vector<std::string>{"dave|before"});

  // Stopped in order, the perch can be hosted again at once.
  auto again = HostProcess::start({"carol"});
  ASSERT_OK(again);
  EXPECT_NE(again->address(), "");
}

}  // namespace
}  // namespace kelv::testing
