// vesk mcp fed whole inputs: what a client can get wrong on the wire, and
// the end of a session. (The official MCP client drives a conversation in
// tests/mcp.)
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/env.h"
#include "support/child_process.h"
#include "support/host_process.h"
#include "support/perches.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace kelv::testing {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

class VeskMcp : public ::testing::Test {
 protected:
  // The server's answers to the given lines, which end its input.
  std::vector<Json> serve(const std::vector<std::string>& lines, int* exit_code = nullptr) {
    std::string input;
    for (const auto& line : lines) input += line + "\n";
    const auto r = run_program(vesk_program(), {"mcp", "--id", "alice"}, input);
    if (exit_code != nullptr) *exit_code = r.exit_code;
    std::vector<Json> answers;
    std::size_t start = 0;
    while (start < r.out.size()) {
      const auto end = r.out.find('\n', start);
      answers.push_back(Json::parse(r.out.substr(start, end - start)));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return answers;
  }

  static std::string request(int id, const std::string& method, const Json& params = nullptr) {
    Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) message["params"] = params;
    return message.dump();
  }

  TempHome home{TempHome::Env::kelv_home};
  ScopedEnv no_session{"VESK", std::nullopt};
};

// Each mistake gets its JSON-RPC error (or, for a tool's arguments, a tool
// result marked as an error), and the ping after it is answered.
TEST_F(VeskMcp, EachMistakeIsAnsweredAndTheServerGoesOn) {
  const std::string too_long(5 * 1024 * 1024, 'x');
  const std::vector<std::string> lines = {
      request(1, "initialize",
              {{"protocolVersion", "1999-01-01"},
               {"capabilities", Json::object()},
               {"clientInfo", {{"name", "t"}, {"version", "1"}}}}),
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      "this is not JSON",
      request(2, "ping"),
      too_long,
      request(3, "ping"),
      request(4, "no/such/method"),
      request(5, "ping"),
      request(6, "tools/call", {{"name", "no_such_tool"}}),
      request(7, "ping"),
      request(8, "tools/call", {{"name", "send_message"}, {"arguments", {{"to", 5}}}}),
      request(9, "ping"),
      R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":[1,2]})",
      request(11, "ping"),
      R"([1,2,3])",
      request(12, "ping"),
  };
  int exit_code = -1;
  const auto answers = serve(lines, &exit_code);
  EXPECT_EQ(exit_code, 0) << "its input closed";
  std::map<int, Json> by_id;
  std::vector<int> errors_without_id;
  for (const auto& a : answers) {
    if (a.contains("id") && a["id"].is_number()) {
      by_id[a["id"].get<int>()] = a;
    } else if (a.contains("error")) {
      errors_without_id.push_back(a["error"]["code"].get<int>());
    }
  }
  // Not JSON, a line too long, a message that is no object.
  EXPECT_EQ(errors_without_id, (std::vector<int>{-32700, -32600, -32600}));
  ASSERT_TRUE(by_id.count(1));
  EXPECT_EQ(by_id[1]["result"]["protocolVersion"], "2025-11-25")
      << "an unknown version gets the newest";
  for (int ping : {2, 3, 5, 7, 9, 11, 12}) {
    EXPECT_EQ(by_id[ping]["result"], Json::object()) << "ping " << ping;
  }
  EXPECT_EQ(by_id[4]["error"]["code"], -32601);
  EXPECT_EQ(by_id[6]["error"]["code"], -32602);
  EXPECT_EQ(by_id[8]["result"]["isError"], true);
  EXPECT_EQ(by_id[8]["result"]["content"][0]["text"],
            "invalid arguments for send_message: to must be a string");
  EXPECT_EQ(by_id[10]["error"]["code"], -32602);
}

