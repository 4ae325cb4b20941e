// What the command line says about itself beyond one command's --help: the
// usage lines, the examples, the shell completions and the manual page. All
// of it is generated from the parser's own commands and options, so none of
// it is written twice.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelv {

struct CommandDoc {
  CLI::App* app;
  std::string synopsis;  // what follows "vesk NAME" on its usage line
  // Each example: a command line, and what it does.
  std::vector<std::pair<std::string, std::string>> examples;
  bool hidden = false;  // left out of the usage text and the manual
};

// "usage: vesk NAME SYNOPSIS".
std::string usage_line(const CommandDoc& command);

// The "Examples:" section at the end of a command's --help.
std::string examples_text(const CommandDoc& command);

// The candidate nearest to `word` by edit distance, when it is near enough to
// be what was meant (a typo, not another word).
std::optional<std::string> nearest(std::string_view word,
                                   const std::vector<std::string>& candidates);

// Every long option of a command ("--max", ...), --help included.
std::vector<std::string> long_options(const CLI::App& command);

// The completion script for "bash", "zsh" or "fish"; absent for another.
std::optional<std::string> completion_script(std::string_view shell,
                                             const std::vector<CommandDoc>& commands);

// The manual page, vesk(1), in roff.
std::string manual_page(const CLI::App& app, const std::vector<CommandDoc>& commands,
                        std::string_view version);

}  // namespace kelv
