// A tool call through the MCP server, in process: the request line parsed,
// the operation run, its outcome rendered and the answer written, against
// the operation alone (send_result into an offline perch's spool).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "against_floor.h"
#include "home_fixture.h"
#include "store/home.h"
#include "vesk/mcp.h"
#include "vesk/send.h"

namespace kelv::bench {
namespace {

constexpr const char* kBody =
    "build 4711 finished: 3 tests failed in spool_test, see the log under "
    "/home/dev/projects/service-2/build for details";

// Two offline perches as in BM_send_result: one receives the server's
// messages, the other the floor's, so that both spools grow alike.
void BM_mcp_tool_call(benchmark::State& state) {
  use_fixture_home(2, 10);
  const Home home = Home::from_environment();
  const std::filesystem::path veskery = home.make_veskery();
  for (int i = 0; i < 2; ++i) std::filesystem::remove(veskery / perch_id(i) / "ready");
  std::string answer;
  McpServer server(McpOptions{"bench-sender", home, "bench", [&](std::string_view line) {
                                answer.assign(line);
                                return true;
                              }});
  const std::string call =
      nlohmann::json{
          {"jsonrpc", "2.0"},
          {"id", 7},
          {"method", "tools/call"},
          {"params",
           {{"name", "send_message"}, {"arguments", {{"to", perch_id(0)}, {"body", kBody}}}}}}
          .dump();
  server.handle_line(call);
  const auto reply = nlohmann::json::parse(answer, nullptr, false);
  if (reply.is_discarded() || reply["result"]["structuredContent"]["status"] != "queued") {
    state.SkipWithError(("the tool call did not queue the message: " + answer).c_str());
    return;
  }
  const std::string floor_target = perch_id(1);
  (void)send_result(home, floor_target, "bench-sender", kBody);
  against_floor(
      state, [&] { server.handle_line(call); },
      [&] { benchmark::DoNotOptimize(send_result(home, floor_target, "bench-sender", kBody)); });
}
BENCHMARK(BM_mcp_tool_call)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelv::bench
