/*
 * Checks the JSON library from both sides: texts are parsed and written back, and the resulting
 * text or the exact error message is compared. Two small helpers carry most of the plain cases,
 * one giving the compact form of a text and the other its error. The later tests hold the faster
 * routes, namely the typed reads, the member-by-member walk and the written-form cursor, against
 * the general parse or a standard conversion. They sweep lengths and positions so that each
 * boundary of the word-wise scanning is crossed. The random tokens come from a fixed seed, so a
 * failure can be repeated.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "json/written_form.h"

namespace zib::json {
namespace {

// A text that doesn't parse is reported here with its error and gives an empty string, so the
// caller's comparison normally fails as well.
std::string compact(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << (v ? "" : v.error().text);
  return v ? to_compact(*v) : std::string();
}

// The reverse of `compact`: a text that parses is the failure, and the empty string returned then
// matches no expected message.
std::string error_of(std::string_view text) {
  auto v = parse(text);
  EXPECT_FALSE(v) << "parsed: " << text;
  return v ? std::string() : v.error().text;
}

// Finite values use the shortest digits that read back to the same double, with .0 added where the
// text would look like an integer. The table pins both switches to exponent form: 0.00001 is still
// written out but 1e-6 is not, and 1e15 is written out but 1e16 is not. Infinities and NaN have no
// JSON form and become null.
TEST(JsonNumberForm, TableOfFloats) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1200.0, "1200.0"},
      {12.5, "12.5"},
      {0.00123, "0.00123"},
      {0.25, "0.25"},
      {1e-6, "1e-6"},
      {0.00001, "0.00001"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e-7, "1.5e-7"},
      {2.5e300, "2.5e+300"},
      {100000.0, "100000.0"},
      {-3.75, "-3.75"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789012345.6, "123456789012345.6"},
      {1.8446744073709552e19, "1.8446744073709552e+19"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    // A fresh string for each case, because the number is added to the output passed in.
    std::string out;
    write_number(c.value, out);
    EXPECT_EQ(out, c.text) << "for " << c.value;
  }
}

// 100000.0 and 100000 must come back as they were written, one a float and the other an integer.
// The last integer is 2^64, one past the unsigned range, so it turns into a float. -0 without a
// fraction is an integer and loses its sign, while -0.0 keeps it.
TEST(JsonNumberForm, ReadAndWriteKeepKinds) {
  EXPECT_EQ(compact("[1e-6,1e16,100000.0,100000,0.25,-0.0,1.5e-7,2.5e300,12.5,0.00123,1e15,1e-5]"),
            "[1e-6,1e+16,100000.0,100000,0.25,-0.0,1.5e-7,2.5e+300,12.5,0.00123,"
            "1000000000000000.0,0.00001]");
  // Integers keep their kind up to the unsigned 64-bit range; beyond it they are floats.
  EXPECT_EQ(compact("[18446744073709551615,-9223372036854775808,18446744073709551616,-0]"),
            "[18446744073709551615,-9223372036854775808,1.8446744073709552e+19,0]");
  // Equality respects the kind, so an integer never equals a float of the same size; whether an
  // integer was given as signed or unsigned makes no difference.
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_EQ(Value(std::uint64_t{5}), Value(5));
}

TEST(JsonStringForm, EscapesOnlyWhatItMust) {
  // Members come out in byte order, not input order, and é starts with byte 0xC3, so it follows
  // every ASCII name. The tab gets its short escape, U+0001 the long one, and the slash none.
  EXPECT_EQ(compact(R"({"zeta":1,"é":"/\u0001\t","alpha":[1,2]})"),
            "{\"alpha\":[1,2],\"zeta\":1,\"é\":\"/\\u0001\\t\"}");
  std::string out;
  write_string(std::string("q\"b\\\b\f\n\r\t\x1f\x7f/\xe2\x80\x99", 15), out);
  EXPECT_EQ(out, "\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u001f\x7f/\xe2\x80\x99\"");
  // The surrogate pair D83C DFB5 joins into one code point, U+1F3B5, written as the four bytes F0
  // 9F 8E B5 and not as two escapes.
  EXPECT_EQ(compact(R"(["\ud83c\udfb5", "\u00e9"])"), "[\"\xF0\x9F\x8E\xB5\",\"\xC3\xA9\"]");
}

// Empty arrays and objects stay closed on one line at whatever depth; only filled ones are broken
// up and indented.
TEST(JsonPretty, TwoSpaceLayout) {
  auto v = parse(R"({"a":[1,{"b":[]}],"c":{}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_pretty(*v),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    }\n  ],\n  \"c\": {}\n}");
}

TEST(JsonReader, DuplicateMembersKeepTheLaterValue) {
  // The later value wins inside nested objects as well: the outer "a" becomes the object, and
  // within it x ends up as 3.
  EXPECT_EQ(compact(R"({"a":1,"a":{"x":2,"x":3}})"), R"({"a":{"x":3}})");
}

TEST(JsonObject, KeepsKeysOnceInByteOrder) {
  Object o{{"b", 1}, {"a", 2}, {"b", 3}};  // like std::map: the first of repeated keys
  EXPECT_EQ(to_compact(o), R"({"a":2,"b":1})");
  // emplace leaves an existing member alone, so "a" still holds 2 here and changes to 4 only
  // through insert_or_assign.
  EXPECT_FALSE(o.emplace("a", 9).second);
  o.insert_or_assign("a", 4);
  o.insert_or_assign(o.begin(), "c", 5);  // a wrong hint still lands in order
  o["\xC3\xA9"] = Value("e");
  o["B"] = Value(true);
  // Plain byte order puts capital B (0x42) before a (0x61) and é, which starts with 0xC3, at the
  // end.
  EXPECT_EQ(to_compact(o), "{\"B\":true,\"a\":4,\"b\":1,\"c\":5,\"\xC3\xA9\":\"e\"}");
  EXPECT_EQ(o.erase("b"), 1u);
  EXPECT_EQ(o.erase("zz"), 0u);
  EXPECT_EQ(o.count("b"), 0u);
  EXPECT_EQ(o.at("c"), Value(5));
  EXPECT_THROW(o.at("b"), std::out_of_range);
}

// 128 open brackets are accepted and the 129th is refused at its own column, before anything after
// it is read.
TEST(JsonReader, NestingLimit) {
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse(ok));
  std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 129");
  // Far deeper input fails the same way without exhausting the stack.
  EXPECT_NE(error_of(std::string(100000, '[')).find("recursion limit exceeded"), std::string::npos);
}

// Columns count from one. Running out of text is reported one past the last character: {"a":1 has
// six characters, so column 7. A bad character is named at its own place, as with the 1 in [01] at
// column 3, but a number out of range is named where it starts. A raw line break inside a string
// still belongs to the line it ends.
TEST(JsonReader, SyntaxErrorsNameLineAndColumn) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[1,2,]", "trailing comma at line 1 column 6"},
      {"{\"a\":1,\n}", "trailing comma at line 2 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
      {"[1,\n  2", "EOF while parsing a list at line 2 column 4"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1e400]", "number out of range at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1] x", "trailing characters at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// Strings are scanned sixteen or eight bytes at a time: every kind of byte that
// ends a plain run must be found at every place within and across those words,
// in values and in member names.
TEST(JsonReader, StringsEndingTheirPlainRunAnywhere) {
  struct Special {
    std::string text;  // as written in the JSON
    std::string read;  // what it decodes to
  } specials[] = {
      {"\\n", "\n"}, {"\\\"", "\""}, {"\xc3\xa9", "\xc3\xa9"}, {"\\u00e9", "\xc3\xa9"}, {"", ""}};
  // The special part moves through 40 plain letters, so it meets every offset of more than two
  // sixteen-byte words while the amount of plain text stays the same. The last entry is empty and
  // covers a string with nothing special in it.
  for (const Special& special : specials) {
    for (std::size_t at = 0; at <= 40; ++at) {
      const std::string before(at, 'a'), after(40 - at, 'b');
      const std::string text = "\"" + before + special.text + after + "\"";
      const std::string expected = before + special.read + after;
      auto v = parse("[" + text + "]");
      ASSERT_TRUE(v) << text;
      EXPECT_EQ(v->as_array()[0].as_string(), expected) << text;
      const std::string object = "{" + text + ":1}";
      Reader r(object);
      ASSERT_TRUE(r.begin_object("a map"));
      auto name = r.next_member_name();
      // Two layers are checked: the outer one fails on a syntax error, the inner one is empty at
      // the end of the object. Only then is the name itself compared.
      ASSERT_TRUE(name && *name) << text;
      EXPECT_EQ(**name, expected) << text;
      // The written-form cursor takes the string only when it has no escape.
      WrittenCursor cursor(text, 0);
      std::string_view plain;
      // Only the entries written with a backslash have to be decoded. The é given as raw UTF-8 can
      // be handed out as it stands, so the cursor must take it.
      const bool escaped = special.text.starts_with('\\');
      ASSERT_EQ(cursor.take_plain_string(plain), !escaped) << text;
      if (!escaped) {
        EXPECT_EQ(plain, expected) << text;
        EXPECT_EQ(cursor.offset(), text.size()) << text;
      }
    }
  }
  // A control character or an invalid byte is still found wherever it stands,
  // and the cursor leaves such a string to the reader.
  for (std::size_t at = 0; at <= 40; ++at) {
    const std::string lead(at, 'a');
    // Four ways to be invalid: a control character, a byte that never occurs in UTF-8, a lead byte
    // whose continuation is missing because a letter follows, and an encoded surrogate, which
    // UTF-8 forbids.
    for (const char* bad : {"\x01", "\xff", "\xc3", "\xed\xa0\x80"}) {
      const std::string text = "\"" + lead + bad + "bcdefghij\"";
      std::string_view plain;
      EXPECT_FALSE(WrittenCursor(text, 0).take_plain_string(plain)) << text;
    }
    std::string_view cut;
    // Without a closing quote the cursor must stop at the end of the text and refuse, whatever the
    // length of the run before it.
    EXPECT_FALSE(WrittenCursor("\"" + lead, 0).take_plain_string(cut)) << at;
    // The opening quote is column 1 and the letters follow, so the bad byte stands at `at` + 2:
    // after five letters, column 7. The literal is split because a hex escape would otherwise
    // swallow the letters b to f as further digits.
    EXPECT_EQ(error_of("\"" + lead +
                       "\x01"
                       "bcdefghij\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(at + 2));
    EXPECT_EQ(error_of("\"" + lead +
                       "\xff"
                       "bcdefghij\""),
              "invalid UTF-8 in string at line 1 column " + std::to_string(at + 2));
  }
}

TEST(JsonReader, WhiteSpaceRunsOfAnyLength) {
  for (std::size_t n = 0; n <= 20; ++n) {
    const std::string spaces(n, ' ');
    const std::string text = "{" + spaces + "\"a\"" + spaces + ":" + spaces + "[" + spaces + "1" +
                             "\n" + spaces + "\t," + spaces + "\r\n2" + spaces + "]" + spaces +
                             "}" + spaces;
    EXPECT_EQ(compact(text), R"({"a":[1,2]})") << n;
  }
  EXPECT_EQ(error_of("[1,\n" + std::string(13, ' ') + "x]"), "expected value at line 2 column 14");
}

// White space is skipped sixteen bytes at a time: runs of every length and mix,
// ending anywhere in a word or in the text's last bytes, stop exactly at the
// next token.
TEST(JsonReader, MixedWhiteSpaceStopsAtTheNextByte) {
  const std::string cycle = " \t \r  \n ";
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string run;
    for (std::size_t i = 0; i < n; ++i) run += cycle[i % cycle.size()];
    const std::size_t lines = static_cast<std::size_t>(std::count(run.begin(), run.end(), '\n'));
    const std::size_t last_line = run.rfind('\n');
    // Without a line break the x follows the bracket and n blanks, at column 2 + n. Otherwise only
    // what comes after the last break counts: for n = 10 that break is at index 6, so three blanks
    // follow it and x is at column 4. Tabs and carriage returns count as one column each.
    const std::size_t column = last_line == std::string::npos ? 2 + n : n - last_line;
    EXPECT_EQ(error_of("[" + run + "x]"), "expected value at line " + std::to_string(1 + lines) +
                                              " column " + std::to_string(column))
        << n;
    // The same run is also put before the first token and after the last, where the skipping has
    // to end with the text itself.
    EXPECT_EQ(compact(run + "[" + run + "7" + run + "]" + run), "[7]") << n;
  }
}

// Number tokens whose digits and power of ten are exact doubles are converted
// without the general conversion; every token must still give the double the
// general conversion gives, bit for bit, and integers keep their kinds.
TEST(JsonReader, NumbersMatchTheGeneralConversion) {
  // The reference is the standard library's conversion, which rounds correctly to the nearest
  // double.
  auto general = [](const std::string& token) {
    double d = 0;
    std::from_chars(token.data(), token.data() + token.size(), d);
    return d;
  };
  // One token is read by four routes: the general parse, the typed float read and the cursor's
  // float and integer reads. Each has a reader or cursor of its own, since a read moves it
  // forward.
  auto check = [&](const std::string& token) {
    auto v = parse(token);
    ASSERT_TRUE(v) << token;
    Reader typed(token);
    auto d = typed.read_f64_value();
    ASSERT_TRUE(d) << token;
    const bool whole = token.find_first_of(".eE") == std::string::npos;
    // The written-form cursor takes floats only where the text has a fraction
    // or an exponent and integers of up to 18 digits, as the reader gives them.
    WrittenCursor floats(token, 0), integers(token, 0);
    double quick = 0;
    ASSERT_EQ(floats.take_float(quick), !whole) << token;
    if (!whole) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(quick), std::bit_cast<std::uint64_t>(*d)) << token;
      EXPECT_EQ(floats.offset(), token.size()) << token;
    }
    std::int64_t quick_integer = 0;
    // The sign isn't counted as a digit. Eighteen digits reach at most 999999999999999999, which
    // is below 2^63, so such an integer can't overflow; longer ones are refused by the cursor even
    // where they would fit.
    const bool short_whole = whole && token.size() - (token[0] == '-' ? 1 : 0) <= 18;
    ASSERT_EQ(integers.take_integer(quick_integer), short_whole) << token;
    if (short_whole) {
      EXPECT_EQ(quick_integer, v->as_int64()) << token;
      EXPECT_EQ(integers.offset(), token.size()) << token;
    }
    if (whole && v->is_integer()) {
      std::int64_t i = 0;
      std::uint64_t u = 0;
      // The signed range is tried first, and only integers beyond it, such as 9223372036854775808,
      // are compared as unsigned.
      if (std::from_chars(token.data(), token.data() + token.size(), i).ec == std::errc()) {
        EXPECT_EQ(v->as_int64(), i) << token;
        EXPECT_EQ(*d, static_cast<double>(i)) << token;
      } else {
        std::from_chars(token.data(), token.data() + token.size(), u);
        EXPECT_EQ(std::get<std::uint64_t>(v->storage()), u) << token;
      }
      // Whole tokens kept as integers are done here. Those past the unsigned range, such as
      // 18446744073709551616, have become floats and go on to the comparison below.
      return;
    }
    ASSERT_TRUE(v->is_float()) << token;
    // The bits are compared because == would let 0.0 pass for -0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v->as_double()),
              std::bit_cast<std::uint64_t>(general(token)))
        << token;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*d), std::bit_cast<std::uint64_t>(general(token)))
        << token;
  };
  // The list gathers the places where a quick conversion could go wrong: signed zeros, 2^53 and
  // its neighbour that no double can hold, 1e22 as the last exact power of ten and 1e23 after it,
  // the step from 18 to 19 digits, both integer limits, and the largest and smallest doubles.
  for (const char* token : {"0",
                            "-0",
                            "0.0",
                            "-0.0",
                            "0e0",
                            "-0e-999",
                            "0.000",
                            "7",
                            "-7",
                            "183.27",
                            "0.0123",
                            "4.35",
                            "0.1",
                            "0.30000000000000004",
                            "1e22",
                            "1e23",
                            "1e-22",
                            "1.5e-23",
                            "9007199254740992.0",
                            "9007199254740993.0",
                            "9007199254740992e1",
                            "0.9007199254740993",
                            "123456789012345678",
                            "999999999999999999",
                            "1000000000000000000",
                            "9223372036854775807",
                            "-9223372036854775808",
                            "9223372036854775808",
                            "18446744073709551615",
                            "18446744073709551616",
                            "1234567890123456789.5",
                            "1.50000000000000000000000",
                            "0.00000000000000000000000000001",
                            "1.7976931348623157e308",
                            "2.2250738585072014e-308",
                            "5e-324",
                            "4.9406564584124654e-324",
                            "1E+2",
                            "1e-0",
                            "100000.0",
                            "1e+16"}) {
    check(token);
  }
  // Random tokens of every length of digits and exponent around the exact range.
  std::mt19937_64 random(30);
  auto digits = [&](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('0' + random() % 10);
    return text;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string whole = digits(1 + random() % 20);
    // JSON allows no leading zeros, so they are cut: 0012 becomes 12. If all digits are zeros the
    // search finds nothing, and the limit of size minus one keeps a single 0.
    whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size() - 1));
    std::string token = (random() % 4 == 0 ? "-" : "") + whole;
    // About seven tokens in eight get a fraction and one in three an exponent from 0 to 39 with
    // either sign, so tokens fall on both sides of the exact range.
    if (random() % 8 != 0) token += "." + digits(1 + random() % 20);
    if (random() % 3 == 0) {
      token += (random() % 2 ? "e-" : "e") + std::to_string(random() % 40);
    }
    check(token);
  }
}

// The typed reads take their quick ways only where the general reading succeeds
// with the same value; elsewhere they fail as it does.
TEST(JsonReader, TypedReadsFailAsTheGeneralReading) {
  // The two typed reads may fail differently on the same text: for 01 the float read names the
  // second digit, while the integer read refuses the whole token from column 1. 12.0 and 1e2 are
  // never taken as integers, even though their values are whole.
  struct Case {
    const char* text;
    const char* f64;  // the error of read_f64_value, or "" when it reads
    const char* i64;
  } cases[] = {
      {"01", "invalid number at line 1 column 2",
       "invalid value: integer `01`, expected i64 at line 1 column 1"},
      {"-", "EOF while parsing a value at line 1 column 2",
       "EOF while parsing a value at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 3",
       "EOF while parsing a value at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 1", "number out of range at line 1 column 1"},
      {"12.0", "", "invalid type: floating point `12.0`, expected i64 at line 1 column 1"},
      {"1e2", "", "invalid type: floating point `100.0`, expected i64 at line 1 column 1"},
      {"9223372036854775808", "",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected f64 at line 1 column 1",
       "invalid type: boolean `true`, expected i64 at line 1 column 1"},
  };
  for (const Case& c : cases) {
    Reader f(c.text);
    auto d = f.read_f64_value();
    EXPECT_EQ(d ? std::string() : d.error().text, c.f64) << c.text;
    Reader i(c.text);
    auto n = i.read_i64_value();
    EXPECT_EQ(n ? std::string() : n.error().text, c.i64) << c.text;
  }
  // Literals read as booleans only whole; the reader stands after them.
  for (const char* text : {"true ,", "false]", "tru", "nul", "\"true\""}) {
    Reader quick(text);
    auto b = quick.read_bool_value();
    // The general parser would reject what follows the literal, so it gets only the part before
    // the first blank, comma or bracket. Without one of these the whole text is used.
    auto v = parse(std::string(text).substr(0, std::string_view(text).find_first_of(" ,]")));
    if (v && v->is_bool()) {
      ASSERT_TRUE(b) << text;
      EXPECT_EQ(*b, v->as_bool()) << text;
      // The read must stop right behind the literal, at offset 4 for "true ," and 5 for "false]",
      // leaving the separator for the next read.
      EXPECT_EQ(quick.offset(), std::string_view(text).find_first_of(" ,]")) << text;
    } else {
      EXPECT_FALSE(b) << text;
    }
  }
  EXPECT_EQ(Reader("tru").read_bool_value().error().text,
            "EOF while parsing a value at line 1 column 4");
}

// Walking an object member by member takes its usual members a quicker way;
// it must read the same names and fail with the same errors, at the same
// places, as reading the whole value.
TEST(JsonReader, MemberWalkReadsAndFailsAsTheValueReader) {
  // Rebuilds the object through the member walk and returns either its compact form or the first
  // error as text, so that success and failure can both be compared as one string.
  auto walk = [](std::string_view text) -> std::string {
    Reader r(text);
    if (auto ok = r.begin_object("a map"); !ok) return ok.error().text;
    Object members;
    for (;;) {
      auto name = r.next_member_name();
      if (!name) return name.error().text;
      if (!*name) break;
      std::string key(**name);
      auto v = r.read_value();
      if (!v) return v.error().text;
      // Replacing an earlier member keeps the rule that the later of two equal names wins, as the
      // whole-value reader does.
      members.insert_or_assign(std::move(key), std::move(*v));
    }
    // The walk ends at the closing brace, so anything after it, like the x in the list below, is
    // found only by this call.
    if (auto end = r.expect_end(); !end) return end.error().text;
    return to_compact(members);
  };
  for (const char* text : {
           R"({"a":1,"b":[2]})",
           "{ \"a\" :\n 1 ,\r\n\t\"b\":2 }",
           "{}",
           "{ }",
           R"({"a\nb":1,"\u00e9":2,"\"":3})",
           "{\"\xc3\xa9\":1}",
           R"({"":1})",
           R"({"a":1,})",
           "{\"a\":1,\n  }",
           R"({"a" 1})",
           R"({"a":1 "b":2})",
           R"({"a":1;"b":2})",
           R"({1:2})",
           R"({"a":1,,"b":2})",
           R"({"a":1,2:3})",
           R"({"a)",
           R"({"a")",
           R"({"a":)",
           R"({"a":1)",
           "{\"a\":1,\n",
           R"({"a\q":1})",
           "{\"a\x01\":1}",
           "{\"a\xff\":1}",
           R"({"a":1}x)",
           "{\"abcdefghijklmnopqrstuvwxyz0123456789\" : 1}",
       }) {
    auto whole = parse(text);
    // No expected texts are written down: the general parse supplies the result or the error, so
    // each entry checks that the two routes agree, including line and column.
    EXPECT_EQ(walk(text), whole ? to_compact(*whole) : whole.error().text) << text;
  }
}

TEST(JsonWriter, ValueRoundTripsThroughBothForms) {
  const char* text =
      R"({"n":null,"t":true,"f":false,"i":-42,"u":18446744073709551615,"d":-0.5,"s":"\u0000","a":[[],{}]})";
  auto v = parse(text);
  ASSERT_TRUE(v);
  auto from_pretty = parse(to_pretty(*v));
  ASSERT_TRUE(from_pretty);
  // Equal values show that the indented form lost nothing, neither the kinds of the numbers nor
  // the zero byte; the compact texts must then agree too.
  EXPECT_EQ(*from_pretty, *v);
  EXPECT_EQ(to_compact(*from_pretty), to_compact(*v));
}

}  // namespace
}  // namespace zib::json
