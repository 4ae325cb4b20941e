#include "vesk/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <exception>
#include <functional>
#include <optional>

#include "common/env.h"
#include "common/result.h"
#include "vesk/console.h"
#include "vesk/doctor.h"
#include "vesk/list.h"
#include "vesk/send.h"
#include "vesk/stop.h"

namespace kelv {
namespace {

constexpr std::string_view kUsage =
    "usage: vesk send [--from SENDER] TARGET BODY\n"
    "       vesk list [--online-only] [--live-only] [--include-psyches]\n"
    "       vesk stop [ID] [--all]\n"
    "       vesk doctor [--fix]\n"
    "       vesk --help | --version | COMMAND --help\n";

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

}  // namespace

int run_vesk(const std::vector<std::string>& args) {
  CLI::App app{"vesk: messages between agent sessions on this machine", "vesk"};
  app.allow_windows_style_options(false);  // "/abs" is an argument; subcommands inherit this
  app.set_version_flag("--version", "vesk " KELV_VERSION);
  app.require_subcommand(1, 1);
  app.footer(
      "The home is $KELV_HOME, else the platform's default. Every command prints one line "
      "of JSON.");

  std::function<int()> command;

  auto* send = app.add_subcommand("send", "Deliver a message to a perch, or queue it");
  std::string sender, target, body;
  auto* from_option = send->add_option("--from", sender, "Sender id (default: $VESK, else empty)");
  send->add_option("TARGET", target, "Perch id of the recipient")->required();
  send->add_option("BODY", body, "Message text; - reads it from standard input")->required();
  send->callback([&] {
    command = [&]() -> int {
      if (from_option->count() == 0) sender = default_sender();
      if (body == "-") {
        auto in = read_stdin();
        if (!in) {
          write_stderr("vesk: cannot read the message from standard input\n");
          return 1;
        }
        body = std::move(*in);
      }
      return print_result(send_result(target, sender, body));
    };
  });

  auto* list = app.add_subcommand("list", "Show the online and offline perches");
  bool online_only = false, live_only = false, include_psyches = false;
  list->add_flag("--online-only", online_only, "Leave out offline perches");
  list->add_flag("--live-only", live_only, "Only perches in the live state");
  list->add_flag("--include-psyches", include_psyches, "Also show psyche perches");
  list->callback([&] {
    command = [&] { return print_outcome(list_result(online_only, live_only, include_psyches)); };
  });

  auto* stop = app.add_subcommand("stop", "End one perch's session, or all of them");
  std::string id;
  bool all = false;
  auto* id_option = stop->add_option("ID", id, "Perch id to stop");
  stop->add_flag("--all", all, "Stop every perch");
  stop->callback([&] {
    command = [&] {
      std::optional<std::string> chosen;
      if (id_option->count() != 0) chosen = id;
      return print_result(stop_result(chosen, all));
    };
  });

  auto* doctor = app.add_subcommand("doctor", "Diagnose the home, the environment and the stores");
  bool fix = false;
  doctor->add_flag("--fix", fix, "Remove stale markers, dead pid files and dead registry rows");
  doctor->callback([&] { command = [&] { return print_outcome(doctor_result(fix)); }; });

  const auto usage_error = [](const std::string& message) {
    write_stderr("vesk: " + message + "\n" + std::string(kUsage) + "Run 'vesk --help' for more.\n");
    return 2;
  };
  const auto is_command = [&](const std::string& name) {
    const auto& commands = app.get_subcommands({});
    return std::any_of(commands.begin(), commands.end(),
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
    return command ? command() : 2;
  } catch (const std::exception& e) {
    // Fatal conditions (the home cannot be created, the clock) end here.
    write_stderr("vesk: " + std::string(e.what()) + "\n");
    return 1;
  }
}

}  // namespace kelv
