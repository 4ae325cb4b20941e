#include "store/perch_record.h"

#include <array>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/text.h"
#include "store/home.h"

namespace kelv {
namespace {

// The record is parsed by hand rather than through a JSON library: the
// acceptance rules are stricter than a general parser's defaults (no
// byte-order mark, duplicate fields rejected, integers told apart from
// fractions), while values of unknown keys must be skipped whatever they
// hold, even numbers far outside the range of a double. The parser looks at
// every byte a bounded number of times and never recurses on the input's
// nesting, so any text, however deep or long, costs linear time and constant
// stack.

constexpr std::array<std::string_view, 7> kStateWords = {"listener", "capsule", "live",   "psyche",
                                                         "spine",    "touch",   "working"};

// Field indices in declared order; the array form of a record lists the
// values in this order.
enum Field : std::size_t {
  kVeskId,
  kStarted,
  kMode,
  kPid,
  kSessionId,
  kState,
  kParentPid,
  kParentId,
  kAgentId,
  kCwd,
  kProjectHistory,
  kFieldCount
};

constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "vesk_id",    "started",   "mode",     "pid", "session_id",     "state",
    "parent_pid", "parent_id", "agent_id", "cwd", "project_history"};

// Fields that a record must have; the others have a default.
constexpr std::size_t kRequiredFields = kState + 1;
// The array form may leave out its last element (project_history) only.
constexpr std::size_t kMinArrayLength = kFieldCount - 1;

// Bytes that end a run of plain string content.
constexpr std::array<bool, 256> kEndsPlainRun = [] {
  std::array<bool, 256> ends{};
  for (std::size_t c = 0; c < 0x20; ++c) ends[c] = true;
  ends['"'] = true;
  ends['\\'] = true;
  return ends;
}();

constexpr std::string_view kPidMismatch =
    "data did not match any variant of untagged enum PidValue";

// How far a string's \u escapes are held to Unicode. The fields this system
// reads become UTF-8 text, which has no form for a lone surrogate: in them
// one makes the record invalid, since replacing it would change the value
// that was written. Keys and values that are skipped are held only to the
// JSON grammar, which allows every \u escape; an encoder that cuts a string
// inside a surrogate pair writes a lone one, and an unknown key must not cost
// the record.
enum class Escapes { unicode, any };

struct Number {
  bool negative = false;
  bool integer = true;     // no fraction and no exponent
  bool too_large = false;  // above 4294967295
  std::uint32_t value = 0;
};

class RecordParser {
 public:
  explicit RecordParser(std::string_view text) : text_(text) {}

