// parse_perch_record against an independent reading of the same text:
// nlohmann's SAX parser tokenises the JSON, a small tree keeps every object
// member in order (duplicates included, which a DOM would fold), and a
// reference applies the record's rules to that tree. Both must accept and
// reject the same texts, and agree on every field of an accepted record.
//
// nlohmann refuses a lone surrogate escape wherever it stands, while the
// record refuses one only in the fields it reads. The reference therefore
// reads each lone surrogate escape as \uFDD0, a noncharacter, and refuses a
// field value that holds it; a text with a U+FDD0 of its own gives no verdict.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/perch_record.h"

namespace {

using Json = nlohmann::json;

struct Member;

struct Value {
  enum class Kind { null, boolean, unsigned_int, signed_int, real, string, array, object };
  Kind kind = Kind::null;
  std::uint64_t number = 0;  // unsigned_int only
  std::string text;          // string only
  std::vector<Value> items;
  std::vector<Member> members;

  static Value of(Kind k);
};

struct Member {
  std::string key;
  Value value;
};

Value Value::of(Kind k) {
  Value v;
  v.kind = k;
  return v;
}

class TreeBuilder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return add(Value{}); }
  bool boolean(bool) override { return add(Value::of(Value::Kind::boolean)); }
  bool number_integer(number_integer_t) override { return add(Value::of(Value::Kind::signed_int)); }
  bool number_unsigned(number_unsigned_t n) override {
    Value v = Value::of(Value::Kind::unsigned_int);
    v.number = n;
    return add(std::move(v));
  }
  bool number_float(number_float_t, const string_t&) override {
    return add(Value::of(Value::Kind::real));
  }
  bool string(string_t& s) override {
    Value v = Value::of(Value::Kind::string);
    v.text = s;
    return add(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    open_.push_back(Value::of(Value::Kind::object));
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    keys_.back() = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    open_.push_back(Value::of(Value::Kind::array));
    keys_.emplace_back();
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_id_ = e.id;
    return false;
  }

  Value root;
  int error_id_ = 0;

 private:
  bool add(Value v) {
    if (open_.empty()) {
      root = std::move(v);
    } else if (open_.back().kind == Value::Kind::object) {
      open_.back().members.push_back(Member{keys_.back(), std::move(v)});
    } else {
      open_.back().items.push_back(std::move(v));
    }
    return true;
  }
  bool close() {
    Value done = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    return add(std::move(done));
  }

  std::vector<Value> open_;
  std::vector<std::string> keys_;
};

constexpr std::string_view kFields[] = {"vesk_id",    "started", "mode",           "pid",
                                        "session_id", "state",   "parent_pid",     "parent_id",
                                        "agent_id",   "cwd",     "project_history"};
constexpr std::size_t kFieldCount = std::size(kFields);
constexpr std::size_t kRequired = 6;
constexpr std::string_view kStates[] = {"listener", "capsule", "live",   "psyche",
                                        "spine",    "touch",   "working"};

constexpr std::string_view kLoneMark = "\xEF\xB7\x90";  // U+FDD0 in UTF-8

// Set while the reference reads a text whose lone surrogates were marked.
bool lone_marked = false;

// A string value a field may hold: one without a marked lone surrogate.
bool is_text(const Value& v) {
  return v.kind == Value::Kind::string &&
         !(lone_marked && v.text.find(kLoneMark) != std::string::npos);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The unit of the escape "\\uXXXX" at i, or -1.
long escape_at(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int v = hex_value(text[k]);
    if (v < 0) return -1;
    unit = unit * 16 + v;
  }
  return unit;
}

// The text with every lone surrogate escape replaced by \ufdd0; marked tells
// whether there was one. A backslash outside a string makes any text invalid
// JSON, so escapes are told apart by backslash pairs alone.
std::string mark_lone_surrogates(std::string_view text, bool& marked) {
  std::string out;
  marked = false;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    const long unit = escape_at(text, i);
    if (unit < 0) {
      out += text.substr(i, 2);  // another escape, or a broken one
      i += 2;
      continue;
    }
    const long next = escape_at(text, i + 6);
    if (unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      out += text.substr(i, 12);
      i += 12;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += "\\ufdd0";
      marked = true;
      i += 6;
    } else {
      out += text.substr(i, 6);
      i += 6;
    }
  }
  return out;
}

// Whether the text holds U+FDD0 itself, as UTF-8 or as an escape.
bool holds_mark(std::string_view text) {
  if (text.find(kLoneMark) != std::string_view::npos) return true;
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower.find("\\ufdd0") != std::string::npos;
}

bool is_u32(const Value& v) {
  return v.kind == Value::Kind::unsigned_int && v.number <= 0xFFFFFFFFu;
}

