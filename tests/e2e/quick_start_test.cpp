// The README's quick start, run as written: its terminals' commands in the
// order the README gives them, on a fresh home, each line of output compared
// with the README's by its shape (digits stand for any digits: times, ports,
// process ids). So the README cannot drift from the program.
//
// How the README is read: in the "## Quick start" section, each ```console
// block belongs to the terminal that the paragraph before it names
// ("Terminal 1", "Terminal 2"; "Either terminal" is the first). "$ " starts
// a command; the lines after it are its output. "export VESK=ID" sets the
// terminal's session; "CMD &" runs in the background; a command that is
// still running when its block ends (recv --follow, a ring) goes on, and a
// later block of its terminal that starts with output continues it; "^C"
// interrupts it once what it printed has been taken. Lines that start with "vesk COMMAND: " are
// standard error.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/env.h"
#include "support/child_process.h"
#include "support/host_process.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/sqlite_files.h"
#include "support/temp_home.h"

namespace kelv::testing {
namespace {
namespace fs = std::filesystem;

struct Block {
  int terminal;  // 1 or 2
  std::vector<std::string> lines;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The console blocks of the quick start, each with its terminal.
std::vector<Block> quick_start_blocks(const std::string& readme) {
  std::vector<Block> blocks;
  bool in_section = false;
  bool in_block = false;
  int terminal = 1;
  for (const auto& line : lines_of(readme)) {
    if (line.rfind("## ", 0) == 0) {
      in_section = line == "## Quick start";
      continue;
    }
    if (!in_section) continue;
    if (in_block) {
      if (line == "```") {
        in_block = false;
      } else {
        blocks.back().lines.push_back(line);
      }
    } else if (line == "```console") {
      in_block = true;
      blocks.push_back(Block{terminal, {}});
    } else if (line.find("Terminal 2") != std::string::npos) {
      terminal = 2;
    } else if (line.find("Terminal 1") != std::string::npos ||
               line.find("Either terminal") != std::string::npos) {
      terminal = 1;
    }
  }
  return blocks;
}

// Shell words, as far as the quick start needs: blanks apart, '...' quoted.
std::vector<std::string> words_of(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool any = false;
  for (const char c : command) {
    if (c == '\'') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

// A line of the README as a pattern: digits stand for any digits.
std::regex shape_of(const std::string& line) {
  std::string pattern;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c >= '0' && c <= '9') {
      while (i + 1 < line.size() && line[i + 1] >= '0' && line[i + 1] <= '9') ++i;
      pattern += "[0-9]+";
    } else if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
      pattern += '\\';
      pattern += c;
    } else {
      pattern += c;
    }
  }
  return std::regex(pattern);
}

// A command that runs, with the lines of its two streams matched so far.
struct Running {
  std::string command;
  std::optional<ChildProcess> child;
  fs::path out;
  fs::path err;
  std::size_t out_seen = 0;
  std::size_t err_seen = 0;

  // The lines of one stream, without the notice of a host that cannot
  // tell who connects (under Wine), which no person on Windows sees.
  std::vector<std::string> stream(const fs::path& file) const {
    auto lines = lines_of(read_text(file).value_or(""));
    std::erase_if(lines, [](const std::string& l) { return l.rfind(kOwnerCheckNotice, 0) == 0; });
    return lines;
  }

