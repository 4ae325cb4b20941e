#include "vesk/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "platform/text.h"
#include "store/history.h"
#include "store/home.h"
#include "vesk/cli_docs.h"
#include "vesk/console.h"
#include "vesk/doctor.h"
#include "vesk/human.h"
#include "vesk/list.h"
#include "vesk/listen.h"
#include "vesk/mcp.h"
#include "vesk/prune.h"
#include "vesk/recv.h"
#include "vesk/ring.h"
#include "vesk/send.h"
#include "vesk/session.h"
#include "vesk/stop.h"
#include "vesk/whoami.h"
#include "wire/envelope.h"

namespace kelv {
namespace {

// What each subcommand's parse fills in; the command runs after the parse.
struct SendOptions {
  std::optional<std::string> sender;  // --from; absent means $VESK
  std::string target;
  std::optional<std::string> body;
  bool lines = false;  // --lines: the messages come from standard input, one per line
};

struct ListOptions {
  bool online_only = false;
  bool live_only = false;
  bool include_psyches = false;
};

struct StopOptions {
  std::optional<std::string> id;
  bool all = false;
};

struct DoctorOptions {
  bool fix = false;
};

// The options fill the command's request directly; only what must be
// resolved or converted first (the id, a time-out in seconds) stays apart.
struct ListenOptions {
  std::optional<std::string> id;  // absent means $VESK
  ListenRequest request;
};

struct RecvOptions {
  std::optional<std::string> id;       // absent means $VESK
  std::optional<std::string> timeout;  // SECONDS as given; checked by the parse
  bool follow = false;                 // keep taking messages until interrupted
  bool history = false;                // list the spool's messages, taken ones too
  RecvRequest request;
};

struct PruneOptions {
  std::optional<std::string> id;
  bool all = false;
  std::string taken_before;  // DURATION as given; checked by the parse
};

struct HelpOptions {
  std::optional<std::string> command;
  bool manual = false;  // the manual page in roff, for the build
};

struct CompletionOptions {
  std::string shell;
};

struct McpCommandOptions {
  std::optional<std::string> id;  // absent means $VESK
};

struct WhoamiOptions {
  std::optional<std::string> id;  // absent means $VESK
};

struct RingOptions {
  std::optional<std::string> sender;  // absent means $VESK
  std::string target;
  std::string body;
  std::optional<std::string> timeout;  // SECONDS as given; checked by the parse
};

// SECONDS: a decimal number, digits with an optional fraction ("30", "2.5",
// ".5"), rounded up to whole milliseconds; absent for anything else (a sign,
// an exponent, a word). Beyond about 31 years it saturates.
std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
  const auto point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto digits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if ((whole.empty() && fraction.empty()) || !digits(whole) || !digits(fraction)) {
    return std::nullopt;
  }
  constexpr std::int64_t kMaxSeconds = 1'000'000'000;
  std::int64_t seconds = 0;
  for (const char c : whole) seconds = std::min(seconds * 10 + (c - '0'), kMaxSeconds);
  std::int64_t ms = 0;
  for (std::size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  if (fraction.size() > 3 && fraction.find_first_not_of('0', 3) != std::string_view::npos) ++ms;
  return std::chrono::milliseconds(seconds * 1000 + ms);
}

const CLI::Validator kSeconds(
    [](std::string& text) {
      return parse_seconds(text) ? std::string()
                                 : "'" + text + "' is not a number of seconds (such as 30 or 2.5)";
    },
    "");

// DURATION: one or more whole numbers, each with its unit (s, m, h, d or
// w), such as "7d", "12h" or "1h30m"; absent for anything else. Beyond about
// 31 years it saturates.
std::optional<std::chrono::seconds> parse_duration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr std::int64_t kMaxSeconds = 1'000'000'000;
  std::int64_t total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t digits_start = i;
    std::int64_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      n = std::min(n * 10 + (text[i] - '0'), kMaxSeconds);
      ++i;
    }
    if (i == digits_start || i == text.size()) return std::nullopt;
    std::int64_t unit = 0;
    switch (text[i]) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      case 'w': unit = 7 * 86400; break;
      default: return std::nullopt;
    }
    ++i;
    total = std::min(total + n * unit, kMaxSeconds);
  }
  return std::chrono::seconds(total);
}

