/*
 * Picks checks from a table by command-line filters, runs them on a pool of threads and reports
 * the results. run() parses the arguments first, so a bad option ends the run with status 2 before
 * a check starts. The workers share one atomic index into the chosen checks and store each outcome
 * under its own index, so the failure report keeps table order however the checks finish. Progress
 * lines are written under a mutex; the summary waits until the threads are joined.
 */
#include "harness/harness.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

namespace harness {
namespace {

constexpr std::string_view kUsage =
    "usage: PROGRAM [OPTIONS] [FILTER...]\n"
    "\n"
    "Runs the checks whose names contain any FILTER (all when none is given).\n"
    "\n"
    "options:\n"
    "  --exact               a FILTER must equal the check's name\n"
    "  --skip PATTERN        skip checks whose names contain PATTERN (repeatable)\n"
    "  --list                print the selected checks and run nothing\n"
    "  --test-threads N      run N checks at once (default: hardware threads)\n"
    "  -q, --quiet           print only failures and the summary\n"
    "  -h, --help            print this text\n";

struct Options {
  std::vector<std::string> filters;
  std::vector<std::string> skips;
  bool exact = false;
  bool list = false;
  bool quiet = false;
  bool help = false;
  // 0 means the option was not given; run() then asks the hardware.
  unsigned threads = 0;
};

struct Outcome {
  bool passed = false;
  std::string message;
};

// The whole text must be a number: "4x", "-1", an overflowing value and "0" all give nullopt, the
// last because 0 already stands for "not given" in Options.
std::optional<unsigned> parse_threads(std::string_view text) {
  unsigned value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

// Parses the command line; an error text on failure.
std::optional<std::string> parse(const std::vector<std::string>& args, Options& opt) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Accepts "--skip=io" and "--skip io"; the second form advances i, so the loop does not take
    // "io" for a filter as well. Here nullopt means success.
    auto take_value = [&](std::string_view flag, std::string& value) -> std::optional<std::string> {
      if (a.size() > flag.size() && a.compare(0, flag.size(), flag) == 0 && a[flag.size()] == '=') {
        value = a.substr(flag.size() + 1);
        return std::nullopt;
      }
      if (i + 1 >= args.size()) return "option '" + std::string(flag) + "' requires a value";
      value = args[++i];
      return std::nullopt;
    };
    // Matches the bare flag or the flag followed by '=', so "--skipped" is still an unrecognized
    // option.
    auto is_flag = [&](std::string_view flag) {
      return a == flag || (a.size() > flag.size() && a.compare(0, flag.size(), flag) == 0 &&
                           a[flag.size()] == '=');
    };
    if (a == "--exact") {
      opt.exact = true;
    } else if (a == "--list") {
      opt.list = true;
    } else if (a == "-q" || a == "--quiet") {
      opt.quiet = true;
    } else if (a == "-h" || a == "--help") {
      opt.help = true;
    } else if (is_flag("--skip")) {
      std::string value;
      if (auto e = take_value("--skip", value)) return e;
      opt.skips.push_back(value);
    } else if (is_flag("--test-threads")) {
      std::string value;
      if (auto e = take_value("--test-threads", value)) return e;
      const auto n = parse_threads(value);
      if (!n)
        return "invalid value '" + value + "' for '--test-threads': expected a positive number";
      opt.threads = *n;
    } else if (a == "--") {
      // Everything after "--" is a filter, even words that begin with '-'.
      opt.filters.insert(opt.filters.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                         args.end());
      break;
    } else if (!a.empty() && a[0] == '-') {
      return "unrecognized option '" + a + "'";
    } else {
      opt.filters.push_back(a);
    }
  }
  return std::nullopt;
}

// A skip pattern beats a filter and matches by substring even under --exact. An empty pattern is
// found in every name, so "--skip=" leaves nothing selected.
bool selected(const CheckDescriptor& d, const Options& opt) {
  for (const auto& s : opt.skips) {
    if (d.name.find(s) != std::string_view::npos) return false;
  }
  if (opt.filters.empty()) return true;
  return std::any_of(opt.filters.begin(), opt.filters.end(), [&](const std::string& f) {
    return opt.exact ? d.name == f : d.name.find(f) != std::string_view::npos;
  });
}

// Nothing may escape from here: an exception leaving a worker's thread function would terminate
// the whole process.
Outcome run_one(const CheckDescriptor& d) {
  try {
    d.function();
    return {true, {}};
  } catch (const std::exception& e) {
    return {false, e.what()};
  } catch (...) {
    return {false, "check aborted with an exception that is not a std::exception"};
  }
}

}  // namespace

// The throw unwinds to run_one, so call this on the check's own thread; uncaught on a thread the
// check started, it ends the process.
void fail(const std::string& message) { throw CheckFailure(message); }

int run(std::span<const CheckDescriptor> table, const std::vector<std::string>& args,
        std::ostream& out, std::ostream& err) {
  Options opt;
  if (auto e = parse(args, opt)) {
    err << "error: " << *e << "\n\n" << kUsage;
    return 2;
  }
  if (opt.help) {
    out << kUsage;
    return 0;
  }

  std::vector<const CheckDescriptor*> chosen;
  for (const auto& d : table) {
    if (selected(d, opt)) chosen.push_back(&d);
  }
  // Counts checks left out by the filters too: 3 matches in a table of 10 report 7 skipped.
  const std::size_t skipped = table.size() - chosen.size();

  if (opt.list) {
    for (const auto* d : chosen) out << d->name << ": check\n";
    return 0;
  }

  out << "running " << chosen.size() << (chosen.size() == 1 ? " check\n" : " checks\n");
  out.flush();

  const auto start = std::chrono::steady_clock::now();
  // Sized before the threads start, so workers write to separate elements without a lock and the
  // vector never reallocates under them.
  std::vector<Outcome> outcomes(chosen.size());
  std::mutex out_mutex;
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= chosen.size()) return;
      outcomes[i] = run_one(*chosen[i]);
      if (!opt.quiet || !outcomes[i].passed) {
        std::lock_guard lock(out_mutex);
        out << "check " << chosen[i]->name << " ... " << (outcomes[i].passed ? "ok" : "FAILED")
            << "\n";
        out.flush();
      }
    }
  };

  unsigned threads =
      opt.threads != 0 ? opt.threads : std::max(1u, std::thread::hardware_concurrency());
  // 8 threads for 3 checks become 3. With nothing chosen, one worker starts and returns at once.
  threads = static_cast<unsigned>(
      std::min<std::size_t>(threads, std::max<std::size_t>(chosen.size(), 1)));
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  // After the joins every outcome is complete and can be read without the lock.
  for (auto& t : pool) t.join();

  std::size_t passed = 0;
  for (const auto& o : outcomes) passed += o.passed ? 1 : 0;
  const std::size_t failed = chosen.size() - passed;

  if (failed != 0) {
    out << "\nfailures:\n";
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      if (outcomes[i].passed) continue;
      out << "\n---- " << chosen[i]->name << " ----\n" << outcomes[i].message << "\n";
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  out << "\nfinished in " << std::fixed << std::setprecision(2) << elapsed.count() << "s\n";
  out << "result: " << passed << " passed, " << failed << " failed";
  if (skipped != 0) out << ", " << skipped << " skipped";
  out << "\n";
  out.flush();
  // An empty selection has no failures, so it also returns 0.
  return failed == 0 ? 0 : 1;
}

int run_main(std::span<const CheckDescriptor> table, int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return run(table, args, std::cout, std::cerr);
}

}  // namespace harness
