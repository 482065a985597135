// The JSON layer's implementation, in this order:
//   Value                  conversions and equality
//   Object                 the sorted member vector
//   Reader                 white space, literals, strings, numbers, values, and
//                          the member-by-member walk with its typed reads
//   Number and string forms  write_integer, write_number, write_string
//   Writer                 compact and pretty output
#include "json/json.h"
#include "json/written_form.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zib::json {

// ---------------------------------------------------------------------------
// Value

double Value::as_double() const {
  // Integers beyond 2^53 may round on the way to a double. A value that is no number gives 0.0,
  // the same as a real zero, so a caller that must tell them apart has to test the type first, as
  // read_f64_value does.
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  return 0.0;
}

// An unsigned value converts when it is at most INT64_MAX. A double gives nullopt even when it is
// whole, so 3.0 is not read as 3.
std::optional<std::int64_t> Value::as_int64() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto* u = std::get_if<std::uint64_t>(&v_)) {
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

// Null stands both for a value that is not an object and for a missing key. The pointer leads into
// the object's own member vector, so inserting or erasing members may leave it dangling.
const Value* Value::find(std::string_view key) const {
  auto* obj = std::get_if<Object>(&v_);
  if (!obj) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &it->second;
}

// Two integers are equal by value whichever of the signed and unsigned alternatives holds them. An
// integer and a double differ in their alternative, so 1 and 1.0 are unequal.
bool operator==(const Value& a, const Value& b) {
  if (a.is_integer() && b.is_integer()) {
    auto ai = a.as_int64(), bi = b.as_int64();
    if (ai && bi) return *ai == *bi;
    if (ai || bi) return false;  // one is beyond the signed range, the other inside it
    // Both conversions failed, so both sides hold an unsigned value above INT64_MAX and std::get
    // cannot throw.
    return std::get<std::uint64_t>(a.v_) == std::get<std::uint64_t>(b.v_);
  }
  if (a.v_.index() != b.v_.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // The index test above has made sure that both sides hold the same alternative, so
        // std::get<T> finds its type.
        return x == std::get<T>(b.v_);
      },
      a.v_);
}

// ---------------------------------------------------------------------------
// Object

Object::Object(std::initializer_list<value_type> members) {
  // Goes through emplace, which sorts the members in and keeps the first of two equal keys,
  // whereas parsing a text keeps the later one.
  for (const auto& m : members) emplace(m.first, m.second);
}

// Binary search by the keys' byte order. Lookup, insertion and equality rest on items_ staying
// sorted with no key twice, so a new member has to go in at the place found here.
Object::iterator Object::lower_bound(std::string_view key) {
  return std::lower_bound(items_.begin(), items_.end(), key,
                          [](const value_type& m, std::string_view k) { return m.first < k; });
}

Object::const_iterator Object::lower_bound(std::string_view key) const {
  return std::lower_bound(items_.begin(), items_.end(), key,
                          [](const value_type& m, std::string_view k) { return m.first < k; });
}

Object::iterator Object::find(std::string_view key) {
  auto it = lower_bound(key);
  // lower_bound gives the first key that is not less than the one sought, which may be a different
  // key or the end, so both are tested before it counts as found.
  return it != items_.end() && it->first == key ? it : items_.end();
}

Object::const_iterator Object::find(std::string_view key) const {
  auto it = lower_bound(key);
  return it != items_.end() && it->first == key ? it : items_.end();
}

Value& Object::at(std::string_view key) {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("json::Object::at");
  return it->second;
}

const Value& Object::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("json::Object::at");
  return it->second;
}

Value& Object::operator[](std::string_view key) {
  auto it = lower_bound(key);
  // A missing key gets a default Value at its sorted place. That shifts the members behind it and
  // may move the storage, so iterators and references taken earlier must not be used afterwards.
  if (it == items_.end() || it->first != key) it = items_.emplace(it, std::string(key), Value());
  return it->second;
}

std::pair<Object::iterator, bool> Object::emplace(std::string key, Value value) {
  auto it = lower_bound(key);
  // An existing member keeps its value and the new one is dropped; insert_or_assign is the form
  // that overwrites.
  if (it != items_.end() && it->first == key) return {it, false};
  return {items_.emplace(it, std::move(key), std::move(value)), true};
}

std::pair<Object::iterator, bool> Object::insert(value_type member) {
  return emplace(std::move(member.first), std::move(member.second));
}

std::pair<Object::iterator, bool> Object::insert_or_assign(std::string key, Value value) {
  auto it = lower_bound(key);
  if (it != items_.end() && it->first == key) {
    // The key is already in place, so replacing the value keeps the order and moves no other
    // member.
    it->second = std::move(value);
    return {it, false};
  }
  return {items_.emplace(it, std::move(key), std::move(value)), true};
}

Object::iterator Object::insert_or_assign(const_iterator hint, std::string key, Value value) {
  // The hint is right when the key sorts after the member before it and before
  // the member at it; reading a file this program wrote, it is always the end.
  bool after_previous = hint == items_.begin() || std::prev(hint)->first < key;
  // With members "a" and "c", key "d" hinted at the end passes both tests and is appended without
  // a search. Both comparisons are strict, so a key equal to a neighbour fails one of them and
  // cannot be inserted twice.
  bool before_next = hint == items_.end() || key < hint->first;
  if (after_previous && before_next) {
    return items_.emplace(hint, std::move(key), std::move(value));
  }
  // A wrong hint or a repeated key costs one binary search; a repeated key then has its value
  // replaced.
  return insert_or_assign(std::move(key), std::move(value)).first;
}

