/*
 * Pins down which texts the JSON parser accepts, what it builds from them, and the message and
 * place of each refusal. Tables of texts go through parse(), and the outcome is compared by
 * message and position, by number kind, or by writing the Value back as compact text. Where the
 * path of a failure matters, the refused text is read a second time with a TextIn, since
 * ParseError has no path. The last test leaves the parser aside and holds the string scan against
 * a plain byte loop.
 */
#include "base/json/parse.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json/reader.hpp"
#include "base/json/scan.hpp"
#include "base/json/write.hpp"

namespace rez::json {

TEST(JsonParse, SyntaxErrorsCarryMessageLineAndColumn) {
  struct Case {
    std::string text;
    const char* message;
    std::size_t line, column;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"   \n", "EOF while parsing a value", 2, 0},
      {"hello", "expected value", 1, 1},
      {"\xEF\xBB\xBF{}", "expected value", 1, 1},
      {"nope", "expected ident", 1, 2},
      {"nul", "EOF while parsing a value", 1, 3},
      {"{\n  \"a\": tru\n}", "expected ident", 3, 0},
      {"[1,]", "trailing comma", 1, 4},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"[1", "EOF while parsing a list", 1, 2},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"{\"a\":1 \"b\"}", "expected `,` or `}`", 1, 8},
      {"{1:2}", "key must be a string", 1, 2},
      {"{\"a\":1,2}", "key must be a string", 1, 8},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"\"\\x\"", "invalid escape", 1, 3},
      {"\"\\u12G4\"", "invalid escape", 1, 7},
      {"\"\\u12", "EOF while parsing a string", 1, 5},
      {"\"\\ud800\"", "unexpected end of hex escape", 1, 8},
      {"\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"\xff\"", "invalid unicode code point", 1, 3},
      {"01", "invalid number", 1, 2},
      {"-", "EOF while parsing a value", 1, 1},
      {"-x", "invalid number", 1, 2},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.a", "invalid number", 1, 3},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+x", "invalid number", 1, 4},
      {"1e400", "number out of range", 1, 5},
      {"-1e400", "number out of range", 1, 6},
      {"[1] x", "trailing characters", 1, 5},
      {"{} {}", "trailing characters", 1, 4},
      {"1\f", "trailing characters", 1, 2},
      {"\"\xC3\xA9\" x", "trailing characters", 1, 6},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().line, c.line) << c.text;
    EXPECT_EQ(r.error().column, c.column) << c.text;
  }
  EXPECT_EQ(parse("[1 2]").error().text(), "expected `,` or `]` at line 1 column 4");
}

TEST(JsonParse, NestingStopsAtTheHundredTwentyEighthLevel) {
  // 127 open levels still pass. With one more, the 128th bracket is refused as it opens, hence
  // column 128, before a closing bracket is reached.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 128");
  std::string objs;
  // These objects are never closed, so the message also shows that the depth is checked at the
  // opening brace: otherwise the text would fail with an EOF message.
  for (int i = 0; i < 128; ++i) objs += "{\"a\":";
  EXPECT_EQ(parse(objs).error().message, "recursion limit exceeded");
}

