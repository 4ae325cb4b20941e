/*
 * Serves one perch to an MCP client over JSON-RPC 2.0, one message a line. handle_line parses a
 * line and answers it at once, save for ask and for read_messages with a wait, which run_waiting
 * puts on detached threads so that later lines are still read. A single watcher thread reports
 * inbox changes after a subscription. These threads share State through a shared_ptr, so it can
 * outlive the server. mutex guards the bookkeeping and out_mutex the output; where both are held,
 * mutex is taken first.
 */
#include "vesk/mcp.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dir_watch.h"
#include "platform/text.h"
#include "store/perch.h"
#include "vesk/human.h"
#include "vesk/list.h"
#include "vesk/outcomes.h"
#include "vesk/recv.h"
#include "vesk/ring.h"
#include "vesk/send.h"
#include "vesk/whoami.h"

namespace kelv {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// JSON-RPC's error codes, and the protocol's own for a missing resource.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kResourceNotFound = -32002;

// In rising order of severity: level_index turns a name into its position and log compares
// positions, so reordering would change which messages pass. "info" is 1 and "warning" is 3, so at
// the initial level of 1 just "debug" is held back.
constexpr const char* kLevels[] = {"debug", "info",     "notice", "warning",
                                   "error", "critical", "alert",  "emergency"};

std::optional<int> level_index(std::string_view level) {
  for (int i = 0; i < static_cast<int>(std::size(kLevels)); ++i) {
    if (level == kLevels[i]) return i;
  }
  return std::nullopt;
}

// How long a waiting call sleeps before it looks whether it was cancelled,
// and reports progress.
constexpr auto kWaitSlice = 1000ms;

constexpr const char* kInstructions =
    "You are a session on this machine with a perch: a mailbox that other agent sessions "
    "send short text messages to. whoami tells your perch id; list_perches shows the other "
    "sessions' perches (online ones get a message at once, offline ones when they next read). "
    "send_message sends one; read_messages takes the messages sent to you (wait_seconds waits "
    "for one); ask sends a message and waits for the answer. Subscribe to the inbox resource to "
    "hear of new messages. A message is from the id in its \"from\" field: reply to it with "
    "send_message.";

// Turns an outcome's JSON text back into a value for structuredContent. A failed conversion gives
// an empty object. The false turns the parser's exceptions off, so malformed text would give a
// discarded value instead of a throw.
Json parsed(const Result<std::string>& json) {
  if (!json) return Json::object();
  return Json::parse(*json, nullptr, false);
}

Json string_property(const char* description) {
  return Json{{"type", "string"}, {"description", description}};
}

// The JSON Schemas of the outcomes, as vesk prints them.
Json message_schema() {
  return Json{{"type", "object"},
              {"properties",
               {{"seq", {{"type", "integer"}}},
                {"from", {{"type", "string"}}},
                {"body", {{"type", "string"}}},
                {"at", {{"type", "integer"}, {"description", "seconds since the Unix epoch"}}}}},
              {"required", {"seq", "from", "body", "at"}}};
}

Json perch_list_schema() {
  const Json perch{{"type", "object"},
                   {"properties",
                    {{"id", {{"type", "string"}}},
                     {"pending", {{"type", "integer"}}},
                     {"state", {{"type", "string"}}},
                     {"online", {{"type", "boolean"}}},
                     {"is_live", {{"type", "boolean"}}}}},
                   {"required", {"id", "pending", "state", "online", "is_live"}}};
  return Json{{"type", "object"},
              {"properties",
               {{"online", {{"type", "array"}, {"items", perch}}},
                {"offline", {{"type", "array"}, {"items", perch}}}}},
              {"required", {"online", "offline"}}};
}

// The schemas are told to the client but are not used to check a call: call_tool reads the
// arguments itself through Arguments. Names, types and limits must therefore be kept in step by
// hand, and a tool added here needs its branch there.
Json tool_list() {
  const Json empty_input{{"type", "object"}, {"properties", Json::object()}};
  const Json send_output{
      {"type", "object"},
      {"properties",
       {{"target", {{"type", "string"}}},
        {"status", {{"type", "string"}, {"enum", {"sent", "queued", "no_perch", "empty_message"}}}},
        {"queued", {{"type", "boolean"}}}}},
      {"required", {"target", "status", "queued"}}};
  Json tools = Json::array();
  tools.push_back(
      {{"name", "whoami"},
       {"title", "Who am I"},
       {"description", "This session's perch id, and whether a session of the perch is running."},
       {"inputSchema", empty_input},
       {"outputSchema",
        {{"type", "object"},
         {"properties", {{"vesk_id", {{"type", "string"}}}, {"is_live", {{"type", "boolean"}}}}},
         {"required", {"vesk_id", "is_live"}}}},
       {"annotations", {{"readOnlyHint", true}}}});
  tools.push_back(
      {{"name", "list_perches"},
       {"title", "List perches"},
       {"description",
        "The perches on this machine: online ones receive a message at once, offline ones "
        "keep it until they read."},
       {"inputSchema",
        {{"type", "object"},
         {"properties",
          {{"online_only", {{"type", "boolean"}, {"description", "Leave out offline perches"}}},
           {"live_only",
            {{"type", "boolean"}, {"description", "Only perches in the live state"}}}}}}},
       {"outputSchema", perch_list_schema()},
       {"annotations", {{"readOnlyHint", true}}}});
  tools.push_back({{"name", "send_message"},
                   {"title", "Send a message"},
                   {"description",
                    "Sends a short text message to another perch, from this session's perch. "
                    "An online perch gets it at once (sent); an offline one when it next reads "
                    "(queued)."},
                   {"inputSchema",
                    {{"type", "object"},
                     {"properties",
                      {{"to", string_property("The recipient's perch id")},
                       {"body", string_property("The message text")}}},
                     {"required", {"to", "body"}}}},
                   {"outputSchema", send_output}});
  tools.push_back(
      {{"name", "read_messages"},
       {"title", "Read messages"},
       {"description",
        "Takes the messages sent to this session's perch, oldest first. With wait_seconds, "
        "waits that long for one when none is there. With peek, shows them without taking "
        "them."},
       {"inputSchema",
        {{"type", "object"},
         {"properties",
          {{"max",
            {{"type", "integer"}, {"minimum", 1}, {"description", "Take at most this many"}}},
           {"wait_seconds",
            {{"type", "number"},
             {"minimum", 0},
             {"description", "With nothing pending, wait this long for a message"}}},
           {"peek", {{"type", "boolean"}, {"description", "Show without taking"}}}}}}},
       {"outputSchema",
        {{"type", "object"},
         {"properties",
          {{"id", {{"type", "string"}}},
           {"messages", {{"type", "array"}, {"items", message_schema()}}}}},
         {"required", {"id", "messages"}}}}});
  tools.push_back(
      {{"name", "ask"},
       {"title", "Ask and wait for the answer"},
       {"description",
        "Sends a message to an online perch and waits for its answer: the next message that "
        "perch sends to this session. An offline perch gets the message queued and nothing is "
        "awaited."},
       {"inputSchema",
        {{"type", "object"},
         {"properties",
          {{"to", string_property("The recipient's perch id")},
           {"body", string_property("The message text")},
           {"timeout_seconds",
            {{"type", "number"},
             {"exclusiveMinimum", 0},
             {"description", "How long to wait for the answer (default 30)"}}}}},
         {"required", {"to", "body"}}}},
       {"outputSchema",
        {{"type", "object"},
         {"properties",
          {{"target", {{"type", "string"}}},
           {"status",
            {{"type", "string"},
             {"enum", {"sent_and_replied", "queued", "no_perch", "empty_message"}}}},
           {"reply", {{"type", {"string", "null"}}}}}},
         {"required", {"target", "status", "reply"}}}}});
  return tools;
}

// A tool's arguments, read by name; the first wrong one names itself.
class Arguments {
 public:
  explicit Arguments(const Json& arguments) : arguments_(arguments) {}