std::size_t Object::erase(std::string_view key) {
  auto it = find(key);
  if (it == items_.end()) return 0;
  items_.erase(it);
  return 1;
}

bool operator==(const Object& a, const Object& b) {
  // Comparing the vectors member by member is enough because both are sorted, so the order in
  // which members were added makes no difference.
  return a.items_ == b.items_;
}

// ---------------------------------------------------------------------------
// Reader

namespace {

using detail::is_digit;
using detail::is_ws;
using detail::plain_run_end;
using detail::utf8_sequence_length;

}  // namespace

// The first byte at or after `i` that ends a run of plain string bytes (a
// quotation mark, a backslash, a control character or a non-ASCII byte), or
// the size of `text`. Sixteen bytes at a time where SSE2 is there: a signed
// byte compare below 0x20 takes control characters and non-ASCII bytes together.
// Otherwise eight at a time: in each test below a byte's high bit is set where
// the byte is special, and may be set wrongly only in bytes after a special
// one, so the lowest set bit is always the first special byte.
std::size_t detail::plain_run_end(std::string_view text, std::size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                space = _mm_set1_epi8(0x20);
  // A block is loaded only while sixteen bytes remain, so nothing past the end of the text is
  // read; what is left over goes to the loops below.
  while (i + 16 <= text.size()) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)),
                     _mm_cmplt_epi8(w, space));
    // Bit k of the mask belongs to byte k of the block, so the number of trailing zero bits is the
    // distance to the first special byte.
    if (const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special)); mask != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(mask));
    }
    i += 16;
  }
#endif
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  while (i + 8 <= text.size()) {
    std::uint64_t w;
    // memcpy reads the word without an alignment requirement. The first text byte has to land in
    // the lowest byte of w, as on a little-endian machine, for the lowest set bit to mean the
    // first special byte.
    std::memcpy(&w, text.data() + i, 8);
    // The exclusive or turns a matching byte into zero, and subtracting one from a zero byte sets
    // its high bit: 0x22 ^ 0x22 = 0, then 0 - 1 = 0xFF. For '#', 0x23 ^ 0x22 = 1 and 1 - 1 = 0, so
    // it is not marked.
    const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
    const std::uint64_t special = (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
                                   ((w - ones * 0x20) & ~w) | w) &
                                  highs;
    // The mark is the high bit of its byte, so dividing by 8 gives the byte's index: a special
    // byte at index 2 sets bit 23, and 23 / 8 = 2.
    if (special) return i + static_cast<std::size_t>(std::countr_zero(special) / 8);
    i += 8;
  }
  // Fewer than eight bytes are left here, and they are tested one at a time by the same rule.
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  return i;
}

// Length of the valid UTF-8 sequence starting at s[0], or 0 when invalid.
std::size_t detail::utf8_sequence_length(std::string_view s) {
  // The first byte is read without a length check, so `s` must not be empty. The bytes after it go
  // through cont, which tests the length first.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms of ASCII characters, so the two-byte
  // range begins at 0xC2; they fall through to the final 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  // Lead bytes from 0xF5 up would encode values beyond U+10FFFF and are left out of the range.
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // Below 0x90 the sequence is an overlong form of a value under U+10000; in the next test,
    // above 0x8F after 0xF4 lies beyond U+10FFFF.
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

namespace {

void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Words a value for the type and range errors. Scalars are shown with their content, such as
// integer `5`, while arrays and objects are named by kind alone so that a message stays short.
std::string describe(const Value& v) {
  std::string text;
  if (v.is_null()) return "null";
  if (v.is_bool()) return fmt::format("boolean `{}`", v.as_bool());
  if (v.is_integer()) {
    if (auto i = v.as_int64()) {
      write_integer(*i, text);
    } else {
      // as_int64 refuses an integer only when it is unsigned and above INT64_MAX, so the unsigned
      // alternative is the one held here.
      write_integer(std::get<std::uint64_t>(v.storage()), text);
    }
    return fmt::format("integer `{}`", text);
  }
  if (v.is_float()) {
    write_number(v.as_double(), text);
    return fmt::format("floating point `{}`", text);
  }
  if (v.is_string()) {
    write_string(v.as_string(), text);
    return "string " + text;
  }
  if (v.is_array()) return "sequence";
  return "map";
}

}  // namespace

Error Reader::error_at(std::size_t offset, std::string_view message) const {
  // An offset past the end is pulled back to the end, since some errors point just behind the last
  // byte.
  offset = std::min(offset, text_.size());
  std::string_view before = text_.substr(0, offset);
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  std::size_t line_start = before.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  std::size_t column = offset - line_start + 1;
  return Error::invalid(fmt::format("{} at line {} column {}", message, line, column));
}

Error Reader::error_here(std::string_view message) const {
  return error_at(pos_, message);
}

namespace {

using detail::ws_run_end_slow;

// The first byte at or after `i` that is not white space, or the size of `text`.
// Most calls stand on a token already: that test is inlined.
inline std::size_t ws_run_end(std::string_view text, std::size_t i) {
  if (i < text.size() && !is_ws(text[i])) return i;
  return ws_run_end_slow(text, i);
}

}  // namespace

std::size_t detail::ws_run_end_slow(std::string_view text, std::size_t i) {
  const char* const s = text.data();
  const std::size_t n = text.size();
  while (i < n && is_ws(s[i])) {
#if defined(__SSE2__)
    // Pretty text puts a line feed and a run of spaces before every member:
    // one test of sixteen bytes finds its end.
    if (i + 16 <= n) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      const __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8(' ')),
                                                   _mm_cmpeq_epi8(w, _mm_set1_epi8('\n'))),
                                      _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('\t')),
                                                   _mm_cmpeq_epi8(w, _mm_set1_epi8('\r'))));
      // The inversion also sets the bits above the sixteen in use. Without the 0xFFFF mask a block
      // made up of white space would look as if it ended at byte 16.
      const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xFFFFu;
      if (other != 0) return i + static_cast<std::size_t>(std::countr_zero(other));
      i += 16;
      continue;
    }
