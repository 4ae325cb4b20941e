#include "vesk/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "platform/text.h"
#include "store/home.h"
#include "vesk/console.h"
#include "vesk/doctor.h"
#include "vesk/list.h"
#include "vesk/listen.h"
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
  RecvRequest request;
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

// Prints an outcome's JSON and a line feed.
template <typename Outcome>
int print_outcome(const Outcome& outcome) {
  const auto json = to_json(outcome);
  if (!json) {
    write_stderr("vesk: " + json.error().message + "\n");
    return 1;
  }
  return write_stdout(json.value() + "\n") ? 0 : 1;
}

// 0, or 1 after the error on standard error.
int report(const Result<void>& result) {
  if (result) return 0;
  write_stderr(result.error().message + "\n");
  return 1;
}

template <typename Outcome>
int print_result(const Result<Outcome>& result) {
  if (!result) return report(result.error());
  return print_outcome(result.value());
}

// A body of "-" is read from standard input; false (after saying so) when
// that fails.
bool take_body(std::string& body) {
  if (body != "-") return true;
  auto in = read_stdin();
  if (!in) {
    write_stderr("vesk: cannot read the message from standard input\n");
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
int run_send_lines(const SendOptions& options) {
  const std::string sender = options.sender.value_or(session_sender());
  if (auto invalid = invalid_sender_id(sender)) return report(Error{std::move(*invalid)});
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
    auto outcomes =
        send_all_result(home, options.target, sender, bodies,
                        [&](std::size_t i, const Result<SendOutcome>& outcome) {
                          if (!outcome) status = 1;
                          if (printed) {
                            printed = print_outcome(LineOutcome{numbers[i], outcome}) == 0;
                          }
                        });
    if (!outcomes) return report(outcomes.error());
    // A reader that has gone takes no more outcomes: nothing more is sent.
    if (!printed) return 1;
  }
  if (input.failed()) {
    write_stderr("vesk: cannot read the messages from standard input\n");
    return 1;
  }
  return status;
}

int run_send(SendOptions options) {
  if (options.lines) return run_send_lines(options);
  if (!options.sender) options.sender = session_sender();
  std::string body = std::move(options.body).value_or("");
  if (!take_body(body)) return 1;
  return print_result(send_result(options.target, *options.sender, body));
}

int run_list(const ListOptions& options) {
  return print_outcome(
      list_result(options.online_only, options.live_only, options.include_psyches));
}

int run_stop(const StopOptions& options) {
  return print_result(stop_result(options.id, options.all));
}

int run_doctor(const DoctorOptions& options) { return print_outcome(doctor_result(options.fix)); }

// The announcement on standard output once the host is up, one line on
// standard error for each thing the host tells.
int run_listen(ListenOptions options, const std::string& id) {
  options.request.id = id;
  const auto hosted = listen_perch(
      options.request, [](const std::string& line) { return write_stdout(line + "\n"); },
      [](std::string_view line) { write_stderr("vesk: " + std::string(line) + "\n"); });
  return report(hosted);
}

int run_recv(const std::string& id, const RecvOptions& options) {
  RecvRequest request = options.request;
  if (options.timeout) request.timeout = parse_seconds(*options.timeout);
  return report(recv_messages(
      id, request, [](const RecvOutcome& outcome) { return print_outcome(outcome) == 0; }));
}

int run_whoami(const WhoamiOptions& options) {
  return print_result(
      whoami_result(options.id ? std::optional<std::string_view>(*options.id) : std::nullopt));
}

int run_ring(RingOptions options) {
  if (!take_body(options.body)) return 1;
  const auto timeout = options.timeout ? *parse_seconds(*options.timeout) : kRingTimeout;
  // A reply is printed while it is still held, like recv's messages.
  const auto result = ring_result(
      options.target,
      options.sender ? std::optional<std::string_view>(*options.sender) : std::nullopt,
      options.body, timeout, [](const RingOutcome& reply) { return print_outcome(reply) == 0; });
  if (result && result->status == RingStatus::sent_and_replied) return 0;
  return print_result(result);
}

// A subcommand and the synopsis its line of the usage text shows.
struct Command {
  CLI::App* app;
  std::string synopsis;
};

}  // namespace

