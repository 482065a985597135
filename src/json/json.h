// The system's JSON: a value type, a pull reader with line and column in its
// errors, and a writer with the one number and string form of every JSON text
// the program writes.
//
//   Value         null, bool, signed/unsigned 64-bit integer, 64-bit float, string,
//                 array, object (members held in byte order of their keys)
//   Reader        reads values or walks objects member by member; errors end with
//                 " at line L column C"; nesting deeper than 128 levels fails
//   Writer        compact or 2-space pretty output, built incrementally
//   write_number  the number form (shortest round-trip digits, 1e+16, 0.00001, null)
//   write_string  the string form (only ", \ and control characters escaped)
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zib::json {

class Value;
using Array = std::vector<Value>;

// A JSON object: members held once each, in byte order of their keys (shorter
// first when one key is a prefix of the other; std::string compares bytes as
// unsigned char). A sorted vector rather than a tree: objects are small, mostly
// read whole, and arrive already in order when this program wrote them, so
// appending is the common insertion. The interface is the subset of std::map's
// that the program uses; an insertion may move other members.
class Object {
 public:
  using value_type = std::pair<std::string, Value>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  Object() = default;
  // Like std::map: the first of repeated keys is kept.
  Object(std::initializer_list<value_type> members);

  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  std::size_t size() const;
  bool empty() const;
  void clear();
  void reserve(std::size_t n);

  iterator lower_bound(std::string_view key);
  const_iterator lower_bound(std::string_view key) const;
  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::size_t count(std::string_view key) const;
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;
  Value& operator[](std::string_view key);

  // Inserts when the key is absent; the member and whether it was inserted.
  std::pair<iterator, bool> emplace(std::string key, Value value);
  std::pair<iterator, bool> insert(value_type member);
  // Inserts or replaces.
  std::pair<iterator, bool> insert_or_assign(std::string key, Value value);
  // The same, trying `hint` (the position the key belongs before) first.
  iterator insert_or_assign(const_iterator hint, std::string key, Value value);
  iterator erase(const_iterator position);
  std::size_t erase(std::string_view key);

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<value_type> items_;
};

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double,
                               std::string, Array, Object>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(std::int64_t i) : v_(i) {}
  Value(std::uint64_t u) : v_(u) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  // An integer: the text had no fraction and no exponent and fit 64 bits.
  bool is_integer() const {
    return std::holds_alternative<std::int64_t>(v_) || std::holds_alternative<std::uint64_t>(v_);
  }
  bool is_float() const { return std::holds_alternative<double>(v_); }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }

  bool as_bool() const { return std::get<bool>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }
  // Any number as a float (integers converted).
  double as_double() const;
  // The integer when it is one that fits a signed 64-bit integer.
  std::optional<std::int64_t> as_int64() const;

  // Member lookup on an object; none for other kinds or an absent key.
  const Value* find(std::string_view key) const;

  const Storage& storage() const { return v_; }

  // Equality of the system: an integer never equals a float (1 and 1.0 differ),
  // floats compare with ==, objects by keys and values.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Storage v_;
};

// Object's small members, defined here because they need Value complete.
inline Object::iterator Object::begin() {
  return items_.begin();
}
inline Object::iterator Object::end() {
  return items_.end();
}
inline Object::const_iterator Object::begin() const {
  return items_.begin();
}
inline Object::const_iterator Object::end() const {
  return items_.end();
}
inline std::size_t Object::size() const {
  return items_.size();
}
inline bool Object::empty() const {
  return items_.empty();
}
inline void Object::clear() {
  items_.clear();
}
inline void Object::reserve(std::size_t n) {
  items_.reserve(n);
}
inline bool Object::contains(std::string_view key) const {
  return find(key) != end();
}
inline std::size_t Object::count(std::string_view key) const {
  return contains(key) ? 1 : 0;
}
inline Object::iterator Object::erase(const_iterator position) {
  return items_.erase(position);
}

inline constexpr int kMaxDepth = 128;