#endif
    ++i;
  }
  return i;
}

void Reader::skip_ws() {
  pos_ = ws_run_end(text_, pos_);
}

// Moves the reader only on success. Just the word's own bytes are compared, so in "nullx" the
// literal passes and the x is met by whatever is read next.
Result<void> Reader::parse_literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) {
    // Point at the first character that differs, like a character-by-character reader.
    std::size_t i = 0;
    while (pos_ + i < text_.size() && i < word.size() && text_[pos_ + i] == word[i]) ++i;
    // "nul" at the end of the text reports the end of input there, while "nuxl" reports the x as
    // the differing character.
    if (pos_ + i >= text_.size()) return fail(error_at(pos_ + i, "EOF while parsing a value"));
    return fail(error_at(pos_ + i, "expected ident"));
  }
  pos_ += word.size();
  return {};
}

// Copies the bytes out, since the view it gets may lie in the reader's scratch buffer.
Result<std::string> Reader::parse_string() {
  auto bytes = parse_string_view();
  if (!bytes) return fail(bytes.error());
  return std::string(*bytes);
}

// The result points either into the text or into scratch_. The next string with escapes or
// non-ASCII bytes overwrites scratch_, so a caller has to use or copy the view before reading on.
Result<std::string_view> Reader::parse_string_view() {
  // The reader stands on the opening quotation mark.
  ++pos_;
  const std::size_t plain_end = plain_run_end(text_, pos_);
  if (plain_end < text_.size() && text_[plain_end] == '"') {
    // Plain ASCII without escapes, the usual case: the text's own bytes.
    std::string_view bytes = text_.substr(pos_, plain_end - pos_);
    pos_ = plain_end + 1;
    return bytes;
  }
  std::string& out = scratch_;
  out.clear();
  for (;;) {
    // pos_ has not moved since the opening quotation mark, so the first round also copies the
    // plain bytes that the quick test above ran over. Later rounds copy the plain run after each
    // escape or non-ASCII sequence.
    std::size_t start = pos_;
    pos_ = plain_run_end(text_, pos_);
    out.append(text_.data() + start, pos_ - start);
    if (pos_ >= text_.size()) return fail(error_here("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return std::string_view(out);
    }
    if (c < 0x20) {
      return fail(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      // The sequence is checked as a whole and then copied unchanged, so no invalid UTF-8 reaches
      // the result.
      std::size_t n = utf8_sequence_length(text_.substr(pos_));
      if (n == 0) return fail(error_here("invalid UTF-8 in string"));
      out.append(text_.data() + pos_, n);
      pos_ += n;
      continue;
    }
    // An escape.
    ++pos_;
    if (pos_ >= text_.size()) return fail(error_here("EOF while parsing a string"));
    // Steps past the escape letter at once, which is why the default case below reports the
    // position before pos_.
    char e = text_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto hex4 = [&]() -> Result<std::uint32_t> {
          // The length is tested once for the four digits, so the loop can read without further
          // checks. A text that ends too early is reported at its end.
          if (pos_ + 4 > text_.size()) {
            pos_ = text_.size();
            return fail(error_here("EOF while parsing a string"));
          }
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            char h = text_[pos_];
            int d = is_digit(h)              ? h - '0'
                    : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                    : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                             : -1;
            if (d < 0) return fail(error_here("invalid escape"));
            v = v * 16 + static_cast<std::uint32_t>(d);
            ++pos_;
          }
          return v;
        };
        auto first = hex4();
        if (!first) return fail(first.error());
        std::uint32_t cp = *first;
        // A trailing surrogate is accepted only as the second half of a pair, which is read
        // further down, so one met here has no partner.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return fail(error_here("lone trailing surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") {
            return fail(error_here("lone leading surrogate in hex escape"));
          }
          pos_ += 2;
          auto second = hex4();
          if (!second) return fail(second.error());
          if (*second < 0xDC00 || *second > 0xDFFF) {
            return fail(error_here("lone leading surrogate in hex escape"));
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        append_utf8(cp, out);
        break;
      }
      default:
        return fail(error_at(pos_ - 1, "invalid escape"));
    }
  }
}