  Result<InfoJson> parse() {
    if (text_.starts_with("\xEF\xBB\xBF")) return Error{"byte-order mark before the record"};
    // Once the whole text is known to be UTF-8, string contents can be copied
    // byte for byte.
    if (!is_valid_utf8(text_)) return Error{"record is not valid UTF-8"};
    skip_whitespace();
    if (at_end()) return Error{"EOF while parsing a value"};
    bool ok = false;
    if (peek() == '{') {
      ok = parse_object_form();
    } else if (peek() == '[') {
      ok = parse_array_form();
    } else {
      ok = fail("invalid type: expected struct InfoJson");
    }
    if (!ok) return Error{std::move(error_)};
    skip_whitespace();
    if (!at_end()) return Error{at("trailing characters")};
    return std::move(record_);
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  std::string at(std::string_view what) const {
    return std::string(what) + " at offset " + std::to_string(pos_);
  }

  bool fail(std::string_view what) {
    error_ = at(what);
    return false;
  }

  // What follows an element of a list (close ']') or object (close '}'):
  // a comma and a further element, or the end of the list, each taken; or
  // an error.
  enum class Next { element, closed, failed };
  Next after_element(char close) {
    const bool object = close == '}';
    skip_whitespace();
    if (at_end()) {
      fail(object ? "EOF while parsing an object" : "EOF while parsing a list");
      return Next::failed;
    }
    const char c = peek();
    if (c == ',' || c == close) {
      ++pos_;
      return c == ',' ? Next::element : Next::closed;
    }
    fail(object ? "expected `,` or `}`" : "expected `,` or `]`");
    return Next::failed;
  }

  // JSON whitespace only: a form feed, a vertical tab or a byte-order mark
  // is not. The scanning loops here and in parse_string walk a local
  // pointer: stepping pos_ itself makes the compiler store it on every byte.
  void skip_whitespace() {
    const char* p = text_.data() + pos_;
    const char* const end = text_.data() + text_.size();
    while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    pos_ = static_cast<std::size_t>(p - text_.data());
  }

  // The end of the run of bytes from pos_ on that a string holds as they
  // are: up to a quote, a backslash, a control character or the end.
  std::size_t plain_run_end() const {
    const char* p = text_.data() + pos_;
    const char* const end = text_.data() + text_.size();
    while (p != end && !kEndsPlainRun[static_cast<unsigned char>(*p)]) ++p;
    return static_cast<std::size_t>(p - text_.data());
  }

  bool consume(char c) {
    skip_whitespace();
    if (at_end() || peek() != c) return fail(std::string("expected `") + c + "`");
    ++pos_;
    return true;
  }

  // Skips whitespace and reports whether the next byte is c, without
  // consuming it.
  bool next_is(char c) {
    skip_whitespace();
    return !at_end() && peek() == c;
  }

  bool parse_object_form() {
    ++pos_;  // {
    std::array<bool, kFieldCount> seen{};
    if (next_is('}')) {
      ++pos_;
    } else {
      std::string key;
      for (;;) {
        if (!next_is('"')) return fail("expected a key");
        // A key holding a lone surrogate (read as U+FFFD) names no field.
        if (!parse_string(&key, Escapes::any)) return false;
        if (!consume(':')) return false;
        const std::size_t field = field_index(key);
        if (field == kFieldCount) {
          if (!skip_value()) return false;
        } else {
          if (seen[field]) {
            error_ = "duplicate field `" + key + "`";
            return false;
          }
          seen[field] = true;
          if (!parse_field(field)) return false;
        }
        const Next next = after_element('}');
        if (next == Next::failed) return false;
        if (next == Next::closed) break;
      }
    }
    for (std::size_t field = 0; field < kRequiredFields; ++field) {
      if (!seen[field]) {
        error_ = "missing field `" + std::string(kFieldNames[field]) + "`";
        return false;
      }
    }
    return true;
  }

  bool parse_array_form() {
    ++pos_;  // [
    std::size_t count = 0;
    if (next_is(']')) {
      ++pos_;
    } else {
      for (;;) {
        if (count == kFieldCount) return fail("invalid length: more than 11 elements");
        if (!parse_field(count)) return false;
        ++count;
        const Next next = after_element(']');
        if (next == Next::failed) return false;
        if (next == Next::closed) break;
      }
    }
    if (count < kMinArrayLength) {
      error_ = "invalid length " + std::to_string(count) + ", expected 10 or 11 elements";
      return false;
    }
    return true;
  }

  static std::size_t field_index(std::string_view key) {
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (kFieldNames[i] == key) return i;
    }
    return kFieldCount;
  }

  bool parse_field(std::size_t field) {
    skip_whitespace();
    if (at_end()) return fail("EOF while parsing a value");
    switch (field) {
      case kVeskId: return parse_text(record_.vesk_id);
      case kStarted: return parse_text(record_.started);
      case kMode: return parse_text(record_.mode);
      case kPid: return parse_pid();
      case kSessionId: return parse_text(record_.session_id);
      case kState: return parse_state();
      case kParentPid: return parse_parent_pid();
      case kParentId: return parse_optional_text(record_.parent_id);
      case kAgentId: return parse_optional_text(record_.agent_id);
      case kCwd: return parse_optional_text(record_.cwd);
      case kProjectHistory: return parse_text_list(record_.project_history);
      default: return fail("no such field");
    }
  }

  bool parse_text(std::string& out) {
    if (peek() != '"') return fail("invalid type: expected a string");
    out.clear();
    return parse_string(&out);
  }

  bool parse_optional_text(std::optional<std::string>& out) {
    if (peek() == 'n') {
      out.reset();
      return parse_literal("null");
    }
    std::string text;
    if (!parse_text(text)) return false;
    out = std::move(text);
    return true;
  }

  bool parse_text_list(std::vector<std::string>& out) {
    if (peek() != '[') return fail("invalid type: expected a list of strings");
    ++pos_;
    out.clear();
    if (next_is(']')) {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_whitespace();
      if (at_end()) return fail("EOF while parsing a list");
      std::string item;
      if (!parse_text(item)) return false;
      out.push_back(std::move(item));
      const Next next = after_element(']');
      if (next != Next::element) return next == Next::closed;
    }
  }

  static bool is_u32(const Number& n) { return n.integer && !n.negative && !n.too_large; }