// A pull reader over one JSON text. Errors carry the reader's message followed
// by " at line {} column {}" (1-based; columns count bytes).
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Reads one value of any kind after optional white space.
  Result<Value> read_value();
  // Checks that only white space remains.
  Result<void> expect_end();

  // Object walking for typed records. begin_object() skips white space and
  // consumes "{", failing with "invalid type: <found>, expected <expected>" when
  // something else stands there. next_member() then gives each member name
  // (the reader stands before its value) or none after the closing brace.
  Result<void> begin_object(std::string_view expected);
  Result<std::optional<std::string>> next_member();
  // The same name as a view: into the text, or (when it holds escapes) into the
  // reader's own buffer, valid until the reader reads the next string.
  Result<std::optional<std::string_view>> next_member_name();
  // Array walking: begin_array consumes "[", next_element() reports whether
  // another element follows (the reader then stands before it).
  Result<void> begin_array(std::string_view expected);
  Result<bool> next_element();

  // Typed reads of a member value; the error texts are those of the record
  // readers ("invalid type: string \"x\", expected f64").
  Result<std::string> read_string_value(std::string_view expected = "a string");
  // The same into `out` (its storage reused); `out` is unchanged on failure.
  Result<void> read_string_into(std::string& out, std::string_view expected = "a string");
  Result<double> read_f64_value();
  Result<bool> read_bool_value();
  Result<std::int64_t> read_i64_value();
  // True (and the null consumed) when the next value is null.
  bool take_null();
  // Quick reads for record readers that fall back to read_value: the double of
  // a number written with a fraction or an exponent (what read_value gives as a
  // float), and the integer of a whole number of up to 18 digits. None, the
  // reader where it was, for anything else.
  std::optional<double> take_float();
  std::optional<std::int64_t> take_integer();
  // The next character after white space, or '\0' at the end.
  char peek();

  // A place to come back to: a record reader that tries a quicker walk of the
  // form this program writes rewinds and reads the general way when the text
  // differs from that form (or has an error, which the general way reports).
  struct Mark {
    std::size_t pos, member_at, open;
  };
  Mark mark() const { return {pos_, member_at_, open_.size()}; }
  void rewind(const Mark& m);

  // An error at the current position.
  Error error_here(std::string_view message) const;
  Error error_at(std::size_t offset, std::string_view message) const;

  std::size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }
  // Takes up reading at `offset`, where a walk of the text by other means
  // (json/written_form.h) stopped; the open containers stay as they are.
  void resume_at(std::size_t offset) { pos_ = offset; }
  // Where the name of the member last given by next_member() begins.
  std::size_t member_offset() const { return member_at_; }
  void skip_ws();

 private:
  struct Container {
    bool is_object;
    bool first;
  };

  Result<Value> parse_value(int depth);
  Result<void> open_container(char bracket, std::string_view expected);
  // Moves past the separator before the next item of the innermost container;
  // false (and the container closed) at its closing bracket.
  Result<bool> next_item(char close, std::string_view eof_message,
                         std::string_view separator_message);
  Error type_error(std::size_t start, const Value& found, std::string_view expected) const;
  Result<std::string> parse_string();
  // The string's bytes: a view into the text when it has no escapes, else into scratch_.
  Result<std::string_view> parse_string_view();
  // The extent of a number token, whether it has no fraction nor exponent, and
  // its value as significant digits times a power of ten when up to 19 digits
  // hold it (`digits_fit`).
  struct NumberToken {
    std::size_t start, end;
    bool whole, negative;
    bool digits_fit = true;
    int significant = 0;  // digits counted into `digits`, leading zeros not counted
    std::uint64_t digits = 0;
    int exponent = 0;
  };
  Result<NumberToken> scan_number();
  // The integer of a whole token of up to 18 digits, without a general conversion.
  static std::optional<std::int64_t> quick_integer(const NumberToken& token);
  // The finite double of the token, false when it has none (a whole token reads
  // as a float only where the text asks for one, so callers choose).
  bool token_double(const NumberToken& token, double& out) const;
  Result<Value> parse_number();
  Result<void> parse_literal(std::string_view word);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t member_at_ = 0;
  std::vector<Container> open_;  // containers opened by begin_object/begin_array
  std::string scratch_;          // the last escaped string, decoded
};

// Parses a whole text holding one value (white space around it allowed).
Result<Value> parse(std::string_view text);

// Number and string forms.
void write_number(double value, std::string& out);
void write_integer(std::int64_t value, std::string& out);
void write_integer(std::uint64_t value, std::string& out);
void write_string(std::string_view text, std::string& out);

// An incremental writer. Pretty output puts each member and element on its own
// line indented by 2 spaces per level, "name": value, and writes empty arrays
// and objects as [] and {}; no final line feed.
class Writer {
 public:
  enum class Style { compact, pretty };
  Writer(std::string& out, Style style) : out_(out), pretty_(style == Style::pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  void null();
  void boolean(bool b);
  void number(double d);
  void integer(std::int64_t i);
  void string(std::string_view text);
  void value(const Value& v);

 private:
  void before_item();
  void newline_indent();

  std::string& out_;
  bool pretty_;
  struct Level {
    bool empty = true;
  };
  std::vector<Level> levels_;
  bool after_key_ = false;
};

std::string to_compact(const Value& v);
std::string to_pretty(const Value& v);

}  // namespace zib::json
