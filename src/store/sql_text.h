// Statement text assembled at compile time from named parts, so that a rule
// shared by several statements (which rows are pending, say) is written once
// and every statement that applies it still is one constant. Header-only: the
// benchmark floors use it without linking the library.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelv {

// A NUL-terminated piece of statement text that can be a template argument.
template <std::size_t N>
struct SqlText {
  char chars[N] = {};  // the text and its terminating NUL

  constexpr SqlText() = default;
  constexpr SqlText(const char (&text)[N]) {  // NOLINT: implicit from a literal by design
    for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
  }

  constexpr const char* c_str() const { return chars; }
  constexpr std::string_view view() const { return {chars, N - 1}; }
  constexpr operator std::string_view() const { return view(); }  // NOLINT: implicit by design
};

namespace detail {
template <SqlText... Parts>
constexpr auto join_sql() {
  SqlText<(sizeof(Parts.chars) + ...) - sizeof...(Parts) + 1> joined;
  std::size_t at = 0;
  const auto append = [&](std::string_view part) {
    for (const char c : part) joined.chars[at++] = c;
  };
  (append(Parts.view()), ...);
  return joined;
}
}  // namespace detail

// The parts one after the other, as one constant.
template <SqlText... Parts>
inline constexpr auto kJoinedSql = detail::join_sql<Parts...>();

}  // namespace kelv