bool state_of(std::string_view word, kelv::PerchState& out) {
  for (std::size_t i = 0; i < std::size(kStates); ++i) {
    if (kStates[i] == word) {
      out = static_cast<kelv::PerchState>(i);
      return true;
    }
  }
  return false;
}

// Applies one field's value rule; false when the value makes the record invalid.
bool read_field(std::size_t field, const Value& v, kelv::InfoJson& r) {
  auto text = [&](std::string& out) {
    if (!is_text(v)) return false;
    out = v.text;
    return true;
  };
  auto optional_text = [&](std::optional<std::string>& out) {
    if (v.kind == Value::Kind::null) {
      out.reset();
      return true;
    }
    if (!is_text(v)) return false;
    out = v.text;
    return true;
  };
  switch (field) {
    case 0: return text(r.vesk_id);
    case 1: return text(r.started);
    case 2: return text(r.mode);
    case 3:
      if (v.kind == Value::Kind::string) {
        if (!is_text(v)) return false;
        r.pid.value = v.text;
        return true;
      }
      if (!is_u32(v)) return false;
      r.pid.value = static_cast<std::uint32_t>(v.number);
      return true;
    case 4: return text(r.session_id);
    case 5:
      if (v.kind == Value::Kind::string) return state_of(v.text, r.state);
      return v.kind == Value::Kind::object && v.members.size() == 1 &&
             v.members[0].value.kind == Value::Kind::null && state_of(v.members[0].key, r.state);
    case 6:
      if (v.kind == Value::Kind::null) {
        r.parent_pid.reset();
        return true;
      }
      if (!is_u32(v)) return false;
      r.parent_pid = static_cast<std::uint32_t>(v.number);
      return true;
    case 7: return optional_text(r.parent_id);
    case 8: return optional_text(r.agent_id);
    case 9: return optional_text(r.cwd);
    case 10:
      if (v.kind != Value::Kind::array) return false;
      r.project_history.clear();
      for (const Value& item : v.items) {
        if (!is_text(item)) return false;
        r.project_history.push_back(item.text);
      }
      return true;
  }
  return false;
}

std::optional<kelv::InfoJson> reference(const Value& root) {
  kelv::InfoJson r{};
  if (root.kind == Value::Kind::array) {
    if (root.items.size() < kFieldCount - 1 || root.items.size() > kFieldCount) return std::nullopt;
    for (std::size_t i = 0; i < root.items.size(); ++i) {
      if (!read_field(i, root.items[i], r)) return std::nullopt;
    }
    return r;
  }
  if (root.kind != Value::Kind::object) return std::nullopt;
  bool seen[kFieldCount] = {};
  for (const auto& [key, value] : root.members) {
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (kFields[i] != key) continue;
      if (seen[i] || !read_field(i, value, r)) return std::nullopt;
      seen[i] = true;
    }
  }
  for (std::size_t i = 0; i < kRequired; ++i) {
    if (!seen[i]) return std::nullopt;
  }
  return r;
}

[[noreturn]] void disagree(std::string_view text, const char* what, const std::string& detail) {
  std::fprintf(stderr, "parse_perch_record disagrees with the reference: %s (%s)\ninput: %.*s\n",
               what, detail.c_str(), static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = kelv::parse_perch_record(text);

  // nlohmann skips a byte-order mark that the record must not have, and
  // takes a NUL byte for the end of the input, while JSON has no place for
  // one: neither kind of text is for the reference.
  if (text.starts_with("\xEF\xBB\xBF")) {
    if (parsed) disagree(text, "accepted a byte-order mark", "");
    return 0;
  }
  if (text.find('\0') != std::string_view::npos) {
    if (parsed) disagree(text, "accepted a NUL byte", "");
    return 0;
  }
  const std::string marked_text = mark_lone_surrogates(text, lone_marked);
  if (lone_marked && holds_mark(text)) return 0;
  TreeBuilder tree;
  const bool json = Json::sax_parse(marked_text.begin(), marked_text.end(), &tree);
  // A number beyond the range of a double is valid JSON that nlohmann refuses
  // (out_of_range.406); the record skips such values unread, so there is no
  // verdict to compare.
  if (!json && tree.error_id_ == 406) return 0;
  const std::optional<kelv::InfoJson> expected =
      json ? reference(tree.root) : std::optional<kelv::InfoJson>();

  if (parsed.has_value() != expected.has_value()) {
    disagree(text, parsed ? "accepted" : "rejected",
             parsed ? "reference rejects" : parsed.error().message);
  }
  if (parsed && !(*parsed == *expected)) disagree(text, "fields differ", "");
  if (!parsed && parsed.error().message.empty()) disagree(text, "empty error message", "");
  return 0;
}
