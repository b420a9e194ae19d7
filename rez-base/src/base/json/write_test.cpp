#include "base/json/write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace rez::json {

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
