#include "vesk/console.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/env.h"

namespace kelv {
namespace {

bool write_all(std::FILE* stream, std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size()) {
    return false;
  }
  return std::fflush(stream) == 0;
}

}  // namespace

bool write_stdout(std::string_view text) { return write_all(stdout, text); }
bool write_stderr(std::string_view text) { return write_all(stderr, text); }

namespace {

// A variable that is set and neither empty nor (where `zero_is_off`) "0".
bool env_on(const char* name, bool zero_is_off) {
  const auto value = env_utf8(name);
  if (!value || !value->has_value()) return false;
  return !(*value)->empty() && !(zero_is_off && **value == "0");
}

}  // namespace

bool stdout_is_terminal() { return env_on("VESK_FORCE_TTY", true) || stdout_is_console(); }
bool stderr_is_terminal() { return env_on("VESK_FORCE_TTY", true) || stderr_is_console(); }

bool prepare_terminal_output() {
  const auto term = env_utf8("TERM");
  const bool dumb = term && term->has_value() && **term == "dumb";
  const bool color = !env_on("NO_COLOR", false) && !dumb;
  return prepare_console_output(color) && color;
}

std::optional<std::string> read_stdin() {
  std::string data;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) data.append(buf, n);
  if (std::ferror(stdin)) return std::nullopt;
  return data;
}

std::optional<BoundedStdinLines::Line> BoundedStdinLines::next() {
  Line line;
  bool any = false;
  for (;;) {
    const int c = std::getc(stdin);
    if (c == EOF) {
      if (!any) return std::nullopt;
      return line;
    }
    any = true;
    if (c == '\n') {
      if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
      return line;
    }
    if (line.too_long) continue;
    if (line.text.size() == max_) {
      line.too_long = true;
      line.text = std::string();  // gives the memory back
      continue;
    }
    line.text.push_back(static_cast<char>(c));
  }
}

// How many lines the reader keeps ahead of whoever takes them; past it, it
// reads no more until some are taken, so an input faster than the sending
// is not held in memory whole.
constexpr std::size_t kLinesAhead = 1024;

struct StdinLines::State {
  std::mutex mutex;
  std::condition_variable arrived;
  std::condition_variable room;  // lines were taken
  std::deque<Line> lines;
  bool ended = false;
  bool failed = false;
};

StdinLines::StdinLines() : state_(std::make_shared<State>()) {
  std::thread([state = state_] {
    std::uint64_t number = 0;
    std::string text;
    bool more = true;
    while (more) {
      // One character at a time: the call returns as soon as the line feed
      // is in, where a block read would wait for its whole block.
      const int c = std::getc(stdin);
      if (c != EOF && c != '\n') {
        text.push_back(static_cast<char>(c));
        continue;
      }
      more = c != EOF;
      const bool line = more || !text.empty();
      std::unique_lock lock(state->mutex);
      state->room.wait(lock, [&] { return state->lines.size() < kLinesAhead; });
      if (line) state->lines.push_back(Line{++number, std::exchange(text, {})});
      if (!more) {
        state->ended = true;
        state->failed = std::ferror(stdin) != 0;
      }
      state->arrived.notify_one();
    }
  }).detach();  // blocked in a read, it must not hold up the program's end
}

StdinLines::~StdinLines() = default;

std::vector<StdinLines::Line> StdinLines::take(std::size_t max) {
  std::unique_lock lock(state_->mutex);
  state_->arrived.wait(lock, [&] { return !state_->lines.empty() || state_->ended; });
  const auto count = static_cast<std::ptrdiff_t>(std::min(max, state_->lines.size()));
  std::vector<Line> taken(std::make_move_iterator(state_->lines.begin()),
                          std::make_move_iterator(state_->lines.begin() + count));
  state_->lines.erase(state_->lines.begin(), state_->lines.begin() + count);
  state_->room.notify_one();
  return taken;
}

bool StdinLines::failed() const {
  const std::lock_guard lock(state_->mutex);
  return state_->failed;
}

}  // namespace kelv