// Checks the grammar of one number and collects its digits and power of ten in a single pass,
// leaving the conversion to the callers. The reader must stand on an existing byte. On success it
// ends behind the number, on failure at the byte that broke the rule.
Result<Reader::NumberToken> Reader::scan_number() {
  // Local copies of the text and position: stores through a char pointer could
  // otherwise alias the reader's members at every digit.
  const char* const s = text_.data();
  const std::size_t n = text_.size();
  std::size_t i = pos_;
  // The token starts out whole and not negative; a fraction or an exponent clears `whole`, even
  // for 120.0 or 1e2.
  NumberToken token{pos_, pos_, true, false};
  std::uint64_t digits = 0;
  int significant = 0, exponent = 0;
  bool digits_fit = true;
  auto fail_at = [&](std::string_view message) {
    pos_ = i;
    return fail(error_here(message));
  };
  // Significant digits go into `digits` while 19 of them fit; leading zeros of
  // a fraction only move the exponent.
  auto take_digits = [&](std::size_t from, std::size_t to) {
    // Nineteen digits at most give 9999999999999999999, which is below 2^64, so `digits` cannot
    // overflow. Once a run is too long, digits_fit stays false and `digits` must not be used.
    if (significant + static_cast<int>(to - from) > 19) {
      digits_fit = false;
      return;
    }
    for (std::size_t k = from; k < to; ++k)
      digits = digits * 10 + static_cast<std::uint64_t>(s[k] - '0');
    significant += static_cast<int>(to - from);
  };
  if (s[i] == '-') {
    token.negative = true;
    ++i;
  }
  if (i >= n) return fail_at("EOF while parsing a value");
  if (s[i] == '0') {
    // A leading zero must stand alone, so "01" is refused. It is not counted as a significant
    // digit, which lets the fraction below skip its own leading zeros.
    ++i;
    if (i < n && is_digit(s[i])) return fail_at("invalid number");
  } else if (is_digit(s[i])) {
    const std::size_t whole_start = i;
    while (i < n && is_digit(s[i])) ++i;
    take_digits(whole_start, i);
  } else {
    return fail_at("invalid number");
  }
  if (i < n && s[i] == '.') {
    token.whole = false;
    ++i;
    if (i >= n) return fail_at("EOF while parsing a value");
    if (!is_digit(s[i])) return fail_at("invalid number");
    std::size_t fraction_start = i;
    if (significant == 0) {
      while (i < n && s[i] == '0') ++i;
      // For 0.0025 the two zeros give exponent -2; the digits 25 then take it to -4, and 25 *
      // 10^-4 is the value. Skipping the zeros keeps them from using up the 19 digits.
      exponent -= static_cast<int>(i - fraction_start);
      fraction_start = i;
    }
    while (i < n && is_digit(s[i])) ++i;
    take_digits(fraction_start, i);
    exponent -= static_cast<int>(i - fraction_start);
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    token.whole = false;
    ++i;
    bool negative_exponent = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      negative_exponent = s[i] == '-';
      ++i;
    }
    if (i >= n) return fail_at("EOF while parsing a value");
    if (!is_digit(s[i])) return fail_at("invalid number");
    int written = 0;
    while (i < n && is_digit(s[i])) {
      // Far beyond any double either way: the exact figure no longer matters.
      if (written < 100000) written = written * 10 + (s[i] - '0');
      ++i;
    }
    // Adds to what the fraction has already taken off: 1.5e3 has digits 15 and exponent -1 + 3 =
    // 2, which is 1500.
    exponent += negative_exponent ? -written : written;
  }
  token.end = pos_ = i;
  token.digits = digits;
  token.significant = significant;
  token.exponent = exponent;
  token.digits_fit = digits_fit;
  return token;
}

// Succeeds only when the whole token was used and the result is finite; otherwise `out` keeps its
// earlier value.
bool detail::converted_double(std::string_view token, double& out) {
  double d = 0;
  const char* last = token.data() + token.size();
  auto r = std::from_chars(token.data(), last, d);
  if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) return false;
  out = d;
  return true;
}

bool Reader::token_double(const NumberToken& token, double& out) const {
  return detail::token_double(text_.substr(token.start, token.end - token.start), token.digits_fit,
                              token.digits, token.exponent, token.negative, out);
}

std::optional<std::int64_t> Reader::quick_integer(const NumberToken& token) {
  // Up to 18 digits always fit a signed 64-bit integer.
  if (!token.whole || !token.digits_fit || token.significant > 18) return std::nullopt;
  const auto magnitude = static_cast<std::int64_t>(token.digits);
  return token.negative ? -magnitude : magnitude;
}

// Tries the cheap forms first: a short whole number, then a double from the digits already
// collected. What is left is converted again from the token's text, and a failure there is
// reported at the number's first byte.
Result<Value> Reader::parse_number() {
  auto token = scan_number();
  if (!token) return fail(token.error());
  if (auto i = quick_integer(*token)) return Value(*i);
  if (double d = 0; !token->whole && token_double(*token, d)) return Value(d);
  const char* first = text_.data() + token->start;
  const char* last = text_.data() + token->end;
  // Whole numbers of 19 digits or more take the first type that holds them: 9223372036854775808 is
  // one past INT64_MAX and becomes unsigned, while 18446744073709551616 is past 64 bits and goes
  // on to be a double.
  if (token->whole) {
    std::int64_t i = 0;
    auto r = std::from_chars(first, last, i);
    if (r.ec == std::errc() && r.ptr == last) return Value(i);
    if (!token->negative) {
      std::uint64_t u = 0;
      r = std::from_chars(first, last, u);
      if (r.ec == std::errc() && r.ptr == last) return Value(u);
    }
  }
  double d = 0;
  auto r = std::from_chars(first, last, d);
  // A number such as 1e400 has no finite double and is an error; it is not turned into infinity.
  if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) {
    return fail(error_at(token->start, "number out of range"));
  }
  return Value(d);
}