const CLI::Validator kDuration(
    [](std::string& text) {
      return parse_duration(text)
                 ? std::string()
                 : "'" + text + "' is not a duration (such as 30s, 15m, 12h, 7d or 1h30m)";
    },
    "");

// A count or size: decimal digits only (no sign, no space, no exponent), from
// `min` to `max`. `what` names the unit ("a number of bytes").
CLI::Validator whole_number(std::uint64_t min, std::uint64_t max, const std::string& what) {
  const std::string range = min == 1 && max == std::numeric_limits<std::uint64_t>::max()
                                ? "1 or more"
                                : "from " + std::to_string(min) + " to " + std::to_string(max);
  return CLI::Validator(
      [=](std::string& text) {
        std::uint64_t value = 0;
        const char* end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, value);
        const bool digits_only =
            !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        if (digits_only && error == std::errc() && stop == end && value >= min && value <= max) {
          return std::string();
        }
        return "'" + text + "' is not " + what + " (a whole number, " + range + ")";
      },
      "");
}

// How the command that runs speaks: for a person when standard output is a
// terminal (unless --json), else one line of JSON per outcome; errors as
// "vesk COMMAND: what happened" on standard error.
struct Printer {
  std::string command;  // empty before a command is known
  bool human = false;
  Style style;

  std::string lead() const { return command.empty() ? "vesk: " : "vesk " + command + ": "; }

  // The error on standard error; 1.
  int fail(std::string_view message) const {
    write_stderr(lead() + std::string(message) + "\n");
    return 1;
  }

  int fail(const Error& error) const { return fail(error.message); }

  // 0, or 1 after the error.
  int report(const Result<void>& result) const { return result ? 0 : fail(result.error()); }

  // The outcome as JSON, or as `human_form` makes it for a person; 0, or 1
  // when it could not be written.
  template <typename Outcome, typename Human>
  int print(const Outcome& outcome, const Human& human_form) const {
    if (human) return write_stdout(human_form(outcome)) ? 0 : 1;
    const auto json = to_json(outcome);
    if (!json) return fail(json.error());
    return write_stdout(json.value() + "\n") ? 0 : 1;
  }

  template <typename Outcome>
  int print(const Outcome& outcome) const {
    return print(outcome, [&](const Outcome& o) { return human_text(o, style); });
  }

  template <typename Outcome>
  int print(const Result<Outcome>& result) const {
    if (!result) return fail(result.error());
    return print(result.value());
  }

  template <typename Outcome, typename Human>
  int print(const Result<Outcome>& result, const Human& human_form) const {
    if (!result) return fail(result.error());
    return print(result.value(), human_form);
  }
};

// A body of "-" is read from standard input; false (after saying so) when
// that fails.
bool take_body(std::string& body, const Printer& out) {
  if (body != "-") return true;
  auto in = read_stdin();
  if (!in) {
    out.fail("cannot read the message from standard input");
    return false;
  }
  body = std::move(*in);
  return true;
}

// How many lines of input `send --lines` hands on at most at once; those
// that arrive while a batch is out wait for the next.
constexpr std::size_t kLinesPerBatch = 256;

// send --lines: the lines that arrived are sent together, each blank one
// skipped, and each message's outcome printed as soon as it is settled.
int run_send_lines(const SendOptions& options, const Printer& out) {
  const std::string sender = options.sender.value_or(session_sender());
  if (auto invalid = invalid_sender_id(sender)) return out.fail(*invalid);
  const Home home = Home::from_environment();
  StdinLines input;
  int status = 0;
  for (auto batch = input.take(kLinesPerBatch); !batch.empty();
       batch = input.take(kLinesPerBatch)) {
    std::vector<std::string_view> bodies;
    std::vector<std::uint64_t> numbers;
    for (const auto& line : batch) {
      if (trim_white_space(line.text).empty()) continue;
      bodies.push_back(line.text);
      numbers.push_back(line.number);
    }
    if (bodies.empty()) continue;
    // Each outcome is printed as soon as it and those before it are known,
    // so a sender killed mid-stream has printed every line that was settled.
    bool printed = true;
    auto outcomes = send_all_result(home, options.target, sender, bodies,
                                    [&](std::size_t i, const Result<SendOutcome>& outcome) {
                                      if (!outcome) status = 1;
                                      if (printed)
                                        printed = out.print(LineOutcome{numbers[i], outcome}) == 0;
                                    });
    if (!outcomes) return out.fail(outcomes.error());
    // A reader that has gone takes no more outcomes: nothing more is sent.
    if (!printed) return 1;
  }
  if (input.failed()) return out.fail("cannot read the messages from standard input");
  return status;
}

