// Result<T>: a value or an Error, shaped like std::expected so it can be
// swapped for it later. FatalError: the conditions that end an operation
// without a result (the home cannot be created, the clock is before the epoch).
#pragma once

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kelv {

// The kinds of failure a caller must tell apart; every other failure is
// ErrorCode::none, told by its message alone.
enum class ErrorCode {
  none,
  busy,  // a lock that another connection or process holds: worth trying again
};

struct Error {
  std::string message;
  ErrorCode code = ErrorCode::none;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  bool has_value() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  const Error& error() const& { return error_; }

 private:
  Error error_;
  bool ok_ = true;
};

// Whether the result is an error of that code.
template <typename T>
bool failed_with(const Result<T>& result, ErrorCode code) {
  return !result && result.error().code == code;
}

// Raised for the fatal conditions; the library never catches it. what() is
// the fixed reason, ": ", and the underlying error.
class FatalError : public std::runtime_error {
 public:
  FatalError(const std::string& reason, const std::string& cause)
      : std::runtime_error(reason + ": " + cause) {}
};

}  // namespace kelv