TEST(JsonParse, NumbersKeepTheirKinds) {
  struct Case {
    const char* text;
    Kind kind;
  };
  // The integer rows sit on the edges of the 64-bit ranges: 2^64-1 is the largest Uint and -2^63
  // the smallest Int, and one step beyond either gives a Float instead of a failure. A fraction or
  // an exponent makes a Float even when the number is whole, as in `1.0` and `1e2`.
  const Case cases[] = {
      {"0", Kind::Uint},
      {"18446744073709551615", Kind::Uint},
      {"-1", Kind::Int},
      {"-9223372036854775808", Kind::Int},
      {"-9223372036854775809", Kind::Float},
      {"18446744073709551616", Kind::Float},
      {"-0", Kind::Float},
      {"1.0", Kind::Float},
      {"1e2", Kind::Float},
      {"1E-2", Kind::Float},
      {"1e-400", Kind::Float},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->kind(), c.kind) << c.text;
  }
  // A double cannot hold this value and would round it to 2^64, so equality shows that the digits
  // were kept as an integer.
  EXPECT_EQ(parse("18446744073709551615")->as_uint(), UINT64_MAX);
  EXPECT_EQ(parse("-9223372036854775808")->as_int(), INT64_MIN);
  // -0.0 compares equal to 0.0, so only the sign bit can tell that the minus was kept.
  EXPECT_TRUE(std::signbit(parse("-0")->as_float()));
  // Too small a number becomes zero, while too large a one, such as `1e400`, is refused.
  EXPECT_EQ(parse("1e-400")->as_float(), 0.0);
  EXPECT_EQ(parse("1.7976931348623157e308")->as_float(), 1.7976931348623157e308);
  EXPECT_EQ(parse("0.1")->as_float(), 0.1);
  // 2^64 is a power of two and so exact as a double, which makes the plain comparison sound.
  EXPECT_EQ(parse("18446744073709551616")->as_float(), 18446744073709551616.0);
}

