// EXPECT_OK / ASSERT_OK: a Result holds a value, or the test fails with the
// error's own message.
#pragma once

#include <gtest/gtest.h>

namespace kelv::testing {

template <typename R>
::testing::AssertionResult result_is_ok(const char* expression, const R& result) {
  if (result.has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expression << " failed: " << result.error().message;
}

// The error's message, or "" when the result holds a value.
template <typename R>
std::string error_text(const R& result) {
  return result.has_value() ? std::string() : result.error().message;
}

}  // namespace kelv::testing

#define EXPECT_OK(result) EXPECT_PRED_FORMAT1(::kelv::testing::result_is_ok, result)
#define ASSERT_OK(result) ASSERT_PRED_FORMAT1(::kelv::testing::result_is_ok, result)