  // Absent but optional gives nullopt and no problem; absent but required, or of the wrong type,
  // gives nullopt and records one. A caller may therefore read through a required text once it has
  // found problem() empty.
  std::optional<std::string> text(const char* name, bool required) {
    const auto it = arguments_.find(name);
    if (it == arguments_.end()) {
      if (required) wrong(std::string(name) + " is required (a string)");
      return std::nullopt;
    }
    if (!it->is_string()) {
      wrong(std::string(name) + " must be a string");
      return std::nullopt;
    }
    return it->get<std::string>();
  }

  bool flag(const char* name) {
    const auto it = arguments_.find(name);
    if (it == arguments_.end()) return false;
    if (!it->is_boolean()) wrong(std::string(name) + " must be true or false");
    return it->is_boolean() && it->get<bool>();
  }

  // A number of seconds from 0 (or, when positive, above 0) up to a day.
  std::optional<std::chrono::milliseconds> seconds(const char* name, bool positive) {
    const auto it = arguments_.find(name);
    if (it == arguments_.end()) return std::nullopt;
    constexpr double kMax = 86400;
    // The type is tested before get is called, as get throws on a value that is not a number. The
    // upper bound keeps the result to 86,400,000 ms, far from overflow.
    if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() < 0 ||
        (positive && it->get<double>() == 0) || it->get<double>() > kMax) {
      wrong(std::string(name) + " must be a number of seconds, " +
            (positive ? "above 0" : "0 or more") + " and at most 86400");
      return std::nullopt;
    }
    // Rounds up, so that a tiny positive wait does not turn into none: 0.0004 s is 0.4 ms and
    // gives 1 ms, where truncation would give 0, which call_tool takes as no waiting.
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(std::ceil(it->get<double>() * 1000)));
  }

  std::optional<std::size_t> count(const char* name) {
    const auto it = arguments_.find(name);
    if (it == arguments_.end()) return std::nullopt;
    if (!it->is_number_integer() || it->get<std::int64_t>() < 1) {
      wrong(std::string(name) + " must be a whole number, 1 or more");
      return std::nullopt;
    }
    return static_cast<std::size_t>(it->get<std::int64_t>());
  }

  // What was wrong with the arguments, if anything.
  const std::optional<std::string>& problem() const { return problem_; }

 private:
  // Keeps the first problem and drops later ones, so a tool can read its arguments one after
  // another and check once at the end.
  void wrong(std::string what) {
    if (!problem_) problem_ = std::move(what);
  }
  const Json& arguments_;
  std::optional<std::string> problem_;
};

