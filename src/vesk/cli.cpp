#include "vesk/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "common/env.h"
#include "common/result.h"
#include "vesk/console.h"
#include "vesk/doctor.h"
#include "vesk/list.h"
#include "vesk/send.h"
#include "vesk/stop.h"

namespace kelv {
namespace {

// What each subcommand's parse fills in; the command runs after the parse.
struct SendOptions {
  std::optional<std::string> sender;  // --from; absent means $VESK
  std::string target;
  std::string body;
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

// The sender when --from is not given: $VESK when set (even empty).
std::string default_sender() {
  auto vesk = env_utf8("VESK");
  if (vesk && vesk->has_value()) return **vesk;
  return {};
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

template <typename Outcome>
int print_result(const Result<Outcome>& result) {
  if (!result) {
    write_stderr(result.error().message + "\n");
    return 1;
  }
  return print_outcome(result.value());
}

int run_send(SendOptions options) {
  if (!options.sender) options.sender = default_sender();
  if (options.body == "-") {
    auto in = read_stdin();
    if (!in) {
      write_stderr("vesk: cannot read the message from standard input\n");
      return 1;
    }
    options.body = std::move(*in);
  }
  return print_result(send_result(options.target, *options.sender, options.body));
}

int run_list(const ListOptions& options) {
  return print_outcome(
      list_result(options.online_only, options.live_only, options.include_psyches));
}

int run_stop(const StopOptions& options) {
  return print_result(stop_result(options.id, options.all));
}

int run_doctor(const DoctorOptions& options) { return print_outcome(doctor_result(options.fix)); }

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
  send->add_option("BODY", send_options.body, "Message text; - reads it from standard input")
      ->required();
  commands.push_back({send, "[--from SENDER] TARGET BODY"});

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
    if (*send) return run_send(std::move(send_options));
    if (*list) return run_list(list_options);
    if (*stop) return run_stop(stop_options);
    if (*doctor) return run_doctor(doctor_options);
    return 2;  // require_subcommand(1, 1) makes this unreachable
  } catch (const FatalError& e) {
    // The home cannot be created, or the clock is before the epoch.
    write_stderr("vesk: " + std::string(e.what()) + "\n");
    return 1;
  }
}

}  // namespace kelv
