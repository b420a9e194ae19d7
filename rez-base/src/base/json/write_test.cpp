#include "base/json/write.hpp"

#include "base/json/record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace rez::json {

TEST(JsonWrite, SinglePrecisionFloatsInTheirOwnShortestForm) {
  struct Case {
    float f;
    const char* text;
  } cases[] = {{0.03f, "0.03"}, {1.0f, "1.0"}, {1.1f, "1.1"}, {0.5f, "0.5"}, {3.4028235e38f, "3.4028235e38"},
               {1e-7f, "1e-7"}, {-2.25f, "-2.25"}, {std::numeric_limits<float>::infinity(), "null"}};
  for (const auto& c : cases) EXPECT_EQ(write(Value(detail::float_as_double(c.f))), c.text) << c.text;
}

TEST(JsonWrite, FloatsInShortestRoundTripForm) {
  struct Case {
    double d;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {20.0, "20.0"},
      {-5.0, "-5.0"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e300, "1e300"},
      {1.2345678901234567e20, "1.2345678901234567e20"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.d), c.text) << c.text;
}

// What format_f64 must give for d, told from the library's own shortest
// digits (to_chars in scientific form): empty when the text is right,
// otherwise what is wrong with it.
namespace {
std::string shortest_form_fault(double d, const std::string& text) {
  double back = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
  if (ec != std::errc() || end != text.data() + text.size()) return "does not read as a number";
  if (std::memcmp(&back, &d, sizeof d) != 0) return "reads back as another double";
  char sci[40];
  const char* sci_end = std::to_chars(sci, sci + sizeof sci, std::fabs(d), std::chars_format::scientific).ptr;
  const char* e = std::find(static_cast<const char*>(sci), sci_end, 'e');
  std::string want_digits;
  for (const char* p = sci; p < e; ++p)
    if (*p != '.') want_digits += *p;
  const char* x = e + 1 + (e[1] == '+');
  int exp10 = 0;
  std::from_chars(x, sci_end, exp10);
  const bool exponent_form = exp10 < -5 || exp10 >= 16;
  std::string body = text.substr(d < 0 ? 1 : 0);
  if ((d < 0) != (text[0] == '-')) return "wrong sign";
  const auto epos = body.find('e');
  if (exponent_form != (epos != std::string::npos)) return "wrong form (plain or exponent)";
  if (exponent_form) {
    if (body.substr(epos + 1) != std::to_string(exp10)) return "wrong exponent text";
    body.resize(epos);
  } else {
    const auto dot = body.find('.');
    if (dot == std::string::npos || dot + 1 == body.size()) return "no fraction";
    if (body.size() > dot + 2 && body.back() == '0') return "trailing zero";
    if (body.size() == dot + 2 && body.back() == '0' && want_digits.size() > static_cast<std::size_t>(exp10 + 1))
      return "\".0\" on a value that is not whole";
    if (body[0] == '0' && dot != 1) return "leading zero";
  }
  std::string digits;
  for (char c : body)
    if (c != '.') digits += c;
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  while (digits.size() > want_digits.size() && digits.back() == '0') digits.pop_back();
  if (digits != want_digits) return "digits " + digits + ", shortest are " + want_digits;
  return {};
}
}  // namespace