// The first byte decides what is read. `depth` is the number of containers already open around
// this value; it grows by one per nested array or object and bounds the recursion, and with it the
// stack.
Result<Value> Reader::parse_value(int depth) {
  skip_ws();
  if (pos_ >= text_.size()) return fail(error_here("EOF while parsing a value"));
  char c = text_[pos_];
  switch (c) {
    case 'n': {
      auto r = parse_literal("null");
      if (!r) return fail(r.error());
      return Value(nullptr);
    }
    case 't': {
      auto r = parse_literal("true");
      if (!r) return fail(r.error());
      return Value(true);
    }
    case 'f': {
      auto r = parse_literal("false");
      if (!r) return fail(r.error());
      return Value(false);
    }
    case '"': {
      auto s = parse_string();
      if (!s) return fail(s.error());
      return Value(std::move(*s));
    }
    case '[': {
      // Tested before the bracket is consumed, so the error points at the bracket that goes one
      // level too deep.
      if (depth + 1 > kMaxDepth) return fail(error_here("recursion limit exceeded"));
      ++pos_;
      Array items;
      skip_ws();
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return Value(std::move(items));
      }
      items.reserve(4);  // most arrays and objects here are small: one allocation
      for (;;) {
        auto item = parse_value(depth + 1);
        if (!item) return fail(item.error());
        items.push_back(std::move(*item));
        skip_ws();
        if (pos_ >= text_.size()) return fail(error_here("EOF while parsing a list"));
        char d = text_[pos_];
        if (d == ']') {
          ++pos_;
          return Value(std::move(items));
        }
        if (d != ',') return fail(error_here("expected `,` or `]`"));
        ++pos_;
        skip_ws();
        // A closing bracket after a comma is caught here to name the mistake; parse_value would
        // merely say that it expected a value.
        if (pos_ < text_.size() && text_[pos_] == ']') return fail(error_here("trailing comma"));
      }
    }
    case '{': {
      if (depth + 1 > kMaxDepth) return fail(error_here("recursion limit exceeded"));
      ++pos_;
      Object members;
      skip_ws();
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return Value(std::move(members));
      }
      members.reserve(4);
      for (;;) {
        skip_ws();
        if (pos_ >= text_.size()) return fail(error_here("EOF while parsing an object"));
        // The test also meets parse_string's precondition, which steps over the quotation mark
        // without looking at it.
        if (text_[pos_] != '"') return fail(error_here("key must be a string"));
        auto key = parse_string();
        if (!key) return fail(key.error());
        skip_ws();
        if (pos_ >= text_.size()) return fail(error_here("EOF while parsing an object"));
        if (text_[pos_] != ':') return fail(error_here("expected `:`"));
        ++pos_;
        auto item = parse_value(depth + 1);
        if (!item) return fail(item.error());
        // A repeated member keeps the later value. Files this program wrote list
        // members in key order, so the end is the right place nearly always.
        members.insert_or_assign(members.end(), std::move(*key), std::move(*item));
        skip_ws();
        if (pos_ >= text_.size()) return fail(error_here("EOF while parsing an object"));
        char d = text_[pos_];
        if (d == '}') {
          ++pos_;
          return Value(std::move(members));
        }
        if (d != ',') return fail(error_here("expected `,` or `}`"));
        ++pos_;
        skip_ws();
        if (pos_ < text_.size() && text_[pos_] == '}') return fail(error_here("trailing comma"));
      }
    }
    default:
      // A number may start only with a minus sign or a digit, so "+1" and ".5" end as "expected
      // value".
      if (c == '-' || is_digit(c)) return parse_number();
      return fail(error_here("expected value"));
  }
}

Result<Value> Reader::read_value() {
  // Containers opened through begin_object and begin_array count towards the depth, so the limit
  // is the same whether a text is walked by member or read whole.
  return parse_value(static_cast<int>(open_.size()));
}

// Nothing but white space may follow the value; parse calls this so that a text like "1 2" is not
// accepted for its first value.
Result<void> Reader::expect_end() {
  skip_ws();
  if (pos_ < text_.size()) return fail(error_here("trailing characters"));
  return {};
}

