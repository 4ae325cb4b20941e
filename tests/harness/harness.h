// A small check harness: a static, name-ordered table of checks, run on
// parallel threads by default, each failure caught on its own thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

enum class CheckKind { unit, integration };

struct CheckDescriptor {
  std::string_view name;
  std::string_view source_file;
  std::uint32_t start_line;
  std::uint32_t start_column;
  std::uint32_t end_line;
  std::uint32_t end_column;
  bool ignored;
  std::string_view ignore_message;
  bool should_fail;
  CheckKind kind;
  void (*function)();
};

// Thrown by the assertion helpers; any exception fails a check.
class CheckFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& message);

template <typename A, typename B>
[[noreturn]] void fail_equal(const char* left_expr, const char* right_expr, const A& left,
                             const B& right) {
  std::ostringstream out;
  out << "assertion `left == right` failed: " << left_expr << " == " << right_expr
      << "\n  left: " << left << "\n right: " << right;
  fail(out.str());
}

// Runs the selected checks of table (which must be sorted by name) as the
// command line says, writing the report to out and harness errors to err.
// Returns the process exit status: 0 all passed, 1 a check failed, 2 usage.
int run(std::span<const CheckDescriptor> table, const std::vector<std::string>& args,
        std::ostream& out, std::ostream& err);

// run() with the process's own command line and standard streams.
int run_main(std::span<const CheckDescriptor> table, int argc, char** argv);

}  // namespace harness

// Fails the running check unless cond holds, naming the condition.
#define CHECK_TRUE(cond) \
  ((cond) ? static_cast<void>(0) : ::harness::fail("assertion failed: " #cond))

// Fails the running check unless a == b, showing both values.
#define CHECK_EQ(a, b)                                                \
  do {                                                                \
    const auto& check_eq_left_ = (a);                                 \
    const auto& check_eq_right_ = (b);                                \
    if (!(check_eq_left_ == check_eq_right_))                         \
      ::harness::fail_equal(#a, #b, check_eq_left_, check_eq_right_); \
  } while (false)

// Declares a check body and records the line of its definition.
#define DEFINE_CHECK(name)                               \
  void name();                                           \
  inline constexpr std::uint32_t name##_line = __LINE__; \
  void name()

// One table entry for a check defined with DEFINE_CHECK.
#define CHECK_ENTRY(name, file)                                                                    \
  ::harness::CheckDescriptor {                                                                     \
#name, file, name##_line, 4, name##_line, static_cast < std::uint32_t>(4 + sizeof(#name) - 1), \
        false, "", false, ::harness::CheckKind::integration, &name                                 \
  }