int run_send(SendOptions options, const Printer& out) {
  if (options.lines) return run_send_lines(options, out);
  if (!options.sender) options.sender = session_sender();
  std::string body = std::move(options.body).value_or("");
  if (!take_body(body, out)) return 1;
  return out.print(send_result(options.target, *options.sender, body));
}

int run_list(const ListOptions& options, const Printer& out) {
  const Home home = Home::from_environment();
  const ListOutcome listed =
      list_result(home, options.online_only, options.live_only, options.include_psyches);
  return out.print(listed, [&](const ListOutcome& o) {
    return human_text(o, perch_details(home, o), out.style);
  });
}

int run_stop(const StopOptions& options, const Printer& out) {
  return out.print(stop_result(options.id, options.all));
}

int run_doctor(const DoctorOptions& options, const Printer& out) {
  return out.print(doctor_result(options.fix));
}

// The announcement on standard output once the host is up, one line on
// standard error for each thing the host tells.
int run_listen(ListenOptions options, const std::string& id, const Printer& out) {
  options.request.id = id;
  const auto hosted = listen_perch(
      options.request,
      [&](const HostAnnouncement& up) {
        return out.print(up, [&](const HostAnnouncement& a) {
          return "listening for " + a.id + " on " + a.address + " (pid " + std::to_string(a.pid) +
                 "); Ctrl-C or 'vesk stop " + a.id + "' ends it\n";
        }) == 0;
      },
      [&](std::string_view line) { write_stderr(out.lead() + std::string(line) + "\n"); });
  return out.report(hosted);
}

// recv --follow: takes the messages as they come, printing each on a line of
// its own before it is taken, until interrupted or the perch goes.
int run_recv_follow(const std::string& id, const Printer& out) {
  RecvRequest request;
  request.wait = true;
  const auto print = [&](const RecvOutcome& outcome) {
    for (const auto& m : outcome.messages) {
      if (out.human) {
        if (!write_stdout(human_message(m, out.style))) return false;
        continue;
      }
      const auto json = to_json(m);
      if (!json || !write_stdout(json.value() + "\n")) return false;
    }
    return true;
  };
  for (;;) {
    if (auto taken = recv_messages(id, request, print); !taken) return out.fail(taken.error());
  }
}

int run_recv(const std::string& id, const RecvOptions& options, const Printer& out) {
  if (options.follow) return run_recv_follow(id, out);
  if (options.history) {
    const Home home = Home::from_environment();
    auto stored = message_history(home, id, options.request.max);
    if (!stored) return out.fail(stored.error());
    return out.print(HistoryOutcome{id, std::move(*stored)}, [&](const HistoryOutcome& o) {
      if (o.messages.empty()) return "no messages in the spool of " + o.id + "\n";
      const bool any_pending =
          std::any_of(o.messages.begin(), o.messages.end(), [](const auto& m) { return !m.taken; });
      std::string text;
      for (const auto& m : o.messages) {
        text += (any_pending ? (m.taken ? "  " : "* ") : "") + human_message(m.message, out.style);
      }
      return text + (any_pending ? "(* pending; the others were taken)\n" : "");
    });
  }
  RecvRequest request = options.request;
  if (options.timeout) request.timeout = parse_seconds(*options.timeout);
  return out.report(recv_messages(id, request, [&](const RecvOutcome& outcome) {
    return out.print(outcome, [&](const RecvOutcome& o) {
      return human_text(o, request.peek, out.style);
    }) == 0;
  }));
}

int run_whoami(const WhoamiOptions& options, const Printer& out) {
  return out.print(
      whoami_result(options.id ? std::optional<std::string_view>(*options.id) : std::nullopt));
}