  // A number when the value is a plain unsigned 32-bit integer, text when it
  // is a string; nothing else.
  bool parse_pid() {
    const char c = peek();
    if (c == '"') {
      std::string text;
      if (!parse_string(&text)) return false;
      record_.pid.value = std::move(text);
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      Number n;
      if (!parse_number(n)) return false;
      if (is_u32(n)) {
        record_.pid.value = n.value;
        return true;
      }
    }
    error_ = std::string(kPidMismatch);
    return false;
  }

  bool parse_parent_pid() {
    const char c = peek();
    if (c == 'n') {
      record_.parent_pid.reset();
      return parse_literal("null");
    }
    if (c != '-' && (c < '0' || c > '9')) return fail("invalid type: expected u32");
    Number n;
    if (!parse_number(n)) return false;
    if (!is_u32(n)) return fail("invalid value: expected u32");
    record_.parent_pid = n.value;
    return true;
  }

  // The lower-case word, or an object whose only key is the word and whose
  // value is null.
  bool parse_state() {
    std::string word;
    if (peek() == '"') {
      if (!parse_string(&word)) return false;
      return set_state(word);
    }
    if (peek() != '{') return fail("invalid type: expected enum PerchState");
    ++pos_;
    if (!next_is('"')) return fail("expected the state as the only key");
    if (!parse_string(&word)) return false;
    if (!set_state(word)) return false;
    if (!consume(':')) return false;
    skip_whitespace();
    if (at_end() || peek() != 'n') return fail("invalid type: expected unit variant");
    if (!parse_literal("null")) return false;
    return consume('}');
  }

  bool set_state(std::string_view word) {
    for (std::size_t i = 0; i < kStateWords.size(); ++i) {
      if (kStateWords[i] == word) {
        record_.state = static_cast<PerchState>(i);
        return true;
      }
    }
    return fail("unknown variant of PerchState");
  }

  bool parse_literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return fail("expected a value");
    pos_ += word.size();
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Standard JSON number syntax; the value is kept only while it fits 32 bits.
  bool parse_number(Number& n) {
    n = Number{};
    if (peek() == '-') {
      n.negative = true;
      ++pos_;
    }
    if (at_end() || !is_digit(peek())) return fail("invalid number");
    if (peek() == '0') {
      ++pos_;
    } else {
      std::uint64_t value = 0;
      while (!at_end() && is_digit(peek())) {
        if (!n.too_large) {
          value = value * 10 + static_cast<std::uint64_t>(peek() - '0');
          if (value > std::numeric_limits<std::uint32_t>::max()) n.too_large = true;
        }
        ++pos_;
      }
      n.value = n.too_large ? 0 : static_cast<std::uint32_t>(value);
    }
    if (!at_end() && peek() == '.') {
      n.integer = false;
      ++pos_;
      if (at_end() || !is_digit(peek())) return fail("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      n.integer = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !is_digit(peek())) return fail("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The value of four hex digits at pos, if there are four.
  std::optional<char32_t> hex4_at(std::size_t pos) const {
    if (text_.size() - pos < 4) return std::nullopt;
    char32_t unit = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int v = hex_value(text_[pos + k]);
      if (v < 0) return std::nullopt;
      unit = unit * 16 + static_cast<char32_t>(v);
    }
    return unit;
  }

  static bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
  static bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

  // The \u escape at pos_ (after the backslash and the u): a code point, or a
  // surrogate pair written as two escapes. A lone surrogate is no character:
  // it fails the text under Escapes::unicode and reads as U+FFFD otherwise.
  bool parse_unicode_escape(std::string* out, Escapes escapes) {
    const auto first = hex4_at(pos_);
    if (!first)
      return fail(text_.size() - pos_ < 4 ? "EOF while parsing a string" : "invalid escape");
    pos_ += 4;
    char32_t unit = *first;
    if (is_high_surrogate(unit) && text_.substr(pos_, 2) == "\\u") {
      if (const auto low = hex4_at(pos_ + 2); low && is_low_surrogate(*low)) {
        pos_ += 6;
        unit = 0x10000 + ((unit - 0xD800) << 10) + (*low - 0xDC00);
      }
    }
    if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      if (escapes == Escapes::unicode) return fail("lone surrogate in escape");
      unit = 0xFFFD;
    }
    if (out != nullptr) append_utf8(*out, unit);
    return true;
  }

  // A JSON string at pos_ (which holds the opening quote). Its decoded text
  // goes to out unless out is null.
  bool parse_string(std::string* out, Escapes escapes = Escapes::unicode) {
    ++pos_;  // "
    if (out != nullptr) out->clear();
    for (;;) {
      const std::size_t run_start = pos_;
      pos_ = plain_run_end();
      if (out != nullptr) out->append(text_.substr(run_start, pos_ - run_start));
      if (at_end()) return fail("EOF while parsing a string");
      const char c = peek();
      ++pos_;
      if (c == '"') return true;
      if (c != '\\') return fail("control character in string");
      if (at_end()) return fail("EOF while parsing a string");
      const char escape = peek();
      ++pos_;
      char plain = 0;
      switch (escape) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u':
          if (!parse_unicode_escape(out, escapes)) return false;
          continue;
        default: return fail("invalid escape");
      }
      if (out != nullptr) *out += plain;
    }
  }