  // Waits for the next line of the stream the README line belongs to, and
  // compares their shapes.
  void expect(const std::string& line) {
    const bool to_err = std::regex_search(line, std::regex("^vesk [a-z]+: "));
    const fs::path& file = to_err ? err : out;
    std::size_t& seen = to_err ? err_seen : out_seen;
    // Only whole lines count: the text up to its last line feed.
    const bool arrived = eventually(
        [&] {
          const std::string text = read_text(file).value_or("");
          const std::string whole = text.substr(0, text.rfind('\n') + 1);
          auto lines = lines_of(whole);
          std::erase_if(lines,
                        [](const std::string& l) { return l.rfind(kOwnerCheckNotice, 0) == 0; });
          return lines.size() > seen;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(arrived) << command << ": no line \"" << line << "\" came; it wrote:\n"
                         << read_text(out).value_or("") << read_text(err).value_or("");
    const auto lines = stream(file);
    EXPECT_TRUE(std::regex_match(lines[seen], shape_of(line)))
        << command << ": the README shows \"" << line << "\", vesk wrote \"" << lines[seen] << "\"";
    ++seen;
  }

  // Once it has ended: nothing more than the README shows.
  void expect_no_more() const {
    EXPECT_EQ(stream(out).size(), out_seen) << command << " wrote more:\n"
                                            << read_text(out).value_or("");
    EXPECT_EQ(stream(err).size(), err_seen) << command << " wrote more:\n"
                                            << read_text(err).value_or("");
  }
};

class QuickStart : public ::testing::Test {
 protected:
  TempHome home{TempHome::Env::kelv_home};
  ScopedEnv person{"VESK_FORCE_TTY", std::string("1")};
  ScopedEnv plain{"NO_COLOR", std::string("1")};
  ScopedEnv no_session{"VESK", std::nullopt};
};

TEST_F(QuickStart, RunsAsTheReadmeShows) {
  const auto readme = read_text(KELV_README);
  ASSERT_TRUE(readme.has_value()) << KELV_README;
  const auto blocks = quick_start_blocks(*readme);
  ASSERT_GE(blocks.size(), 4u) << "no quick start in " << KELV_README;

  std::map<int, std::string> session;                  // each terminal's $VESK
  std::map<int, std::unique_ptr<Running>> foreground;  // what runs in each terminal
  std::vector<std::unique_ptr<Running>> background;    // the "&" jobs
  int started = 0;
  const auto ended = [](Running& run) {
    EXPECT_EQ(run.child->wait().exit_code, 0) << run.command;
    run.expect_no_more();
  };

  for (const Block& block : blocks) {
    const int t = block.terminal;
    Running* current = foreground[t].get();  // output lines go to it
    for (const std::string& line : block.lines) {
      SCOPED_TRACE("terminal " + std::to_string(t) + ": " + line);
      if (line == "^C") {
        ASSERT_NE(foreground[t], nullptr) << "nothing to interrupt";
        // A person's Ctrl-C comes long after a message was printed, by when
        // it has been taken; a test's comes at once, so it waits for that.
        const fs::path spool = home.perch(session[t]) / "spool.db";
        EXPECT_TRUE(eventually(
            [&] {
              return query_int(spool, "SELECT COUNT(*) FROM messages WHERE delivered = 0") == 0;
            },
            std::chrono::seconds(60)))
            << "what " << session[t] << " printed was never taken";
        foreground[t]->child->kill();
        foreground[t]->expect_no_more();
        foreground[t].reset();
        current = nullptr;
        continue;
      }
      if (line.rfind("$ ", 0) != 0) {
        ASSERT_NE(current, nullptr) << "output with no command";
        current->expect(line);
        if (::testing::Test::HasFatalFailure()) return;
        continue;
      }
      // A new command: the one before it in this terminal has finished (a
      // shell waits for it), unless it was sent to the background.
      if (foreground[t]) {
        ended(*foreground[t]);
        foreground[t].reset();
      }
      const std::string command = line.substr(2);
      if (command.rfind("export VESK=", 0) == 0) {
        session[t] = command.substr(std::string("export VESK=").size());
        current = nullptr;
        continue;
      }
      auto words = words_of(command);
      const bool in_background = !words.empty() && words.back() == "&";
      if (in_background) words.pop_back();
      ASSERT_FALSE(words.empty());
      ASSERT_EQ(words.front(), "vesk") << "only vesk runs here";
      words.erase(words.begin());
      if (session.count(t) != 0) {
        set_env("VESK", session[t]);
      } else {
        unset_env("VESK");
      }
      ++started;
      auto run = std::make_unique<Running>();
      run->command = command;
      run->out = home.root() / ("cmd" + std::to_string(started) + ".out");
      run->err = home.root() / ("cmd" + std::to_string(started) + ".err");
      auto child = ChildProcess::start(vesk_program(), words, {run->out, run->err});
      ASSERT_TRUE(child.has_value()) << command;
      run->child.emplace(std::move(child).value());
      current = run.get();
      if (in_background) {
        background.push_back(std::move(run));
      } else {
        foreground[t] = std::move(run);
      }
    }
  }
  // What still runs in a terminal at the end finishes by itself (a ring
  // that got its reply); the hosts end with the README's last stop.
  for (auto& [t, run] : foreground) {
    if (run) ended(*run);
  }
  for (auto& run : background) ended(*run);
}

}  // namespace
}  // namespace kelv::testing