int run_vesk(const std::vector<std::string>& args) {
  CLI::App app{"vesk: messages between agent sessions on this machine", "vesk"};
  app.allow_windows_style_options(false);  // "/abs" is an argument; subcommands inherit this
  app.set_version_flag("--version", "vesk " KELV_VERSION);
  app.require_subcommand(1, 1);
  app.footer(
      "The home is $KELV_HOME, else the platform's default. Every command prints one line "
      "of JSON.");
  std::vector<Command> commands;

  SendOptions send_options;
  auto* send = app.add_subcommand("send", "Deliver a message to a perch, or queue it");
  send->add_option("--from", send_options.sender, "Sender id (default: $VESK, else empty)");
  send->add_option("TARGET", send_options.target, "Perch id of the recipient")->required();
  auto* body =
      send->add_option("BODY", send_options.body, "Message text; - reads it from standard input");
  send->add_flag("--lines", send_options.lines,
                 "Send each line of standard input as a message of its own (blank lines are "
                 "skipped), several at once, in order, printing a line of JSON for each with its "
                 "line number, until the input ends")
      ->excludes(body);
  send->footer(
      "With --lines, a message that could be neither delivered nor stored prints "
      "{\"line\":N,\"error\":...} and makes the exit status 1; the others go on.");
  commands.push_back({send, "[--from SENDER] TARGET (BODY | --lines)"});

  ListOptions list_options;
  auto* list = app.add_subcommand("list", "Show the online and offline perches");
  list->add_flag("--online-only", list_options.online_only, "Leave out offline perches");
  list->add_flag("--live-only", list_options.live_only, "Only perches in the live state");
  list->add_flag("--include-psyches", list_options.include_psyches, "Also show psyche perches");
  commands.push_back({list, "[--online-only] [--live-only] [--include-psyches]"});

  StopOptions stop_options;
  auto* stop = app.add_subcommand("stop", "End one perch's session, or all of them");
  stop->add_option("ID", stop_options.id, "Perch id to stop");
  stop->add_flag("--all", stop_options.all, "Stop every perch");
  commands.push_back({stop, "[ID] [--all]"});

  DoctorOptions doctor_options;
  auto* doctor = app.add_subcommand("doctor", "Diagnose the home, the environment and the stores");
  doctor->add_flag("--fix", doctor_options.fix,
                   "Remove stale markers, dead pid files and dead registry rows");
  commands.push_back({doctor, "[--fix]"});

  RecvOptions recv_options;
  auto* recv = app.add_subcommand("recv", "Take a perch's pending messages, oldest first");
  recv->add_option("ID", recv_options.id, "Perch id (default: $VESK)");
  recv->add_flag("--wait", recv_options.request.wait, "With nothing pending, wait for a message");
  recv->add_option("--timeout", recv_options.timeout,
                   "Wait at most SECONDS (a decimal number; implies --wait), then print an "
                   "empty list")
      ->type_name("SECONDS")
      ->check(kSeconds);
  recv->add_option("--max", recv_options.request.max, "Take at most N messages; the rest stay")
      ->type_name("N")
      ->check(whole_number(1, std::numeric_limits<std::size_t>::max(), "a number of messages"));
  recv->add_flag("--peek", recv_options.request.peek, "Show the messages without taking them");
  commands.push_back({recv, "[ID] [--wait] [--timeout SECONDS] [--max N] [--peek]"});

  WhoamiOptions whoami_options;
  auto* whoami =
      app.add_subcommand("whoami", "Show this session's perch id and whether the perch is live");
  whoami->add_option("--id", whoami_options.id, "Perch id (default: $VESK)")->type_name("ID");
  commands.push_back({whoami, "[--id ID]"});

  RingOptions ring_options;
  auto* ring = app.add_subcommand("ring", "Send a message and wait for the target's reply");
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
  commands.push_back({ring, "[--from SENDER] TARGET BODY [--timeout SECONDS]"});

  ListenOptions listen_options;
  auto* listen = app.add_subcommand(
      "listen",
      "Host a perch: take messages sent to it on a loopback port and store them in its spool");
  listen->add_option("ID", listen_options.id, "Perch id to host (default: $VESK)");
  listen
      ->add_option("--address", listen_options.request.address,
                   "Numeric loopback address and port to listen on; port 0 picks a free one")
      ->capture_default_str();
  listen
      ->add_option("--max-bytes", listen_options.request.max_bytes,
                   "Refuse a frame whose envelope is longer than BYTES as soon as its length "
                   "arrives (default 16777216, 16 MiB)")
      ->type_name("BYTES")
      ->check(whole_number(1, std::numeric_limits<std::uint32_t>::max(), "a number of bytes"));
  listen->footer(
      "Once up, prints {\"id\":ID,\"address\":ADDRESS,\"pid\":PID} and stores every message "
      "sent to the perch in its spool, until SIGTERM, SIGINT or SIGHUP (the last two unless "
      "ignored at its start; Ctrl-C, Ctrl-Break or closing the console on Windows), a poison file "
      "in the perch directory, or the removal of the perch directory. Then it finishes the "
      "messages in flight (at most 2 s), removes its registry row and ready marker, keeps "
      "info.json and the spool, and exits 0. One host per perch: a second one exits 1. Only "
      "connections from processes of the same user are read; others are reset, with one line on "
      "standard error. A connection that sends nothing for 30 s is dropped; at most 256 MiB of "
      "frames in flight are held, and new connections wait while the host holds as many as its "
      "descriptors allow.");
  commands.push_back({listen, "[ID] [--address ADDR] [--max-bytes BYTES]"});

  const auto usage_error = [&](const std::string& message) {
    std::string text = "vesk: " + message + "\n";
    const char* lead = "usage: ";
    for (const auto& command : commands) {
      text += lead + std::string("vesk ") + command.app->get_name() + " " + command.synopsis + "\n";
      lead = "       ";
    }
    text += std::string(lead) + "vesk --help | --version | COMMAND --help\n";
    write_stderr(text + "Run 'vesk --help' for more.\n");
    return 2;
  };
  // CLI11 would take an unknown word for a stray positional; name it instead.
  const auto is_command = [&](const std::string& name) {
    const auto& subcommands = app.get_subcommands({});
    return std::any_of(subcommands.begin(), subcommands.end(),
                       [&](const CLI::App* c) { return c->get_name() == name; });
  };
  if (!args.empty() && !args[0].empty() && args[0][0] != '-' && !is_command(args[0])) {
    return usage_error("unknown command '" + args[0] + "'");
  }

  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    write_stdout(app.help());
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    write_stdout(app.help("", CLI::AppFormatMode::All));
    return 0;
  } catch (const CLI::CallForVersion&) {
    write_stdout(std::string("vesk " KELV_VERSION) + "\n");
    return 0;
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }

  try {
    if (*send) {
      if (!send_options.body && !send_options.lines)
        return usage_error("send: BODY or --lines is required");
      return run_send(std::move(send_options));
    }
    if (*list) return run_list(list_options);
    if (*stop) return run_stop(stop_options);
    if (*doctor) return run_doctor(doctor_options);
    if (*recv) {
      // No id at all is a usage error; an invalid one is the operation's.
      if (!recv_options.id) recv_options.id = session_perch_id();
      if (!recv_options.id) return usage_error("recv: no perch id (pass ID or set VESK)");
      return run_recv(*recv_options.id, recv_options);
    }
    if (*whoami) return run_whoami(whoami_options);
    if (*ring) return run_ring(std::move(ring_options));
    if (*listen) {
      // No id at all is a usage error; an invalid one is the operation's.
      if (!listen_options.id) listen_options.id = session_perch_id();
      if (!listen_options.id) return usage_error("listen: no perch id (pass ID or set VESK)");
      return run_listen(listen_options, *listen_options.id);
    }
    return 2;  // require_subcommand(1, 1) makes this unreachable
  } catch (const FatalError& e) {
    // The home cannot be created, or the clock is before the epoch.
    write_stderr("vesk: " + std::string(e.what()) + "\n");
    return 1;
  }
}

}  // namespace kelv