int run_ring(RingOptions options, const Printer& out) {
  if (!take_body(options.body, out)) return 1;
  const auto timeout = options.timeout ? *parse_seconds(*options.timeout) : kRingTimeout;
  // A person on a terminal is told what the ring waits for, and how long.
  const auto waiting = [&] {
    if (!stderr_is_terminal()) return;
    write_stderr(out.lead() + "waiting up to " + seconds_text(timeout) + " s for " +
                 options.target + "'s reply (Ctrl-C stops waiting)\n");
  };
  // A reply is printed while it is still held, like recv's messages.
  const auto result = ring_result(
      options.target,
      options.sender ? std::optional<std::string_view>(*options.sender) : std::nullopt,
      options.body, timeout, [&](const RingOutcome& reply) { return out.print(reply) == 0; },
      waiting);
  if (result && result->status == RingStatus::sent_and_replied) return 0;
  return out.print(result);
}

// prune for a person: a line per perch.
std::string pruned_text(const PruneOutcome& o) {
  if (o.pruned.empty()) return o.failed.empty() ? "no perch to prune\n" : "";
  std::string text;
  for (const auto& spool : o.pruned) {
    text += spool.id + ": ";
    if (spool.deleted == 0) {
      text += "no message taken before then\n";
      continue;
    }
    text += "deleted " + std::to_string(spool.deleted) + " taken message" +
            (spool.deleted == 1 ? "" : "s");
    // SQLite gives back whole pages: a few small messages may free none.
    if (spool.freed_bytes > 0) {
      text += ", " + std::to_string((spool.freed_bytes + 1023) / 1024) + " KB given back";
    }
    text += "\n";
  }
  return text;
}

int run_prune(const PruneOptions& options, const Printer& out) {
  const auto result = prune_result(Home::from_environment(), options.id, options.all,
                                   *parse_duration(options.taken_before));
  int status = out.print(result, pruned_text);
  if (result) {
    for (const auto& failure : result->failed) status = out.fail(failure.id + ": " + failure.error);
  }
  return status;
}