TEST(JsonParse, StringsAndRepeatedKeys) {
  // The raw literal leaves the escapes for the parser to decode. The surrogate pair joins into one
  // code point, 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which is four bytes in UTF-8.
  auto s = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->as_string(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");

  auto o = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(o);
  EXPECT_EQ(write(*o), R"({"a":3,"b":2})");

  // The same in an object large enough to be indexed.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // One repeat hits a key in the middle and the other the last key, and each changes the type of
  // the value from number to string or null.
  big += "\"k3\":\"again\",\"k39\":null}";
  auto b = parse(big);
  ASSERT_TRUE(b);
  // The text holds 42 pairs, of which two are repeats. A wrong count ends the test here, before
  // the members are reached by index.
  ASSERT_EQ(b->as_object().size(), 40u);
  EXPECT_EQ(b->as_object().members()[3].second, Value("again"));
  EXPECT_TRUE(b->as_object().members()[39].second.is_null());
}

TEST(JsonParse, PrefixReadsOnlyTheFirstValueAndRoundTrips) {
  std::size_t used = 0;
  auto r = parse_prefix("  {\"a\":[1,2]} trailing", &used);
  ASSERT_TRUE(r);
  // Two leading spaces and the 11 bytes of the object; the space after it is not counted.
  EXPECT_EQ(used, 13u);
  // The keys are not in alphabetical order, so the round trip also shows that members keep the
  // order of the text.
  const char* doc = R"({"s":"x\ny","i":-3,"u":3,"f":0.5,"e":1e16,"b":false,"n":null,"a":[{},[]]})";
  EXPECT_EQ(write(*parse(doc)), R"({"s":"x\ny","i":-3,"u":3,"f":0.5,"e":1e16,"b":false,"n":null,"a":[{},[]]})");
  EXPECT_EQ(write(*parse(" \t\r\n[ 1 , 2 ]\n")), "[1,2]");
}

// What the reader accepts and refuses, with the path, message and place of
// each refusal: UTF-8 is checked as a string is scanned, arrays and objects
// gather their items before they are built, and neither may change a verdict.
TEST(JsonParse, VerdictsOnStringsArraysAndObjects) {
  struct Case {
    std::string text;
    std::string verdict;  // "OK <compact form>" or the refusal's detail
  };
  // Bad UTF-8 is reported only at the closing quote: in the row with 0xC3 0x28 the faulty bytes
  // are at columns 2 and 3, the failure at 4. A control byte or bad escape met before that quote
  // therefore wins, as in the rows where 0xFF is followed by 0x01 or `\q`.
  const Case cases[] = {
      {"\"\xC3\xA9\"", "OK \"\xC3\xA9\""},
      {"\"\xC3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xE0\x80\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
      {"\"\xF0\x9F\x98\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
      {"\"a\xC3\\n\"", "invalid unicode code point at line 1 column 6"},
      {"\"\xFF\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xFF\\q\"", "invalid escape at line 1 column 4"},
      {"\"\xC3\xA9\\u00e9\xC3\"", "invalid unicode code point at line 1 column 11"},
      {"\"\\ud83d\\ude00\"", "OK \"\xF0\x9F\x98\x80\""},
      {"\"\\ud83d\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ude00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"[1,2", "[2]: EOF while parsing a list at line 1 column 4"},
      {"[1,2,]", "[2]: trailing comma at line 1 column 6"},
      {"[1 2]", "[1]: expected `,` or `]` at line 1 column 4"},
      {"[,1]", "[0]: expected value at line 1 column 2"},
      {"[", "[0]: EOF while parsing a list at line 1 column 1"},
      {"[]", "OK []"},
      {"[[[]]]", "OK [[[]]]"},
      {"[{}]", "OK [{}]"},
      {"{\"a\":1,\"a\":2,\"b\":[1,{\"a\":3}]}", "OK {\"a\":2,\"b\":[1,{\"a\":3}]}"},
      {"{\"a\":[1,}", "a[1]: expected value at line 1 column 9"},
      {"{\"a\":{\"b\":tru}}", "a.b: expected ident at line 1 column 14"},
      {"[\"x\",\"\xFF\"]", "[1]: invalid unicode code point at line 1 column 8"},
      {"{\"k\":\"v\",\"k\":\"w\"}", "OK {\"k\":\"w\"}"},
      {"[1e400]", "[0]: number out of range at line 1 column 6"},
      {"[18446744073709551615,-9223372036854775808,-9223372036854775809,123456789012345678901234,"
       "9999999999999999999,10000000000000000000,0,-0]",
       "OK [18446744073709551615,-9223372036854775808,-9.223372036854776e18,1.2345678901234569e23,"
       "9999999999999999999,10000000000000000000,0,-0.0]"},
      {"[1234567890123456789,12345678901234567890]", "OK [1234567890123456789,12345678901234567890]"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"[1.]", "[0]: invalid number at line 1 column 4"},
      {"[00]", "[0]: invalid number at line 1 column 3"},
      {"[-0,0.5,1e-400,18446744073709551616]", "OK [-0.0,0.5,0.0,1.8446744073709552e19]"},
      {"{\"a\":1,\"b\":2,\"c\":3,\"d\":4,\"e\":5,\"f\":6,\"g\":7,\"h\":8,\"i\":9,\"j\":10,\"k\":11,\"l\":12,\"m\":13,\"n\":14,\"o\":15,\"p\":16,\"q\":17,\"a\":0,\"q\":[1]}", "OK {\"a\":0,\"b\":2,\"c\":3,\"d\":4,\"e\":5,\"f\":6,\"g\":7,\"h\":8,\"i\":9,\"j\":10,\"k\":11,\"l\":12,\"m\":13,\"n\":14,\"o\":15,\"p\":16,\"q\":[1]}"},
      {"[1,[2,[3,[4,\"x\"]],5],{\"z\":[]}] ", "OK [1,[2,[3,[4,\"x\"]],5],{\"z\":[]}]"},
      {"[1,[2,{\"a\":[0,{\"b\":\"\xFF\"}]}]]", "[1][1].a[1].b: invalid unicode code point at line 1 column 22"},
      {"{\"a\":{\"b\":[1,2,]}}", "a.b[2]: trailing comma at line 1 column 16"},
      {"[0,{\"k\":nul}]", "[1].k: expected ident at line 1 column 12"},
      {"{\"x\":[1,{\"y\":1,}]}", "x[1].?: trailing comma at line 1 column 16"},
      {"[\"a\x01\"]", "[0]: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"{\"a\":\"b\"\n,\n\"c\":[\n1,\n]}", "c[1]: trailing comma at line 5 column 1"},
  };
  for (const auto& c : cases) {
    std::string verdict;
    // v stays in scope in the else branch, where its error is compared with the second reading.
    if (auto v = parse(c.text)) {
      verdict = "OK " + write(*v);
    } else {
      TextIn in(c.text);
      Value ignored;
      // The same two calls in the same order as parse(), so the reader stops at the same failure;
      // end() must not run after a failed value().
      EXPECT_FALSE(in.value(ignored) && in.end()) << c.text;
      // The path names the item the reader was waiting for, even if it never came: `[1,2` fails at
      // [2]. A `?` stands for a member whose key was not yet read, as after the comma in
      // `{"y":1,}`.
      verdict = in.take_error().detail();
      // parse() tells the same refusal, without the path.
      EXPECT_TRUE(verdict.ends_with(v.error().text())) << c.text;
    }
    EXPECT_EQ(verdict, c.verdict) << c.text;
  }
}

// The word-at-a-time scan finds the first stop wherever it falls in a word,
// whatever stands beside it, as a byte-by-byte scan does; the writer's
// check for a text that needs nothing done agrees with it.
TEST(JsonParse, StringScanFindsTheFirstStop) {
  // The bytes from 0x80 up are stops only for the scan that also looks for non-ASCII; the other
  // one passes over them.
  const unsigned char stops[] = {'"', '\\', 0x00, 0x1f, 0x0a, 0x80, 0xc3, 0xff};
  // ' ', '#' and ']' stand just above a stop (a control byte, '"', '\\').
  const unsigned char plain[] = {'a', ' ', 0x21, '#', 0x5b, 0x5d, 0x7f};
  // The reference answer: the index of the first stop, counted from the start of s and not from
  // `from`, or s.size() when there is none.
  auto naive = [](const std::string& s, std::size_t from, bool non_ascii) {
    for (std::size_t i = from; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      // The cast above matters: as a signed char a byte from 0x80 up would be negative and pass
      // for a control byte.
      if (c < 0x20 || c == '"' || c == '\\' || (non_ascii && c >= 0x80)) return i;
    }
    return s.size();
  };
  // Lengths 0 to 20 take in the empty text, texts shorter than eight bytes, and two full runs of
  // eight with up to four bytes left over.
  for (std::size_t len = 0; len <= 20; ++len) {
    for (unsigned char fill : plain) {
      for (unsigned char stop : stops) {
        // With at == len no stop is planted, and the text is plain from end to end.
        for (std::size_t at = 0; at <= len; ++at) {
          std::string s(len, static_cast<char>(fill));
          if (at < len) s[at] = static_cast<char>(stop);
          // A second stop further on must not be found first.
          if (at + 3 < len) s[at + 3] = '"';
          // Starting points beyond the planted stop must not see it any more, and from == len
          // leaves nothing to scan.
          for (std::size_t from = 0; from <= len; ++from) {
            // For example, with len 10, at 4 and stop 0xC3, a quote also stands at 7. From 0 this
            // scan gives 7 and the non-ASCII one below gives 4; from 5 both give 7; from 8 both
            // give 10, the length.
            EXPECT_EQ(detail::scan_string<false>(s.data(), from, s.size()), naive(s, from, false))
                << len << " " << at << " " << int(stop);
            EXPECT_EQ(detail::scan_string<true>(s.data(), from, s.size()), naive(s, from, true))
                << len << " " << at << " " << int(stop);
            // plain_ascii gets only the rest of the text from `from` on, and must be true exactly
            // when the non-ASCII scan finds no stop there; an empty rest counts as plain.
            EXPECT_EQ(detail::plain_ascii(s.data() + from, s.size() - from), naive(s, from, true) == s.size())
                << len << " " << at << " " << int(stop);
          }
        }
      }
    }
  }
}

}  // namespace rez::json