  bool skip_scalar() {
    const char c = peek();
    if (c == '"') return parse_string(nullptr, Escapes::any);
    if (c == '-' || is_digit(c)) {
      Number ignored;
      return parse_number(ignored);
    }
    if (c == 't') return parse_literal("true");
    if (c == 'f') return parse_literal("false");
    if (c == 'n') return parse_literal("null");
    return fail("expected a value");
  }

  // Skips one value of any shape. Open containers are kept on an explicit
  // stack (true for an object) instead of the call stack.
  bool skip_value() {
    std::vector<bool> open;
    for (;;) {
      skip_whitespace();
      if (at_end()) return fail("EOF while parsing a value");
      // One value: either a scalar, or the start of a container.
      const char c = peek();
      if (c == '{' || c == '[') {
        ++pos_;
        const char close = c == '{' ? '}' : ']';
        if (next_is(close)) {
          ++pos_;
        } else {
          open.push_back(c == '{');
          if (c == '{' && !skip_key()) return false;
          continue;
        }
      } else if (!skip_scalar()) {
        return false;
      }
      // After a value: close every container that ends here, then go on with
      // the next member or element.
      for (;;) {
        if (open.empty()) return true;
        skip_whitespace();
        if (at_end()) return fail("EOF while parsing a value");
        const char next = peek();
        ++pos_;
        if (next == ',') {
          if (open.back() && !skip_key()) return false;
          break;
        }
        if (next == (open.back() ? '}' : ']')) {
          open.pop_back();
          continue;
        }
        --pos_;
        return fail(open.back() ? "expected `,` or `}`" : "expected `,` or `]`");
      }
    }
  }

  // A member's key and its colon, inside a skipped object.
  bool skip_key() {
    if (!next_is('"')) return fail("expected a key");
    if (!parse_string(nullptr, Escapes::any)) return false;
    return consume(':');
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
  InfoJson record_{};
};

}  // namespace

const char* json_word(PerchState state) {
  const auto index = static_cast<std::size_t>(state);
  return index < kStateWords.size() ? kStateWords[index].data() : "unknown";
}

Result<InfoJson> parse_perch_record(std::string_view text) {
  try {
    return RecordParser(text).parse();
  } catch (const std::exception& e) {
    // Only allocations can throw here (a text too large to copy); the
    // readers treat that like any other unreadable record.
    return Error{std::string("cannot parse the record: ") + e.what()};
  }
}

std::string perch_record_text(const InfoJson& record) {
  using Json = nlohmann::ordered_json;
  Json json{{"vesk_id", record.vesk_id}, {"started", record.started}, {"mode", record.mode}};
  if (const auto pid = record.pid.number()) {
    json["pid"] = *pid;
  } else {
    json["pid"] = std::get<std::string>(record.pid.value);
  }
  json["session_id"] = record.session_id;
  json["state"] = json_word(record.state);
  if (record.parent_pid) json["parent_pid"] = *record.parent_pid;
  if (record.parent_id) json["parent_id"] = *record.parent_id;
  if (record.agent_id) json["agent_id"] = *record.agent_id;
  if (record.cwd) json["cwd"] = *record.cwd;
  if (!record.project_history.empty()) json["project_history"] = record.project_history;
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<InfoJson> read_perch_record(const std::filesystem::path& perch_dir) {
  // The parser rejects text that is not UTF-8 itself.
  const auto text = read_file(PerchPaths(perch_dir).record());
  if (!text) return std::nullopt;
  auto record = parse_perch_record(*text);
  if (!record) return std::nullopt;
  return std::move(record).value();
}

std::optional<std::uint32_t> recorded_pid(const std::filesystem::path& perch_dir) {
  const auto record = read_perch_record(perch_dir);
  if (!record) return std::nullopt;
  return record->pid.number();
}

std::optional<std::uint32_t> recorded_parent_pid(const std::filesystem::path& perch_dir) {
  const auto record = read_perch_record(perch_dir);
  if (!record) return std::nullopt;
  return record->parent_pid;
}

}  // namespace kelv
