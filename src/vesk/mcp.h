// A Model Context Protocol server for one session's perch: JSON-RPC 2.0
// messages, one per line, in and out. It offers the command operations as
// tools (whoami, list_perches, send_message, read_messages, ask) whose
// structured results are the objects vesk prints, and the perch's pending
// messages as the resource vesk://ID/inbox, with a notification to
// subscribers when a message is stored. Hosting the perch is the program's
// part (it starts a host beside the server); this is the protocol.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "store/home.h"

namespace kelv {

// The longest message line the server reads; a longer one is refused with
// an error, and its bytes are passed over without being held.
inline constexpr std::size_t kMcpMaxLine = 4 * 1024 * 1024;

// The protocol versions the server speaks, newest first.
inline constexpr const char* kMcpVersions[] = {"2025-11-25", "2025-06-18"};

struct McpOptions {
  std::string id;  // the session's perch: a valid id
  Home home;
  std::string version;  // the program's, for serverInfo
  // Writes one message line (no line feed); false once it cannot. Called
  // from several threads, one at a time.
  std::function<bool(std::string_view)> write;
};

class McpServer {
 public:
  explicit McpServer(McpOptions options);
  ~McpServer();  // cancels what still waits; nothing is taken by a cancelled read
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // Handles one line of input: a request (answered, at once or by a thread
  // of its own when it waits), a notification, or something malformed
  // (answered with the JSON-RPC error). Blank lines are passed over.
  void handle_line(std::string_view line);

  // A line longer than kMcpMaxLine came and was passed over.
  void refuse_long_line();

  // A notifications/message to the client, when its level is at or above
  // the one the client set ("info" until it sets one); held until the
  // client has said it is initialized. Levels are the protocol's: debug,
  // info, notice, warning, error, critical, alert, emergency.
  void log(std::string_view level, std::string_view text);

  // Whether output still reaches the client.
  bool connected() const;

  // Cancels every call that still waits and gives them `patience` to end
  // (a read ends within a second; an ask only when its ring does). True
  // when none is left running; nothing more goes out either way.
  bool settle(std::chrono::milliseconds patience);

  struct State;  // in mcp.cpp

 private:
  std::shared_ptr<State> state_;  // shared with the threads of waiting calls
};

}  // namespace kelv