// Many doubles of each shape the writer treats apart, each checked against
// the shortest form: short decimals (as people and programs write them),
// their neighbours (which are not short), whole values near 2^53, powers of
// two (whose round-trip span is lopsided), the edges of the plain form, and
// arbitrary bit patterns.
TEST(JsonWrite, EveryFloatInItsShortestForm) {
  std::mt19937_64 rng(20261229);
  auto below = [&](std::uint64_t n) { return n ? rng() % n : 0; };
  auto pow10 = [](int k) {
    std::uint64_t p = 1;
    while (k-- > 0) p *= 10;
    return p;
  };
  auto decimal = [](std::uint64_t m, int exp) {
    const std::string t = std::to_string(m) + "e" + std::to_string(exp);
    double d = 0;
    std::from_chars(t.data(), t.data() + t.size(), d);
    return d;
  };
  const std::function<double()> shapes[] = {
      [&] { return decimal(below(pow10(1 + static_cast<int>(below(16))) + 1), -static_cast<int>(below(23))); },
      [&] { return decimal(1 + below(pow10(static_cast<int>(below(18)))), static_cast<int>(below(60)) - 40); },
      [&] {
        const double d = decimal(1 + below(pow10(1 + static_cast<int>(below(15)))), -static_cast<int>(below(23)));
        return below(2) ? std::nextafter(d, 0.0) : std::nextafter(d, 1e300);
      },
      [&] { return 9007199254740992.0 + (static_cast<double>(below(64)) - 32.0); },
      [&] { return std::ldexp(1.0, static_cast<int>(below(2000)) - 1000); },
      [&] {
        const double d = std::ldexp(1.0, static_cast<int>(below(120)) - 60);
        return below(2) ? std::nextafter(d, 0.0) : std::nextafter(d, 1e300);
      },
      [&] {
        double d = below(2) ? 1e-5 : 1e16;
        for (auto n = below(40); n-- > 0;) d = std::nextafter(d, below(2) ? 0.0 : 1e300);
        return d;
      },
      [&] {
        double d;
        do {
          const std::uint64_t bits = rng();
          std::memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d) || d == 0);
        return d;
      },
  };
  int shape = 0;
  for (const auto& make : shapes) {
    int faults = 0;
    for (int i = 0; i < 30000 && faults < 5; ++i) {
      double d = make();
      if (d == 0 || !std::isfinite(d)) continue;
      if (below(2)) d = -d;
      const std::string text = format_f64(d);
      const std::string fault = shortest_form_fault(d, text);
      if (!fault.empty()) {
        ++faults;
        ADD_FAILURE() << "shape " << shape << ": " << text << " for " << std::hexfloat << d << ": " << fault;
      }
    }
    ++shape;
  }
}

TEST(JsonWrite, QuoteEscapesAsTheJsonWriterDoes) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f/", "\"\x7f/\""},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", "\"h\xC3\xA9llo \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out);
  // Plain texts and keys of every short length come out whole, each byte
  // in its place.
  std::string plain;
  for (int len = 0; len <= 40; ++len) {
    EXPECT_EQ(quote(plain), "\"" + plain + "\"");
    EXPECT_EQ(write(Value(Object{{plain, Value(plain)}})), "{\"" + plain + "\":\"" + plain + "\"}");
    plain += "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"[len];
  }
}

TEST(JsonWrite, IllFormedUtf8ComesOutAsReplacementCharacters) {
  // One U+FFFD for each maximal ill-formed subpart; well-formed text beside
  // it is kept, escapes still apply.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"/api/\xff\xfe", "\"/api/" + r + r + "\""},
      {"a\xC3", "\"a" + r + "\""},                                  // cut two-byte sequence at the end
      {"\xE2\x82z", "\"" + r + "z\""},                             // cut three-byte sequence: one subpart
      {"\xF0\x9F\x98\"", "\"" + r + "\\\"\""},                    // cut four-byte sequence, then a quote
      {"\xC0\xAF", "\"" + r + r + "\""},                             // overlong form: two subparts
      {"\xED\xA0\x80", "\"" + r + r + r + "\""},                      // a surrogate
      {"\xF4\x90\x80\x80", "\"" + r + r + r + r + "\""},               // above U+10FFFF
      {"\x80\n\xC3\xA9", "\"" + r + "\\n\xC3\xA9\""},                // stray continuation, escape, é
      {std::string(20, 'x') + "\xff" + std::string(20, 'y'),
       "\"" + std::string(20, 'x') + r + std::string(20, 'y') + "\""},  // inside the eight-byte scan
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << ::testing::PrintToString(c.in);

  // Keys and nested strings too, in both forms.
  Value v = Object{{"k\xff", Array{"v\xfe"}}};
  EXPECT_EQ(write(v), "{\"k" + r + "\":[\"v" + r + "\"]}");
  EXPECT_EQ(write_pretty(v), "{\n  \"k" + r + "\": [\n    \"v" + r + "\"\n  ]\n}");
}

