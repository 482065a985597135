// Quick steps over JSON in the one form this program writes, for record readers
// that walk a whole record that way and read it again with the general Reader
// whenever a step does not match (so every error and every other form keeps the
// Reader's meaning). A step either matches and moves past what it took, or
// reports false and leaves the cursor where it was.
//
//   NameLiteral     a quoted member name and its colon, compared a word at a time
//   WrittenCursor   white space, single characters, names (with the one space
//                   pretty text puts after them), plain strings, floats
//                   and integers as Reader's typed reads give them
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zib::json {

namespace detail {
// The first byte at or after `i` that ends a run of plain string bytes (a
// quotation mark, a backslash, a control character or a non-ASCII byte), or
// the size of `text`.
std::size_t plain_run_end(std::string_view text, std::size_t i);
// The first byte at or after `i` that is not white space, or the size of `text`.
std::size_t ws_run_end_slow(std::string_view text, std::size_t i);
// Length of the valid UTF-8 sequence at the start of `s`, or 0 when invalid.
std::size_t utf8_sequence_length(std::string_view s);
// The finite double nearest a number token by a full decimal conversion;
// false when there is none.
bool converted_double(std::string_view token, double& out);

// The double of a number token with a fraction or an exponent as Reader reads
// it, given its significant digits (when they fit 19 digits) and power of ten;
// false when the token has no finite double. When the digits and the power of
// ten are both exact doubles, one multiplication or division, rounded once,
// gives the same double as the full conversion.
inline bool token_double(std::string_view token, bool digits_fit, std::uint64_t digits,
                         int exponent, bool negative, double& out) {
  static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (!digits_fit ||
      (digits != 0 && (digits > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22))) {
    return converted_double(token, out);
  }
  double d = 0.0;
  if (digits != 0) {
    d = static_cast<double>(digits);
    d = exponent < 0 ? d / powers[-exponent] : d * powers[exponent];
  }
  out = negative ? -d : d;
  return true;
}

inline bool is_ws(char c) {
  constexpr std::uint64_t ws = (1ull << ' ') | (1ull << '\t') | (1ull << '\n') | (1ull << '\r');
  const auto byte = static_cast<unsigned char>(c);
  return byte <= ' ' && ((ws >> byte) & 1) != 0;
}
inline bool is_digit(char c) {
  return static_cast<unsigned char>(c - '0') < 10;
}
}  // namespace detail

// `"name":` as up to three little-endian words and the masks of the bytes it
// covers, so that a cursor standing on a name tells in one compare whether it
// is this one.
class NameLiteral {
 public:
  static constexpr std::size_t kMaxBytes = 24;

  constexpr explicit NameLiteral(std::string_view name) : size_(name.size() + 3) {
    if (size_ > kMaxBytes) throw "member name too long for a literal";  // stops the compilation
    auto byte_at = [&](std::size_t i) -> unsigned char {
      if (i == 0 || i == name.size() + 1) return '"';
      if (i == name.size() + 2) return ':';
      return static_cast<unsigned char>(name[i - 1]);
    };
    for (std::size_t i = 0; i < size_; ++i) {
      words_[i / 8] |= std::uint64_t{byte_at(i)} << (8 * (i % 8));
      masks_[i / 8] |= std::uint64_t{0xFF} << (8 * (i % 8));
    }
  }

  constexpr std::size_t size() const { return size_; }
  constexpr std::uint64_t word(std::size_t i) const { return words_[i]; }
  constexpr std::uint64_t mask(std::size_t i) const { return masks_[i]; }
  constexpr unsigned char byte(std::size_t i) const {
    return static_cast<unsigned char>(words_[i / 8] >> (8 * (i % 8)));
  }

 private:
  std::size_t size_;
  std::array<std::uint64_t, 3> words_{};
  std::array<std::uint64_t, 3> masks_{};
};

class WrittenCursor {
 public:
  WrittenCursor(std::string_view text, std::size_t offset)
      : text_(text), p_(text.data() + offset), end_(text.data() + text.size()) {}

  std::size_t offset() const { return static_cast<std::size_t>(p_ - text_.data()); }
  void move_to(std::size_t offset) { p_ = text_.data() + offset; }

  // Pretty text puts one space after each colon and a line feed and fewer than
  // eight spaces before each member: both are taken here, longer runs further on.
  void skip_ws() {
    if (p_ >= end_ || !detail::is_ws(*p_)) return;
    if (*p_ == '\n') ++p_;
    if (end_ - p_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      const std::uint64_t not_spaces = w ^ 0x2020202020202020ull;  // zero bytes where spaces are
      if (not_spaces != 0) {
        p_ += std::countr_zero(not_spaces) / 8;
        if (!detail::is_ws(*p_)) return;
      }
    }
    move_to(detail::ws_run_end_slow(text_, offset()));
  }
  // True (and the character taken) when it stands next.
  bool take(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  // The same after any white space; written text mostly has none there.
  bool take_after_ws(char c) {
    if (take(c)) return true;
    skip_ws();
    return take(c);
  }
  bool take_word(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }
  bool take_bool(bool& out) {
    if (take_word("true")) {
      out = true;
      return true;
    }
    if (take_word("false")) {
      out = false;
      return true;
    }
    return false;
  }

  bool take_name(const NameLiteral& name) {
    if (static_cast<std::size_t>(end_ - p_) >= NameLiteral::kMaxBytes) {
      std::uint64_t w[3];
      std::memcpy(w, p_, sizeof w);
      if ((w[0] & name.mask(0)) != name.word(0) || (w[1] & name.mask(1)) != name.word(1) ||
          (w[2] & name.mask(2)) != name.word(2)) {
        return false;
      }
    } else {
      if (static_cast<std::size_t>(end_ - p_) < name.size()) return false;
      for (std::size_t i = 0; i < name.size(); ++i) {
        if (static_cast<unsigned char>(p_[i]) != name.byte(i)) return false;
      }
    }
    p_ += name.size();
    // Pretty text puts one space after the colon.
    if (p_ < end_ && *p_ == ' ') ++p_;
    return true;
  }

  // A string without escapes or control characters (valid UTF-8 allowed): its
  // bytes, a view into the text.
  bool take_plain_string(std::string_view& out) {
    if (p_ >= end_ || *p_ != '"') return false;
    const std::size_t start = offset() + 1;
    std::size_t i = detail::plain_run_end(text_, start);
    while (i < text_.size() && static_cast<unsigned char>(text_[i]) >= 0x80) {
      const std::size_t n = detail::utf8_sequence_length(text_.substr(i));
      if (n == 0) return false;
      i = detail::plain_run_end(text_, i + n);
    }
    if (i >= text_.size() || text_[i] != '"') return false;
    out = text_.substr(start, i - start);
    move_to(i + 1);
    return true;
  }

  // A whole number of up to 18 digits: what Reader::take_integer gives.
  bool take_integer(std::int64_t& out) {
    const char* p = p_;
    const bool negative = p < end_ && *p == '-';
    p += negative;
    if (p >= end_ || !detail::is_digit(*p)) return false;
    // Unsigned, so that the 19th digit, taken before the count refuses it,
    // cannot overflow.
    std::uint64_t magnitude = 0;
    if (*p == '0') {
      ++p;
    } else {
      const char* const first = p;
      while (p < end_ && detail::is_digit(*p)) {
        magnitude = magnitude * 10 + std::uint64_t(*p - '0');
        if (++p - first > 18) return false;
      }
    }
    if (p < end_ && (detail::is_digit(*p) || *p == '.' || *p == 'e' || *p == 'E')) return false;
    const auto value = static_cast<std::int64_t>(magnitude);  // at most 18 digits
    out = negative ? -value : value;
    p_ = p;
    return true;
  }

  // A number with a fraction or an exponent: the double Reader::take_float and
  // Reader::read_f64_value give it.
  bool take_float(double& out) {
    const char* const end = end_;
    const char* p = p_;
    const bool negative = p < end && *p == '-';
    p += negative;
    if (p >= end || !detail::is_digit(*p)) return false;
    std::uint64_t digits = 0;
    std::ptrdiff_t counted = 0;  // beyond 19 digits, `digits` may have wrapped
    int exponent = 0;
    if (*p == '0') {
      ++p;
      if (p < end && detail::is_digit(*p)) return false;
    } else {
      const char* const first = p;
      for (; p < end && detail::is_digit(*p); ++p) digits = digits * 10 + (*p - '0');
      counted = p - first;
    }
    bool whole = true;
    if (p < end && *p == '.') {
      ++p;
      if (p >= end || !detail::is_digit(*p)) return false;
      const char* fraction = p;
      if (digits == 0) {
        // Leading zeros of a fraction only move the power of ten.
        while (p < end && *p == '0') ++p;
        exponent -= static_cast<int>(p - fraction);
        fraction = p;
      }
      for (; p < end && detail::is_digit(*p); ++p) digits = digits * 10 + (*p - '0');
      counted += p - fraction;
      exponent -= static_cast<int>(p - fraction);
      whole = false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      bool negative_exponent = false;
      if (p < end && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
      if (p >= end || !detail::is_digit(*p)) return false;
      int written = 0;
      for (; p < end && detail::is_digit(*p); ++p) {
        if (written < 100000) written = written * 10 + (*p - '0');
      }
      exponent += negative_exponent ? -written : written;
      whole = false;
    }
    if (whole) return false;
    if (!detail::token_double(std::string_view(p_, static_cast<std::size_t>(p - p_)), counted <= 19,
                              digits, exponent, negative, out)) {
      return false;
    }
    p_ = p;
    return true;
  }

 private:
  std::string_view text_;
  const char* p_;
  const char* end_;
};

}  // namespace zib::json