// A tool call's result: the outcome as vesk prints it, a text for hosts
// that show text, and whether the model should take it as a failure.
Json tool_result(Json structured, const std::string& text, bool is_error) {
  Json result{{"content", Json::array({{{"type", "text"}, {"text", text}}})}};
  if (!structured.is_null()) result["structuredContent"] = std::move(structured);
  result["isError"] = is_error;
  return result;
}

Json tool_error(const std::string& text) { return tool_result(nullptr, text, true); }

std::string trimmed_text(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

// What the server, its call threads and its watcher share. It is apart from McpServer so that a
// detached call can still hold it after the server is gone. options and inbox_uri are set during
// construction and then read without a lock; log_level is atomic, so log can drop a message
// without taking mutex.
struct McpServer::State {
  explicit State(McpOptions given) : options(std::move(given)) {}

  McpOptions options;
  std::string inbox_uri;

  std::mutex out_mutex;
  bool connected = true;  // under out_mutex

  std::atomic<int> log_level{1};  // "info"

  std::mutex mutex;             // guards what follows
  bool initialized = false;     // the client sent notifications/initialized
  std::vector<Json> held_logs;  // log messages from before that
  // The requests that are waiting, by their id's JSON text: set to cancel.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> waiting;
  bool subscribed = false;
  bool stopping = false;
  int running = 0;                // calls on threads of their own
  std::condition_variable ended;  // a call's thread has finished
  std::thread watcher;

  // Writes one message; false once the client cannot be reached.
  bool send(const Json& message) {
    // An indent of -1 puts the JSON on one line, and line feeds inside strings are escaped, so a
    // message cannot split in two. The replace handler puts U+FFFD for bytes that are not UTF-8,
    // where the default would throw.
    const std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    // Held over the write, so that messages from different threads do not mix. After a failed
    // write connected stays false, and later messages are dropped without another try.
    std::lock_guard lock(out_mutex);
    if (!connected) return false;
    if (!options.write(line)) connected = false;
    return connected;
  }

  void respond(const Json& id, Json result) {
    send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
  }

  void fail(const Json& id, int code, const std::string& message) {
    send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
  }

  void notify(const char* method, Json params) {
    send(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
  }

  // Drops a text below the client's level or with an unknown level name. Until
  // notifications/initialized has come, the message is kept in held_logs, which handle_line sends
  // on; the level is tested now and not again then. The lock ends before notify, so mutex is not
  // held during the write.
  void log(std::string_view level, std::string_view text) {
    const auto index = level_index(level);
    if (!index || *index < log_level.load()) return;
    Json params{{"level", level}, {"logger", "vesk"}, {"data", text}};
    {
      std::lock_guard lock(mutex);
      if (!initialized) {
        held_logs.push_back(std::move(params));
        return;
      }
    }
    notify("notifications/message", std::move(params));
  }

  // Without a token from the client there is nothing to report to. A total of 0 stands for an
  // unknown length and is left out, as when ask passes 0 and 0.
  void progress(const Json& token, double done, double total, const std::string& message) {
    if (token.is_null()) return;
    Json params{{"progressToken", token}, {"progress", done}};
    if (total > 0) params["total"] = total;
    params["message"] = message;
    notify("notifications/progress", std::move(params));
  }
};

McpServer::McpServer(McpOptions options) : state_(std::make_shared<State>(std::move(options))) {
  state_->inbox_uri = "vesk://" + state_->options.id + "/inbox";
}

// settle with no patience cuts the output, flags the waiting calls and returns at once; calls
// still running keep State alive through their own shared_ptr. The watcher is moved out under the
// lock but joined after it, since watch_inbox needs mutex to see stopping and a join inside the
// lock could deadlock. The join lasts until the watcher's current wait returns.
McpServer::~McpServer() {
  (void)settle(std::chrono::milliseconds(0));
  std::thread watcher;
  {
    std::lock_guard lock(state_->mutex);
    watcher = std::move(state_->watcher);
  }
  if (watcher.joinable()) watcher.join();
}

// Returns true when no call thread is left running, false when patience ran out first. Output
// stays off afterwards, so this is for the end of a session.
bool McpServer::settle(std::chrono::milliseconds patience) {
  {
    // The calls still waiting end on their own; nothing they say goes out.
    std::lock_guard lock(state_->out_mutex);
    state_->connected = false;
  }
  std::unique_lock lock(state_->mutex);
  // Set under the lock that run_waiting takes as well: a call is either registered before this and
  // cancelled below, or finds stopping set and does not start. wait_for releases mutex while it
  // sleeps, which lets the call threads take it to sign off.
  state_->stopping = true;
  for (auto& [id, cancelled] : state_->waiting) cancelled->store(true);
  return state_->ended.wait_for(lock, patience, [&] { return state_->running == 0; });
}

bool McpServer::connected() const {
  std::lock_guard lock(state_->out_mutex);
  return state_->connected;
}

void McpServer::log(std::string_view level, std::string_view text) { state_->log(level, text); }

void McpServer::refuse_long_line() {
  // The refused line is not parsed here, so its id is unknown and the error carries null in its
  // place.
  state_->fail(nullptr, kInvalidRequest,
               "message line longer than " + std::to_string(kMcpMaxLine) + " bytes");
}

namespace {

// The calls that may wait run on a thread of their own, so that the server
// goes on reading (a ping, a cancellation) meanwhile.
using Waiting = std::shared_ptr<std::atomic<bool>>;

// read_messages: takes (or peeks at) the pending messages, waiting in slices
// for one when asked, so that a cancellation is seen within a slice and a
// progress report goes out with each. Nothing is taken once cancelled.
Json read_messages(McpServer::State& state, std::size_t max, bool peek,
                   std::chrono::milliseconds wait, const Json& token, const Waiting& cancelled) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    RecvRequest request;
    request.max = max;
    request.peek = peek;
    // Waits for what is left, but for one slice at most: a wait of 2500 ms gives slices of 1000,
    // 1000 and about 500. When nothing is left, or wait was 0 to begin with, request.wait is not
    // set and the pass is a plain read.
    if (wait > waited) {
      request.wait = true;
      request.timeout = std::min<std::chrono::milliseconds>(wait - waited, kWaitSlice);
    }
    std::optional<RecvOutcome> got;
    const auto read = recv_messages(state.options.home, state.options.id, request,
                                    [&](const RecvOutcome& outcome) {
                                      // Returning false declines the outcome. The pointer is
                                      // tested first because the direct call, the one without a
                                      // wait, passes an empty one.
                                      if (cancelled && cancelled->load()) return false;
                                      got = outcome;
                                      return true;
                                    });
    // Null tells run_waiting that there is nothing to answer. This comes before the look at read,
    // so that a cancelled call is not reported as a failed one.
    if (cancelled && cancelled->load()) return nullptr;
    if (!read) return tool_error(read.error().message);
    const bool done =
        !got->messages.empty() || !request.wait || std::chrono::steady_clock::now() - start >= wait;
    if (done) {
      return tool_result(parsed(to_json(*got)), trimmed_text(human_text(*got, peek, Style{})),
                         false);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.progress(token, seconds, std::chrono::duration<double>(wait).count(),
                   "waiting for a message");
  }
}

Json ask(McpServer::State& state, const std::string& to, const std::string& body,
         std::chrono::milliseconds timeout, const Json& token, const Waiting& cancelled) {
  // The flag works in two places: the callback declines an outcome once it is set, and ring_result
  // gets a plain pointer to it, which stays valid because cancelled is held for the whole call.
  // Unlike read_messages, this loads the flag without a null test, as ask is reached through
  // run_waiting, which makes one.
  const auto outcome = ring_result(
      state.options.home, to, state.options.id, body, timeout,
      [&](const RingOutcome&) { return !cancelled->load(); },
      [&] { state.progress(token, 0, 0, "waiting for " + to + "'s answer"); }, cancelled.get());
  if (cancelled->load()) return nullptr;
  if (!outcome) return tool_error(outcome.error().message);
  const bool refused =
      outcome->status == RingStatus::no_perch || outcome->status == RingStatus::empty_message;
  std::string text = trimmed_text(human_text(*outcome, Style{}));
  if (outcome->status == RingStatus::no_perch) {
    // The human text points to 'vesk list', a shell command; a model on this server has the
    // list_perches tool instead. The status in the structured result stays as it was.
    text = "there is no perch " + to + "; list_perches shows the perches there are";
  }
  return tool_result(parsed(to_json(*outcome)), text, refused);
}

// Runs a call that may wait on a thread of its own; its answer goes out
// when it ends, unless it was cancelled.
void run_waiting(const std::shared_ptr<McpServer::State>& state, const Json& id,
                 std::function<Json(const Waiting&)> call) {
  // The id's JSON text keeps the number 1, with key 1, apart from the string "1", whose key
  // includes its quotes. A cancellation's requestId is dumped the same way and so finds the call.
  const auto key = id.dump();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    // Registered before the thread starts, on the thread that handles the line, so a cancellation
    // in the very next line finds the flag. Counting running here rather than in the new thread
    // keeps settle from seeing 0 while a thread is about to start.
    std::lock_guard lock(state->mutex);
    if (state->stopping) return;
    state->waiting[key] = cancelled;
    ++state->running;
  }
  // Nobody joins this thread; running and ended take the place of a join. It owns copies of what
  // it uses, the shared_ptr to State among them. A null result, or a flag set meanwhile, means no
  // answer. The answer goes out before mutex is taken, so a slow write does not hold up the
  // bookkeeping.
  std::thread([state, id, key, cancelled, call = std::move(call)] {
    Json result = call(cancelled);
    if (!result.is_null() && !cancelled->load()) state->respond(id, std::move(result));
    std::lock_guard lock(state->mutex);
    state->waiting.erase(key);
    --state->running;
    state->ended.notify_all();
  }).detach();
}

// Failures go out in two forms. A call with no name, with arguments that are not an object or for
// an unknown tool gets a JSON-RPC error. Wrong arguments or a failed operation get a normal result
// with isError set, whose text tells the model what went wrong.
void call_tool(const std::shared_ptr<McpServer::State>& state, const Json& id, const Json& params) {
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    state->fail(id, kInvalidParams, "tools/call needs the tool's name");
    return;
  }
  const auto arguments_it = params.find("arguments");
  // A named object rather than a temporary, because Arguments keeps a reference to what it reads
  // and must find it alive until the last argument is read.
  const Json no_arguments = Json::object();
  if (arguments_it != params.end() && !arguments_it->is_object()) {
    state->fail(id, kInvalidParams, "a tool's arguments are an object");
    return;
  }
  const Json& arguments = arguments_it == params.end() ? no_arguments : *arguments_it;
  Arguments args(arguments);
  Json token = nullptr;
  if (const auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
    token = meta->value("progressToken", Json(nullptr));
  }
  const McpOptions& options = state->options;
  const std::string tool = name->get<std::string>();
  // Answers and returns true when an argument was wrong. Call it after a tool's arguments have
  // been read and before *to or *body is used, since those are empty when the argument was
  // missing.
  const auto bad_arguments = [&] {
    if (!args.problem()) return false;
    state->respond(id, tool_error("invalid arguments for " + tool + ": " + *args.problem()));
    return true;
  };

  if (tool == "whoami") {
    const auto outcome = whoami_result(std::string_view(options.id));
    if (!outcome) return state->respond(id, tool_error(outcome.error().message));
    return state->respond(id, tool_result(parsed(to_json(*outcome)),
                                          trimmed_text(human_text(*outcome, Style{})), false));
  }
  if (tool == "list_perches") {
    const bool online_only = args.flag("online_only");
    const bool live_only = args.flag("live_only");
    if (bad_arguments()) return;
    const ListOutcome listed = list_result(options.home, online_only, live_only, false);
    return state->respond(
        id,
        tool_result(parsed(to_json(listed)),
                    trimmed_text(human_text(listed, perch_details(options.home, listed), Style{})),
                    false));
  }
  if (tool == "send_message") {
    const auto to = args.text("to", true);
    const auto body = args.text("body", true);
    if (bad_arguments()) return;
    const auto outcome = send_result(options.home, *to, options.id, *body);
    if (!outcome) return state->respond(id, tool_error(outcome.error().message));
    std::string text = trimmed_text(human_text(*outcome, Style{}));
    if (outcome->status == SendStatus::no_perch) {
      text = "there is no perch " + *to + "; list_perches shows the perches there are";
    }
    const bool refused =
        outcome->status == SendStatus::no_perch || outcome->status == SendStatus::empty_message;
    return state->respond(id, tool_result(parsed(to_json(*outcome)), text, refused));
  }
  if (tool == "read_messages") {
    const auto max = args.count("max").value_or(std::numeric_limits<std::size_t>::max());
    const auto wait = args.seconds("wait_seconds", false).value_or(0ms);
    const bool peek = args.flag("peek");
    if (bad_arguments()) return;
    // Without a wait the call is answered on the thread that handles the line, with an empty flag:
    // no later line, a cancellation included, is handled before it is done.
    if (wait == 0ms) return state->respond(id, read_messages(*state, max, peek, wait, token, {}));
    return run_waiting(state, id, [state, max, peek, wait, token](const Waiting& cancelled) {
      return read_messages(*state, max, peek, wait, token, cancelled);
    });
  }
  if (tool == "ask") {
    const auto to = args.text("to", true);
    const auto body = args.text("body", true);
    const auto timeout = args.seconds("timeout_seconds", true).value_or(kRingTimeout);
    if (bad_arguments()) return;
    // The lambda copies to and body, as params belongs to handle_line and is gone once that
    // returns, while the call may still be running.
    return run_waiting(state, id,
                       [state, to = *to, body = *body, timeout, token](const Waiting& cancelled) {
                         return ask(*state, to, body, timeout, token, cancelled);
                       });
  }
  state->fail(id, kInvalidParams, "unknown tool: " + tool);
}