// `start` is where the value began. By the time of this call the reader stands behind it, so
// error_here would point to the wrong place.
Error Reader::type_error(std::size_t start, const Value& found, std::string_view expected) const {
  return error_at(start, fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

Result<void> Reader::open_container(char bracket, std::string_view expected) {
  skip_ws();
  if (pos_ >= text_.size()) return fail(error_here("EOF while parsing a value"));
  if (text_[pos_] != bracket) {
    std::size_t start = pos_;
    // A syntax error inside the value wins over the type mismatch.
    auto v = parse_value(static_cast<int>(open_.size()));
    if (!v) return fail(v.error());
    return fail(type_error(start, *v, expected));
  }
  if (static_cast<int>(open_.size()) + 1 > kMaxDepth) {
    return fail(error_here("recursion limit exceeded"));
  }
  ++pos_;
  // The second field is `first`: it stays true until an item is reached, and tells the next step
  // whether a comma has to come before it.
  open_.push_back({bracket == '{', true});
  return {};
}

// Moves to the next item of the innermost container, which must exist. True leaves the reader on
// the item's first byte, and the caller has to read that item before asking again. False means the
// closing bracket was consumed and the container popped.
Result<bool> Reader::next_item(char close, std::string_view eof_message,
                               std::string_view separator_message) {
  Container& c = open_.back();
  skip_ws();
  if (pos_ >= text_.size()) return fail(error_here(eof_message));
  char d = text_[pos_];
  if (d == close) {
    ++pos_;
    // `c` refers to the popped entry from here on, so the function returns without touching it
    // again.
    open_.pop_back();
    return false;
  }
  if (!c.first) {
    if (d != ',') return fail(error_here(separator_message));
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return fail(error_here(eof_message));
    // After a comma an item has to follow, so the closing bracket is an error here although it is
    // accepted at the test above.
    if (text_[pos_] == close) return fail(error_here("trailing comma"));
  }
  c.first = false;
  return true;
}

Result<void> Reader::begin_object(std::string_view expected) {
  return open_container('{', expected);
}

// Like next_member_name, but the name is a copy that stays valid while the member's value is read.
// An empty optional means that the object has ended, which is different from a member with an
// empty name.
Result<std::optional<std::string>> Reader::next_member() {
  auto name = next_member_name();
  if (!name) return fail(name.error());
  if (!*name) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**name));
}

// Leaves the reader just behind the colon, ready for the value. The name may lie in scratch_, so
// it has to be used or copied before another string is read.
Result<std::optional<std::string_view>> Reader::next_member_name() {
  // The usual member first: its separator, a name of plain bytes and the colon,
  // white space between them. Anything else (the end of the object, escapes,
  // every error) goes the general way from where the reader stood.
  Container& open = open_.back();
  // Works on a local index and stores pos_, member_at_ and `first` only once the whole shape has
  // matched. The general way below can therefore start over from an unchanged reader.
  std::size_t i = ws_run_end(text_, pos_);
  if (i < text_.size() && text_[i] == (open.first ? '"' : ',')) {
    if (!open.first) i = ws_run_end(text_, i + 1);
    if (i < text_.size() && text_[i] == '"') {
      const std::size_t name_end = plain_run_end(text_, i + 1);
      if (name_end < text_.size() && text_[name_end] == '"') {
        const std::size_t colon = ws_run_end(text_, name_end + 1);
        if (colon < text_.size() && text_[colon] == ':') {
          open.first = false;
          // Remembers where the name's opening quotation mark stands; the general way stores the
          // same position.
          member_at_ = i;
          pos_ = colon + 1;
          return std::optional<std::string_view>(text_.substr(i + 1, name_end - i - 1));
        }
      }
    }
  }
  auto more = next_item('}', "EOF while parsing an object", "expected `,` or `}`");
  if (!more) return fail(more.error());
  if (!*more) return std::optional<std::string_view>();
  if (text_[pos_] != '"') return fail(error_here("key must be a string"));
  member_at_ = pos_;
  auto key = parse_string_view();
  if (!key) return fail(key.error());
  skip_ws();
  if (pos_ >= text_.size()) return fail(error_here("EOF while parsing an object"));
  if (text_[pos_] != ':') return fail(error_here("expected `:`"));
  ++pos_;
  return std::optional<std::string_view>(*key);
}

Result<void> Reader::begin_array(std::string_view expected) {
  return open_container('[', expected);
}

Result<bool> Reader::next_element() {
  return next_item(']', "EOF while parsing a list", "expected `,` or `]`");
}

// Skips white space but consumes nothing else. '\0' stands for the end of the text.
char Reader::peek() {
  skip_ws();
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

// The containers opened since the mark are dropped by the resize. One that was closed since cannot
// be restored this way, so a mark is good only while the containers open at it are still open.
void Reader::rewind(const Mark& m) {
  pos_ = m.pos;
  member_at_ = m.member_at;
  open_.resize(m.open);
}

// On false, at most white space has been passed, so the caller can go on to read the value by its
// real type.
bool Reader::take_null() {
  skip_ws();
  if (text_.substr(pos_, 4) == "null") {
    pos_ += 4;
    return true;
  }
  return false;
}

std::optional<double> Reader::take_float() {
  skip_ws();
  const std::size_t start = pos_;
  if (pos_ < text_.size() && (text_[pos_] == '-' || is_digit(text_[pos_]))) {
    // Takes just numbers written with a fraction or an exponent: 120.0 is taken, 120 is not. A
    // syntax error is dropped here too, and the reset below lets the caller's next read meet and
    // report it.
    if (auto token = scan_number(); token && !token->whole) {
      if (double d = 0; token_double(*token, d)) return d;
    }
  }
  pos_ = start;
  return std::nullopt;
}

std::optional<std::int64_t> Reader::take_integer() {
  skip_ws();
  const std::size_t start = pos_;
  if (pos_ < text_.size() && (text_[pos_] == '-' || is_digit(text_[pos_]))) {
    if (auto token = scan_number()) {
      // Limited to 18 digits by quick_integer. A longer number gives nullopt even if it would fit
      // 64 bits, and the reset below leaves it to be read another way.
      if (auto i = quick_integer(*token)) return i;
    }
  }
  pos_ = start;
  return std::nullopt;
}

Result<std::string> Reader::read_string_value(std::string_view expected) {
  std::string text;
  if (auto ok = read_string_into(text, expected); !ok) return fail(ok.error());
  return text;
}

Result<void> Reader::read_string_into(std::string& out, std::string_view expected) {
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == '"') {
    auto bytes = parse_string_view();
    if (!bytes) return fail(bytes.error());
    // `out` is assigned only after the string was read without error, so a failed read leaves its
    // old content. The assignment also copies the bytes out of scratch_.
    out.assign(*bytes);
    return {};
  }
  std::size_t start = pos_;
  // Reads the wrong value to its end for two reasons: a syntax error inside it is reported first,
  // and the type error can describe what was found.
  auto v = parse_value(static_cast<int>(open_.size()));
  if (!v) return fail(v.error());
  return fail(type_error(start, *v, expected));
}