// vesk mcp: the MCP server on standard input and output, beside a host of
// the session's perch, until the input closes or the host is stopped.
int run_mcp(const std::string& id, const Printer& out) {
  if (!is_valid_perch_id(id)) return out.fail(invalid_perch_id_message(id));
  McpServer server(
      McpOptions{id, Home::from_environment(), KELV_VERSION,
                 [](std::string_view line) { return write_stdout(std::string(line) + "\n"); }});
  const auto tell = [&](std::string_view line) {
    write_stderr(out.lead() + std::string(line) + "\n");
    server.log("warning", line);
  };
  // Stopped by a signal, poison or the removal of its perch, the host has
  // tidied up by the time it says so: the server ends with it.
  auto host = BackgroundHost::start(id, tell, [](HostStop) { std::_Exit(0); });
  if (!host) {
    // Another process hosts the perch, most likely: the tools work all the
    // same, reading the spool as any reader does.
    tell("not hosting " + id + ": " + host.error().message);
  }
  BoundedStdinLines input(kMcpMaxLine);
  while (auto line = input.next()) {
    if (line->too_long) {
      server.refuse_long_line();
    } else {
      server.handle_line(line->text);
    }
    if (!server.connected()) break;
  }
  // The client has gone. A read that waited ends within a second; an ask
  // that still waits for its ring is not waited for: once the host has
  // tidied up, the process ends under it (its reservation holds nothing
  // once its process is gone).
  if (!server.settle(std::chrono::seconds(2))) {
    if (host) host->reset();  // stops and tidies the host first
    std::fflush(stdout);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

int run_vesk(const std::vector<std::string>& args) {
  CLI::App app{"vesk: messages between agent sessions on this machine", "vesk"};
  app.allow_windows_style_options(false);  // "/abs" is an argument; subcommands inherit this
  app.set_version_flag("-V,--version", "vesk " KELV_VERSION);
  app.require_subcommand(1, 1);
  bool json = false;
  app.add_flag("--json", json, "Print JSON even on a terminal");
  std::vector<CommandDoc> commands;
  // Every command takes --json after its name as well.
  const auto add_command = [&](const std::string& name, const std::string& description) {
    auto* command = app.add_subcommand(name, description);
    command->add_flag("--json", json, "Print JSON even on a terminal (it is printed when piped)");
    return command;
  };

  SendOptions send_options;
  auto* send = add_command("send", "Deliver a message to a perch, or queue it");
  send->add_option("--from", send_options.sender, "Sender id (default: $VESK, else empty)")
      ->type_name("SENDER");
  send->add_option("TARGET", send_options.target, "Perch id of the recipient")->required();
  auto* body =
      send->add_option("BODY", send_options.body, "Message text; - reads it from standard input");
  send->add_flag("--lines", send_options.lines,
                 "Send each line of standard input as a message of its own (blank lines are "
                 "skipped), several at once, in order, printing a line for each with its "
                 "line number, until the input ends")
      ->excludes(body);
  send->footer(
      "A perch that is online gets the message at once (sent); else it waits in the perch's "
      "spool until read (queued). With --lines, a message that could be neither delivered nor "
      "stored prints {\"line\":N,\"error\":...} and makes the exit status 1; the others go on.");
  commands.push_back(
      {send,
       "[--from SENDER] TARGET (BODY | --lines)",
       {{"vesk send bob 'the build is green'", "Send bob a message"},
        {"git log -1 --format=%s | vesk send bob -", "Send standard input"},
        {"tail -f build.log | vesk send bob --lines", "Send each line as its own message"}}});

  RecvOptions recv_options;
  auto* recv = add_command("recv", "Take a perch's pending messages, oldest first");
  recv->add_option("ID", recv_options.id, "Perch id (default: $VESK)");
  auto* wait = recv->add_flag("--wait", recv_options.request.wait,
                              "With nothing pending, wait for a message");
  auto* timeout = recv->add_option("--timeout", recv_options.timeout,
                                   "Wait at most SECONDS (a decimal number; implies --wait), then "
                                   "print an empty list")
                      ->type_name("SECONDS")
                      ->check(kSeconds);
  auto* max =
      recv->add_option("--max", recv_options.request.max,
                       "Take (or list) at most N messages; the rest stay")
          ->type_name("N")
          ->check(whole_number(1, std::numeric_limits<std::size_t>::max(), "a number of messages"));
  auto* peek =
      recv->add_flag("--peek", recv_options.request.peek, "Show the messages without taking them");
  auto* follow = recv->add_flag("--follow,-f", recv_options.follow,
                                "Keep taking messages as they come, each on a line of its own, "
                                "until interrupted");
  recv->add_flag("--history", recv_options.history,
                 "List the spool's messages, the taken ones too (newest last), taking nothing; "
                 "with --max, the last N")
      ->excludes(wait)
      ->excludes(timeout)
      ->excludes(peek)
      ->excludes(follow);
  follow->excludes(timeout)->excludes(peek)->excludes(max);
  commands.push_back({recv,
                      "[ID] [--wait] [--timeout SECONDS] [--max N] [--peek] | [ID] --follow | "
                      "[ID] --history [--max N]",
                      {{"vesk recv bob", "Take bob's pending messages"},
                       {"vesk recv bob --wait --timeout 60", "Wait up to a minute for one"},
                       {"vesk recv bob --follow", "Print messages as they come, until Ctrl-C"},
                       {"vesk recv bob --history --max 10", "Show the last ten, taken or not"}}});

  RingOptions ring_options;
  auto* ring = add_command("ring", "Send a message and wait for the target's reply");
  ring->add_option("--from", ring_options.sender,
                   "Sender id, whose spool receives the reply (default: $VESK)")
      ->type_name("SENDER");
  ring->add_option("TARGET", ring_options.target, "Perch id of the recipient")->required();
  ring->add_option("BODY", ring_options.body, "Message text; - reads it from standard input")
      ->required();
  ring->add_option("--timeout", ring_options.timeout,
                   "Wait at most SECONDS for the reply (a decimal number; default 30)")
      ->type_name("SECONDS")
      ->check(kSeconds);
  ring->footer(
      "The reply is the next message the target sends to the sender's perch; other readers of "
      "that perch leave it for the ring while it waits. No reply in time: exit status 1.");
  commands.push_back({ring,
                      "[--from SENDER] TARGET BODY [--timeout SECONDS]",
                      {{"vesk ring --from alice bob 'ready to merge?'",
                        "Ask bob and wait for the answer in alice's spool"},
                       {"vesk ring bob 'still there?' --timeout 5", "Wait at most 5 s"}}});

  ListenOptions listen_options;
  auto* listen = add_command(
      "listen",
      "Host a perch: take messages sent to it on a loopback port and store them in its spool");
  listen->add_option("ID", listen_options.id, "Perch id to host (default: $VESK)");
  listen
      ->add_option("--address", listen_options.request.address,
                   "Numeric loopback address and port to listen on; port 0 picks a free one")
      ->type_name("ADDR")
      ->capture_default_str();
  listen
      ->add_option("--max-bytes", listen_options.request.max_bytes,
                   "Refuse a frame whose envelope is longer than BYTES as soon as its length "
                   "arrives (default 16777216, 16 MiB)")
      ->type_name("BYTES")
      ->check(whole_number(1, std::numeric_limits<std::uint32_t>::max(), "a number of bytes"));
  listen->footer(
      "Once up, says so (piped, or with --json: {\"id\":ID,\"address\":ADDRESS,\"pid\":PID}) "
      "and stores every message sent to the perch in its spool, until SIGTERM, SIGINT or SIGHUP "
      "(the last two unless "
      "ignored at its start; Ctrl-C, Ctrl-Break or closing the console on Windows), a poison file "
      "in the perch directory, or the removal of the perch directory. Then it finishes the "
      "messages in flight (at most 2 s), removes its registry row and ready marker, keeps "
      "info.json and the spool, and exits 0. One host per perch: a second one exits 1. Only "
      "connections from processes of the same user are read; others are reset, with one line on "
      "standard error. A connection that sends nothing for 30 s is dropped; at most 256 MiB of "
      "frames in flight are held, and new connections wait while the host holds as many as its "
      "descriptors allow.");
  commands.push_back({listen,
                      "[ID] [--address ADDR] [--max-bytes BYTES]",
                      {{"vesk listen bob", "Host bob's perch until Ctrl-C or 'vesk stop bob'"},
                       {"vesk listen bob &", "The same, in the background of a shell"}}});

  ListOptions list_options;
  auto* list = add_command("list", "Show the online and offline perches");
  list->add_flag("--online-only", list_options.online_only, "Leave out offline perches");
  list->add_flag("--live-only", list_options.live_only, "Only perches in the live state");
  list->add_flag("--include-psyches", list_options.include_psyches, "Also show psyche perches");
  commands.push_back({list,
                      "[--online-only] [--live-only] [--include-psyches]",
                      {{"vesk list", "Every perch, online ones first"},
                       {"vesk list --online-only --json", "The online ones, as JSON"}}});

  WhoamiOptions whoami_options;
  auto* whoami =
      add_command("whoami", "Show this session's perch id and whether the perch is live");
  whoami->add_option("--id", whoami_options.id, "Perch id (default: $VESK)")->type_name("ID");
  commands.push_back({whoami,
                      "[--id ID]",
                      {{"vesk whoami", "Who this session is ($VESK)"},
                       {"vesk whoami --id bob", "Whether bob's perch is live"}}});

  StopOptions stop_options;
  auto* stop = add_command("stop", "End one perch's session, or all of them");
  stop->add_option("ID", stop_options.id, "Perch id to stop");
  stop->add_flag("--all", stop_options.all, "Stop every perch");
  stop->footer(
      "Stops the perch's host and tidies the perch; its spool is kept. A process that started "
      "after the perch's record was written is never terminated.");
  commands.push_back(
      {stop,
       "(ID | --all)",
       {{"vesk stop bob", "Stop bob's host"}, {"vesk stop --all", "Stop every perch"}}});

  PruneOptions prune_options;
  auto* prune = add_command("prune", "Delete messages taken long enough ago, and free their space");
  prune->add_option("ID", prune_options.id, "Perch id whose spool to prune");
  prune->add_flag("--all", prune_options.all, "Prune every perch's spool");
  prune
      ->add_option("--taken-before", prune_options.taken_before,
                   "Delete the messages taken more than DURATION ago (such as 30s, 15m, 12h, 7d "
                   "or 1h30m; 0s: every taken message)")
      ->type_name("DURATION")
      ->check(kDuration)
      ->required();
  prune->footer("Pending messages are never deleted.");
  commands.push_back(
      {prune,
       "(ID | --all) --taken-before DURATION",
       {{"vesk prune bob --taken-before 7d", "Forget what bob read over a week ago"},
        {"vesk prune --all --taken-before 0s", "Every taken message, every perch"}}});

  DoctorOptions doctor_options;
  auto* doctor = add_command("doctor", "Diagnose the home, the environment and the stores");
  doctor->add_flag("--fix", doctor_options.fix,
                   "Remove stale markers, dead pid files and dead registry rows");
  doctor->footer(
      "Some checks look at what the agent host around vesk sets up (its directories, its session "
      "variables); on a machine without it they do not pass, and vesk works all the same.");
  commands.push_back(
      {doctor,
       "[--fix]",
       {{"vesk doctor", "Check the home"}, {"vesk doctor --fix", "Check and tidy"}}});

  McpCommandOptions mcp_options;
  auto* mcp = add_command(
      "mcp", "Serve the Model Context Protocol on standard input and output, hosting the perch");
  mcp->add_option("--id", mcp_options.id, "The session's perch id (default: $VESK)")
      ->type_name("ID");
  mcp->footer(
      "For an agent host's MCP configuration: it starts 'vesk mcp' with VESK set (or --id) and "
      "talks JSON-RPC, a message per line. While it runs the perch is hosted, as by 'vesk "
      "listen' (if another process hosts it already, the server says so and reads the spool "
      "all the same). Tools: whoami, list_perches, send_message, read_messages, ask; resource: "
      "vesk://ID/inbox, with notifications to subscribers. Ends, exit status 0, when its input "
      "closes or the host is stopped.");
  commands.push_back({mcp,
                      "[--id ID]",
                      {{"vesk mcp --id bob", "Serve bob's session (an agent host starts this)"}}});

  HelpOptions help_options;
  auto* help = add_command("help", "Show the help of vesk or of one command");
  help->add_option("COMMAND", help_options.command, "The command");
  help->add_flag("--man", help_options.manual, "The manual page, in roff")->group("");
  commands.push_back({help, "[COMMAND]", {{"vesk help recv", "recv's options and examples"}}});

  CompletionOptions completion_options;
  auto* completion = add_command("completion", "Print the shell completion script");
  completion->add_option("SHELL", completion_options.shell, "The shell: bash, zsh or fish")
      ->required()
      ->check(CLI::IsMember({"bash", "zsh", "fish"}));
  commands.push_back(
      {completion,
       "(bash | zsh | fish)",
       {{"vesk completion bash > ~/.local/share/bash-completion/completions/vesk",
         "Complete vesk in every bash to come"},
        {"source <(vesk completion bash)", "Only in this one"},
        {"vesk completion fish > ~/.config/fish/completions/vesk.fish", "For fish"}}});

  // Set after the commands, which would take it as their own.
  app.footer(
      "A session hosts its perch with 'vesk listen ID'; others send to it, and it reads what "
      "came with 'vesk recv'. The home is $KELV_HOME, else the platform's default; $VESK is "
      "this session's perch id. On a terminal the output is for a person; piped, or with --json, "
      "every command prints JSON. Run 'vesk help COMMAND' for a command's options and examples.");
  for (auto& command : commands) {
    std::string footer = command.app->get_footer();
    const std::string examples = examples_text(command);
    if (!footer.empty() && !examples.empty()) footer += "\n\n";
    command.app->footer(footer + examples);
  }

  // The help of vesk itself (App::help would give the chosen command's).
  const auto top_help = [&] {
    return app.get_formatter()->make_help(&app, "vesk", CLI::AppFormatMode::Normal);
  };
  Printer out;
  const auto find_command = [&](std::string_view name) -> const CommandDoc* {
    for (const auto& command : commands) {
      if (command.app->get_name() == name) return &command;
    }
    return nullptr;
  };
  std::vector<std::string> command_names;
  for (const auto& command : commands) command_names.push_back(command.app->get_name());

  // A usage error: what was wrong, the usage of that command only (or the
  // list of commands), and where to read more.
  const auto usage_error = [&](const CommandDoc* command, const std::string& message) {
    std::string text =
        (command ? "vesk " + command->app->get_name() + ": " : "vesk: ") + message + "\n";
    if (command) {
      text +=
          usage_line(*command) + "Run 'vesk " + command->app->get_name() + " --help' for more.\n";
    } else {
      text += "usage: vesk COMMAND [ARGS]   (commands:";
      for (const auto& name : command_names) text += " " + name;
      text += ")\nRun 'vesk help' for more.\n";
    }
    write_stderr(text);
    return 2;
  };
  const auto unknown_command = [&](const std::string& word) {
    std::string message = "unknown command '" + word + "'";
    if (const auto near = nearest(word, command_names))
      message += " (did you mean '" + *near + "'?)";
    return usage_error(nullptr, message);
  };
  // CLI11 would take an unknown word for a stray positional; name it instead.
  if (!args.empty() && !args[0].empty() && args[0][0] != '-' && !find_command(args[0])) {
    return unknown_command(args[0]);
  }

  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    const auto parsed = app.get_subcommands();
    write_stdout(parsed.empty() ? top_help() : parsed.back()->help("vesk"));
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    write_stdout(app.help("", CLI::AppFormatMode::All));
    return 0;
  } catch (const CLI::CallForVersion&) {
    write_stdout(std::string("vesk " KELV_VERSION) + "\n");
    return 0;
  } catch (const CLI::ParseError& e) {
    const auto parsed = app.get_subcommands();
    const CommandDoc* command = parsed.empty() ? nullptr : find_command(parsed.back()->get_name());
    std::string message = e.what();
    // An unknown option, or a word too many: name it, and the option meant.
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
      const auto extras = app.remaining(true);
      if (!extras.empty()) {
        const std::string& word = extras.front();
        if (!word.empty() && word[0] == '-') {
          message = "unknown option '" + word + "'";
          const auto name = word.substr(0, word.find('='));
          if (const auto near =
                  nearest(name, command ? long_options(*command->app) : long_options(app))) {
            message += " (did you mean '" + *near + "'?)";
          }
        } else {
          message = "unexpected argument '" + word + "'";
        }
      }
    }
    return usage_error(command, message);
  }

  const auto parsed = app.get_subcommands();
  out.command = parsed.front()->get_name();
  out.human = !json && stdout_is_terminal();
  out.style.color = out.human && prepare_terminal_output();
  const CommandDoc* command = find_command(out.command);

  try {
    if (*send) {
      if (!send_options.body && !send_options.lines) {
        return usage_error(command, "BODY or --lines is required");
      }
      return run_send(std::move(send_options), out);
    }
    if (*list) return run_list(list_options, out);
    if (*stop) return run_stop(stop_options, out);
    if (*doctor) return run_doctor(doctor_options, out);
    if (*recv) {
      // No id at all is a usage error; an invalid one is the operation's.
      if (!recv_options.id) recv_options.id = session_perch_id();
      if (!recv_options.id) return usage_error(command, "no perch id (pass ID or set VESK)");
      return run_recv(*recv_options.id, recv_options, out);
    }
    if (*whoami) return run_whoami(whoami_options, out);
    if (*ring) return run_ring(std::move(ring_options), out);
    if (*listen) {
      // No id at all is a usage error; an invalid one is the operation's.
      if (!listen_options.id) listen_options.id = session_perch_id();
      if (!listen_options.id) return usage_error(command, "no perch id (pass ID or set VESK)");
      return run_listen(listen_options, *listen_options.id, out);
    }
    if (*mcp) {
      // No id at all is a usage error; an invalid one is the operation's.
      if (!mcp_options.id) mcp_options.id = session_perch_id();
      if (!mcp_options.id) return usage_error(command, "no perch id (pass --id ID or set VESK)");
      return run_mcp(*mcp_options.id, out);
    }
    if (*prune) {
      if (prune_options.id.has_value() == prune_options.all) {
        return usage_error(command, "give a perch ID or --all");
      }
      return run_prune(prune_options, out);
    }
    if (*help) {
      if (help_options.manual) {
        return write_stdout(manual_page(app, commands, KELV_VERSION)) ? 0 : 1;
      }
      if (!help_options.command) return write_stdout(top_help()) ? 0 : 1;
      const CommandDoc* asked = find_command(*help_options.command);
      if (!asked) return unknown_command(*help_options.command);
      return write_stdout(asked->app->help("vesk")) ? 0 : 1;
    }
    if (*completion) {
      return write_stdout(*completion_script(completion_options.shell, commands)) ? 0 : 1;
    }
    return 2;  // require_subcommand(1, 1) makes this unreachable
  } catch (const FatalError& e) {
    // The home cannot be created, or the clock is before the epoch. The
    // error names the home, so that the person knows where to look.
    std::string message = e.what();
    try {
      const std::string root = utf8_from_path(Home::from_environment().root());
      if (message.find(root) == std::string::npos) message += " (the home is " + root + ")";
    } catch (const FatalError&) {
      // No home can be named: the error says why.
    }
    return out.fail(message);
  }
}

}  // namespace kelv