TEST(JsonWrite, CompactAndPrettyForms) {
  Value v = Object{{"name", "x"},
                   {"n", 1},
                   {"neg", -2},
                   {"f", 2.0},
                   {"list", Array{true, nullptr, Array{}, Object{}}},
                   {"nested", Object{{"a", Array{1, 2}}}}};
  EXPECT_EQ(write(v), R"({"name":"x","n":1,"neg":-2,"f":2.0,"list":[true,null,[],{}],"nested":{"a":[1,2]}})");
  EXPECT_EQ(write_pretty(v),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"n\": 1,\n"
            "  \"neg\": -2,\n"
            "  \"f\": 2.0,\n"
            "  \"list\": [\n"
            "    true,\n"
            "    null,\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(write_pretty(Value(Array{})), "[]");
  EXPECT_EQ(write(Value(static_cast<unsigned long long>(UINT64_MAX))), "18446744073709551615");
  EXPECT_EQ(write(Value(static_cast<long long>(INT64_MIN))), "-9223372036854775808");
  std::string out = "x=";
  write_to(out, Value("y"));
  EXPECT_EQ(out, "x=\"y\"");
}

}  // namespace rez::json

namespace rez::json {
namespace {
// Writing onto the end of a long string uses its spare room as it is: the
// text is what separate writes would give, and the string is not grown
// (nor its length filled again) while the room lasts.
TEST(JsonWrite, AppendingToALongStringUsesItsSpareRoom) {
  std::string out(100000, 'x');
  out.reserve(out.size() + 4096);
  const char* before = out.data();
  std::string expected = out;
  for (int i = 0; i < 100; ++i) {
    quote_to(out, "a\"b");
    write_to(out, Value(i));
    expected += quote("a\"b") + write(Value(i));
  }
  EXPECT_EQ(out, expected);
  EXPECT_EQ(out.data(), before);
  // Past the room it grows, and keeps what it held.
  const std::string big(10000, 'y');
  quote_to(out, big);
  expected += quote(big);
  EXPECT_EQ(out, expected);
}
}  // namespace
TEST(JsonWrite, WrittenSizeIsTheLengthOfTheCompactForm) {
  // Every path of the writer: plain and escaped texts and keys, control
  // characters, ill-formed UTF-8, well-formed multi-byte text, numbers of
  // each kind, and nesting.
  const std::vector<Value> cases = {
      Value(),
      Value(true),
      Value(false),
      Value(std::int64_t{-1234567890123}),
      Value(std::uint64_t{18446744073709551615ULL}),
      Value(0.1),
      Value(1e300),
      Value(-0.0),
      Value(std::numeric_limits<double>::quiet_NaN()),
      Value(""),
      Value("plain ascii"),
      Value("quote \" backslash \\ newline \n tab \t cr \r bell \x07 nul " + std::string(1, '\0')),
      Value("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"),
      Value("bad \xC3 \xFF\xFE \xE2\x82 end"),
      Value(Array{}),
      Value(Object{}),
      Value(Array{Value(1), Value("two"), Value(Array{Value(), Value(Object{{"k", Value(3.5)}})})}),
      Value(Object{{"plain", Value(1)}, {"esc\"aped", Value("v")}, {"\xC3\xA9", Value(Array{})}, {"bad\xFF", Value()}}),
  };
  for (const auto& v : cases) EXPECT_EQ(written_size(v), write(v).size()) << write(v);
}

}  // namespace rez::json