Result<double> Reader::read_f64_value() {
  skip_ws();
  std::size_t start = pos_;
  if (pos_ < text_.size() && (text_[pos_] == '-' || is_digit(text_[pos_]))) {
    // A number token goes straight to its double, as parse_number and
    // as_double would give it.
    const Mark before = mark();
    auto token = scan_number();
    if (!token) return fail(token.error());
    if (auto i = quick_integer(*token)) return static_cast<double>(*i);
    if (double d = 0; !token->whole && token_double(*token, d)) return d;
    // scan_number has already consumed the token, so parse_number needs the reader back at its
    // first byte.
    rewind(before);
    auto n = parse_number();
    if (!n) return fail(n.error());
    return n->as_double();
  }
  auto v = parse_value(static_cast<int>(open_.size()));
  if (!v) return fail(v.error());
  if (!v->is_number()) {
    return fail(type_error(start, *v, "f64"));
  }
  return v->as_double();
}

Result<bool> Reader::read_bool_value() {
  skip_ws();
  std::size_t start = pos_;
  // The literals themselves, as parse_value reads them (it looks no further either).
  if (text_.compare(pos_, 4, "true") == 0) {
    pos_ += 4;
    return true;
  }
  if (text_.compare(pos_, 5, "false") == 0) {
    pos_ += 5;
    return false;
  }
  auto v = parse_value(static_cast<int>(open_.size()));
  if (!v) return fail(v.error());
  if (!v->is_bool()) {
    return fail(type_error(start, *v, "a boolean"));
  }
  return v->as_bool();
}

Result<std::int64_t> Reader::read_i64_value() {
  skip_ws();
  std::size_t start = pos_;
  if (pos_ < text_.size() && (text_[pos_] == '-' || is_digit(text_[pos_]))) {
    // A whole number of up to 18 digits is the integer itself; anything else
    // (and every error) is read again below.
    if (auto token = scan_number()) {
      if (auto i = quick_integer(*token)) return *i;
    }
    pos_ = start;
  }
  auto v = parse_value(static_cast<int>(open_.size()));
  if (v) {
    // Reached by whole numbers of 19 digits or more that still fit a signed 64-bit integer.
    if (auto i = v->as_int64(); i && v->is_integer()) return *i;
    // An integer that as_int64 refused lies above INT64_MAX. It is the right kind of value with
    // the wrong size, hence a value error and not a type error.
    if (v->is_integer()) {
      return fail(error_at(start, fmt::format("invalid value: {}, expected i64", describe(*v))));
    }
    if (v->is_float()) {
      // A whole number too large for 64 bits reads as a float; it is a value
      // error for an integer field, while 120.0 or 1.2e2 is a type error.
      std::string_view token = text_.substr(start, pos_ - start);
      if (token.find_first_of(".eE") == std::string_view::npos) {
        return fail(
            error_at(start, fmt::format("invalid value: integer `{}`, expected i64", token)));
      }
    }
    return fail(type_error(start, *v, "i64"));
  }
  // Whole numbers beyond every float (1 followed by 400 digits) are still value errors.
  std::string_view rest = text_.substr(start);
  std::size_t n = 0;
  if (n < rest.size() && rest[n] == '-') ++n;
  while (n < rest.size() && is_digit(rest[n])) ++n;
  // Accepts the run of digits only if no fraction or exponent follows; find_first_of returns n
  // exactly when the byte at n is one of the three. A number such as 1e400 thus keeps the error it
  // already has.
  if (n > 0 && (n == rest.size() || rest.find_first_of(".eE", n) != n)) {
    // A minus sign alone gives n = 1 and is not a number, so it keeps its syntax error as well.
    bool digits = n > (rest[0] == '-' ? 1u : 0u);
    if (digits) {
      pos_ = start + n;
      return fail(error_at(
          start, fmt::format("invalid value: integer `{}`, expected i64", rest.substr(0, n))));
    }
  }
  return fail(v.error());
}

// Reads exactly one value and demands that the text ends after it.
Result<Value> parse(std::string_view text) {
  Reader r(text);
  auto v = r.read_value();
  if (!v) return v;
  if (auto end = r.expect_end(); !end) return fail(end.error());
  return v;
}

// ---------------------------------------------------------------------------
// Number and string forms