// A supported version is the one agreed; the session hosts the perch while
// it lasts and takes it offline when its input closes.
TEST_F(VeskMcp, ASessionHostsItsPerchWhileItLasts) {
  const auto answers = serve({
      request(1, "initialize",
              {{"protocolVersion", "2025-06-18"},
               {"capabilities", Json::object()},
               {"clientInfo", {{"name", "t"}, {"version", "1"}}}}),
      request(2, "tools/call", {{"name", "whoami"}}),
  });
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_FALSE(answers[0]["result"]["instructions"].get<std::string>().empty());
  EXPECT_EQ(answers[1]["result"]["structuredContent"],
            (Json{{"vesk_id", "alice"}, {"is_live", true}}));
  const auto listed = run_program(vesk_program(), {"list"});
  EXPECT_EQ(listed.out,
            "{\"online\":[],\"offline\":[{\"id\":\"alice\",\"pending\":0,\"state\":\"listener\","
            "\"online\":false,\"is_live\":false}]}\n");
}

// A perch that another process hosts is served without hosting it: the
// client is told so, and the tools read and send as any session does.
TEST_F(VeskMcp, APerchHostedElsewhereIsServedWithoutHostingIt) {
  auto host = HostProcess::start({"alice"});
  ASSERT_TRUE(host.has_value()) << host.error().message;
  const auto answers = serve({
      request(1, "initialize",
              {{"protocolVersion", "2025-11-25"},
               {"capabilities", Json::object()},
               {"clientInfo", {{"name", "t"}, {"version", "1"}}}}),
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      request(
          2, "tools/call",
          {{"name", "send_message"}, {"arguments", {{"to", "alice"}, {"body", "note to self"}}}}),
      request(3, "tools/call", {{"name", "read_messages"}}),
      // Cut off mid-message: what came is answered, and the input has ended.
      R"({"jsonrpc":"2.0","id":4,"meth)",
  });
  std::vector<std::string> logs;
  std::map<int, Json> by_id;
  for (const auto& a : answers) {
    if (a.value("method", "") == "notifications/message") logs.push_back(a["params"]["data"]);
    if (a.contains("id") && a["id"].is_number()) by_id[a["id"].get<int>()] = a;
  }
  EXPECT_EQ(logs, std::vector<std::string>{"not hosting alice: perch alice is already hosted by "
                                           "process " +
                                           std::to_string(host->pid())});
  EXPECT_EQ(by_id[2]["result"]["structuredContent"]["status"], "sent") << "through the other host";
  EXPECT_EQ(by_id[3]["result"]["structuredContent"]["messages"][0]["body"], "note to self");
  EXPECT_FALSE(host->process().has_exited()) << "the other host goes on";
}

// The client goes while an ask waits for its answer: the server does not
// wait out the ask; it ends, exit 0, and what the ask reserved holds nothing
// back once it has gone.
TEST_F(VeskMcp, AClientThatGoesMidAskEndsTheSession) {
  auto session = start_sleeper();
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(make_perch_dir(home.perch("bob"), perch_record("live", session->pid()), true));
  int exit_code = -1;
  const auto answers = serve(
      {request(
          1, "tools/call",
          {{"name", "ask"},
           {"arguments", {{"to", "bob"}, {"body", "still there?"}, {"timeout_seconds", 86400}}}})},
      &exit_code);
  EXPECT_EQ(exit_code, 0);
  EXPECT_TRUE(answers.empty()) << answers.front().dump();
  // The question was delivered; bob's answer is for whoever reads alice now.
  ASSERT_EQ(run_program(vesk_program(), {"send", "--from", "bob", "alice", "yes"}).exit_code, 0);
  const auto read = run_program(vesk_program(), {"recv", "alice"});
  EXPECT_NE(read.out.find("\"body\":\"yes\""), std::string::npos) << read.out << read.err;
}

TEST_F(VeskMcp, AnIdIsNeededAndMustBeOne) {
  auto r = run_program(vesk_program(), {"mcp"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "vesk mcp: no perch id (pass --id ID or set VESK)");
  r = run_program(vesk_program(), {"mcp", "--id", "a/b"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("vesk mcp: invalid perch id: a/b (a perch id is", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(home.veskery() / "a")) << "nothing is created";
}

}  // namespace
}  // namespace kelv::testing