// Watches the perch for stored and taken messages while the client is
// subscribed to its inbox, and tells it each time. Sleeps in its watch,
// which was opened before the subscription was answered, so that nothing
// stored after the answer goes unseen.
void watch_inbox(const std::shared_ptr<McpServer::State>& state, DirectoryWatch watch) {
  for (;;) {
    // The bounded wait lets the thread notice stopping even when nothing happens in the perch: a
    // timeout leads to another look at the flags and no notice. The flags are read under mutex,
    // and the notice goes out after its release. While unsubscribed the thread drops events but
    // stays, ready for the next subscription.
    const auto event = watch.wait(kWatchRecheck);
    {
      std::lock_guard lock(state->mutex);
      if (state->stopping) return;
      if (!state->subscribed || event == DirectoryWatch::Event::timed_out) continue;
    }
    if (event == DirectoryWatch::Event::gone) {
      state->log("warning", "the perch " + state->options.id + " is gone");
      return;
    }
    state->notify("notifications/resources/updated", Json{{"uri", state->inbox_uri}});
  }
}

Json initialize_result(const McpOptions& options, const Json& params) {
  // Starts from the first entry of kMcpVersions and changes to the client's version when the list
  // has it, so an unknown or missing protocolVersion is answered with the first entry, not with an
  // error.
  std::string version = kMcpVersions[0];
  if (const auto asked = params.find("protocolVersion");
      asked != params.end() && asked->is_string()) {
    for (const char* known : kMcpVersions) {
      if (*asked == known) version = known;
    }
  }
  return Json{
      {"protocolVersion", version},
      {"capabilities",
       {{"tools", {{"listChanged", false}}},
        {"resources", {{"subscribe", true}, {"listChanged", false}}},
        {"logging", Json::object()}}},
      {"serverInfo", {{"name", "vesk"}, {"title", "vesk perch"}, {"version", options.version}}},
      {"instructions", kInstructions}};
}

}  // namespace