void write_integer(std::int64_t value, std::string& out) {
  // The longest results, the smallest signed and the largest unsigned 64-bit integer, take 20
  // characters, so to_chars has room enough.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void write_integer(std::uint64_t value, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void write_number(double value, std::string& out) {
  // JSON has no form for infinity or NaN, so they are written as null and do not read back as
  // numbers.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0.0) {
    // Zero is settled here with its sign, so the code below deals with values that have a non-zero
    // first digit.
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // The shortest digits that read back exactly, as d.ddde±x.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e_at = sci.find('e');
  char digits[24];
  std::size_t n = 0;
  for (std::size_t i = 0; i < e_at; ++i) {
    // Keeps the digits without the point. A double's shortest form has at most 17 of them, so they
    // fit the buffer.
    if (sci[i] != '.') digits[n++] = sci[i];
  }
  int k = 0;
  // from_chars does not accept a plus sign, so it is stepped over; a minus sign is left in and
  // makes k negative.
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), k);
  if (negative) out += '-';
  int ni = static_cast<int>(n);
  // k is the power of ten of the first digit. Values from 10^-5 up to just below 10^16 are written
  // out in plain decimals, the rest with an exponent.
  if (k >= -5 && k <= 15) {
    if (k < 0) {
      out += "0.";
      // 0.00025 is 2.5e-04, so k = -4: three zeros follow the point, then the digits 25.
      out.append(static_cast<std::size_t>(-k - 1), '0');
      out.append(digits, n);
    } else if (k <= ni - 2) {
      // The point falls inside the digits. For 123.45 they are 12345 with k = 2, so three go
      // before the point and two after it.
      out.append(digits, static_cast<std::size_t>(k + 1));
      out += '.';
      out.append(digits + k + 1, n - static_cast<std::size_t>(k + 1));
    } else {
      out.append(digits, n);
      // For 1200 the digits are 12 with k = 3, so 3 - 2 + 1 = 2 zeros are added. The ".0" that
      // follows makes the number read back as a double and not as an integer.
      out.append(static_cast<std::size_t>(k - ni + 1), '0');
      out += ".0";
    }
    return;
  }
  // 1e16 becomes 1e+16 and 1.5e-7 stays 1.5e-7. The exponent alone makes the reader take the token
  // as a float, so no ".0" is needed.
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, n - 1);
  }
  out += 'e';
  out += k < 0 ? '-' : '+';
  write_integer(static_cast<std::int64_t>(k < 0 ? -k : k), out);
}

namespace {
// Bytes that the string form escapes: control characters, quotation mark, reverse solidus.
constexpr std::array<bool, 256> kEscapedBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();
}  // namespace

// Copies the stretches between escaped bytes in one piece. Non-ASCII bytes pass through unchecked,
// so the text has to be valid UTF-8 already if the reader is to accept the result.
void write_string(std::string_view text, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!kEscapedBytes[c]) continue;
    out.append(text.data() + run, i - run);
    // The next stretch starts behind the escaped byte, whose replacement the switch below writes.
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  // Writes what follows the last escaped byte, which is the whole text when nothing was escaped.
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

// ---------------------------------------------------------------------------
// Writer

void Writer::newline_indent() {
  out_ += '\n';
  // Two spaces per open container. end_object and end_array pop their level first, so the closing
  // bracket lines up with the line that opened it.
  out_.append(levels_.size() * 2, ' ');
}

// Puts the comma and line break in front of an item, and is called once before each key, scalar
// and opening bracket. A value straight after its key gets neither, because the key has already
// had them.
void Writer::before_item() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // The outermost value belongs to no container, so it has no separator.
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_ += ',';
  level.empty = false;
  if (pretty_) newline_indent();
}

void Writer::begin_object() {
  // Has to come before the new level is pushed: the comma and the indent belong to the container
  // around this one.
  before_item();
  out_ += '{';
  levels_.push_back({});
}

void Writer::end_object() {
  // The flag is read before the level goes. It keeps an empty object as {} on one line in the
  // pretty style too. A matching begin must have pushed the level.
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  before_item();
  out_ += '[';
  levels_.push_back({});
}

void Writer::end_array() {
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += ']';
}

void Writer::key(std::string_view name) {
  before_item();
  write_string(name, out_);
  out_ += pretty_ ? ": " : ":";
  // Tells before_item to leave the next value on this line, so a key must be followed by exactly
  // one value.
  after_key_ = true;
}

void Writer::null() {
  before_item();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_item();
  out_ += b ? "true" : "false";
}

void Writer::number(double d) {
  before_item();
  write_number(d, out_);
}

void Writer::integer(std::int64_t i) {
  before_item();
  write_integer(i, out_);
}

void Writer::string(std::string_view text) {
  before_item();
  write_string(text, out_);
}

void Writer::value(const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          null();
        } else if constexpr (std::is_same_v<T, bool>) {
          boolean(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          integer(x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          // An unsigned integer is written directly, since converting it for integer() would turn
          // values above INT64_MAX negative.
          before_item();
          write_integer(x, out_);
        } else if constexpr (std::is_same_v<T, double>) {
          number(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          string(x);
        } else if constexpr (std::is_same_v<T, Array>) {
          begin_array();
          for (const auto& item : x) value(item);
          end_array();
        } else {
          begin_object();
          // The members come out in key order, so equal objects give the same text whatever order
          // they were built in, and reading them back finds each insertion hint right.
          for (const auto& [k, item] : x) {
            key(k);
            value(item);
          }
          end_object();
        }
      },
      v.storage());
}

std::string to_compact(const Value& v) {
  std::string out;
  Writer(out, Writer::Style::compact).value(v);
  return out;
}

// No line feed is added after the outermost value; a caller that wants one has to append it.
std::string to_pretty(const Value& v) {
  std::string out;
  Writer(out, Writer::Style::pretty).value(v);
  return out;
}

}  // namespace zib::json