void McpServer::handle_line(std::string_view line) {
  if (trim_white_space(line).empty()) return;
  State& state = *state_;
  const Json message = Json::parse(line, nullptr, false);
  if (message.is_discarded()) return state.fail(nullptr, kParseError, "parse error: not JSON");
  // value() throws on anything but an object, so arrays and scalars get a null id here and are
  // refused below. An id must be a string or an integer: 7 and "7" pass, while 7.5 and an explicit
  // null do not.
  const Json id = message.is_object() ? message.value("id", Json(nullptr)) : Json(nullptr);
  if (!message.is_object() || message.value("jsonrpc", Json()) != "2.0" ||
      (message.contains("id") && !id.is_string() && !id.is_number_integer())) {
    return state.fail(nullptr, kInvalidRequest, "invalid request: not a JSON-RPC 2.0 message");
  }
  const auto method_it = message.find("method");
  if (method_it == message.end()) return;  // a response: this server asks nothing
  if (!method_it->is_string()) return state.fail(id, kInvalidRequest, "invalid request: method");
  const std::string method = method_it->get<std::string>();
  const auto params_it = message.find("params");
  if (params_it != message.end() && !params_it->is_object()) {
    // A message without an id is a notification, which JSON-RPC leaves unanswered even when it is
    // wrong.
    if (!message.contains("id")) return;
    return state.fail(id, kInvalidParams, "params must be an object");
  }
  const Json params = params_it == message.end() ? Json::object() : *params_it;

  if (!message.contains("id")) {
    if (method == "notifications/cancelled") {
      const auto request = params.find("requestId");
      if (request == params.end()) return;
      // Sets the flag and no more; the call's own thread sees it and removes the entry. An id that
      // is not waiting, because it has finished or was not known, is passed over.
      std::lock_guard lock(state.mutex);
      if (const auto it = state.waiting.find(request->dump()); it != state.waiting.end()) {
        it->second->store(true);
      }
    }
    if (method == "notifications/initialized") {
      std::vector<Json> held;
      {
        std::lock_guard lock(state.mutex);
        state.initialized = true;
        // Swapped out under the lock and sent after it, so mutex is not held during the writes.
        // From here on log sends directly, and a repeated notification finds the list empty.
        held.swap(state.held_logs);
      }
      for (auto& log : held) state.notify("notifications/message", std::move(log));
    }
    return;  // any other notification
  }

  if (method == "initialize") return state.respond(id, initialize_result(state.options, params));
  if (method == "ping") return state.respond(id, Json::object());
  if (method == "tools/list") return state.respond(id, Json{{"tools", tool_list()}});
  if (method == "tools/call") return call_tool(state_, id, params);
  if (method == "resources/list") {
    return state.respond(
        id,
        Json{{"resources", Json::array({{{"uri", state.inbox_uri},
                                         {"name", "inbox"},
                                         {"title", "Inbox of " + state.options.id},
                                         {"description",
                                          "The messages waiting for this session, oldest first, as "
                                          "JSON; reading it takes none of them"},
                                         {"mimeType", "application/json"}}})}});
  }
  // Sends the error itself when the uri is missing or is not the inbox, the one resource there is,
  // so a caller just returns on nullopt.
  const auto uri_param = [&]() -> std::optional<std::string> {
    const auto uri = params.find("uri");
    if (uri == params.end() || !uri->is_string()) {
      state.fail(id, kInvalidParams, "the uri is missing");
      return std::nullopt;
    }
    if (*uri != state.inbox_uri) {
      state.fail(id, kResourceNotFound, "no resource " + uri->get<std::string>());
      return std::nullopt;
    }
    return uri->get<std::string>();
  };
  if (method == "resources/read") {
    if (!uri_param()) return;
    std::optional<std::string> text;
    RecvRequest request;
    request.peek = true;
    const auto read = recv_messages(state.options.home, state.options.id, request,
                                    [&](const RecvOutcome& outcome) {
                                      auto json = to_json(outcome);
                                      if (json) text = std::move(*json);
                                      return json.has_value();
                                    });
    if (!read) return state.fail(id, kInternalError, read.error().message);
    return state.respond(id, Json{{"contents", Json::array({{{"uri", state.inbox_uri},
                                                             {"mimeType", "application/json"},
                                                             {"text", *text}}})}});
  }
  if (method == "resources/subscribe" || method == "resources/unsubscribe") {
    if (!uri_param()) return;
    // Held until the answer has gone out. watch_inbox needs the same mutex to see subscribed, so a
    // new subscription's first update cannot overtake the answer.
    std::lock_guard lock(state.mutex);
    state.subscribed = method == "resources/subscribe";
    // The watcher starts with the first subscription and is then kept: unsubscribing clears the
    // flag, and subscribing again finds the thread joinable and starts no second one. The watch is
    // opened here, not in the thread, so that a failure can be answered, with subscribed put back.
    if (state.subscribed && !state.watcher.joinable()) {
      const auto dir = state.options.home.perch(state.options.id);
      auto watch = dir ? DirectoryWatch::open(*dir, names::kHasMessages)
                       : Result<DirectoryWatch>(Error{"no perch directory"});
      if (!watch) {
        state.subscribed = false;
        return state.fail(id, kInternalError, "cannot watch the inbox: " + watch.error().message);
      }
      state.watcher = std::thread([state = state_, watch = std::move(watch).value()]() mutable {
        watch_inbox(state, std::move(watch));
      });
    }
    return state.respond(id, Json::object());
  }
  if (method == "logging/setLevel") {
    const auto level = params.find("level");
    const auto index = level != params.end() && level->is_string()
                           ? level_index(level->get<std::string>())
                           : std::nullopt;
    if (!index) return state.fail(id, kInvalidParams, "unknown log level");
    state.log_level.store(*index);
    return state.respond(id, Json::object());
  }
  state.fail(id, kMethodNotFound, "method not found: " + method);
}

}  // namespace kelv
