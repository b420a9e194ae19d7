// What the writer writes, the reader gives back: awkward scalars in every
// place the writer can put them, and seeded random nested documents.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/text/text.hpp"
#include "store/text/yaml.hpp"

namespace rez::store::yaml {
namespace {

using rez::json::Kind;

// Equal values of the same kind all the way down (Value's == lets an
// unsigned and a signed integer of one value compare equal).
bool same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const List& x = a.as_array();
    const List& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!same(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const Map& x = a.as_object();
    const Map& y = b.as_object();
    if (x.size() != y.size()) return false;
    for (const auto& [k, v] : x) {
      const Value* w = y.find(k);
      if (w == nullptr || !same(v, *w)) return false;
    }
    return true;
  }
  return a == b;
}

bool edged_by_other_whitespace(std::string_view s) {
  if (s.empty()) return false;
  auto first = rez::text::decode_step(s);
  std::size_t back = s.size() - 1;
  while (back > 0 && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
  auto last = rez::text::decode_step(s.substr(back));
  // Line breaks and other controls are always quoted; these are written bare.
  auto other = [](char32_t c) {
    return c > ' ' && c != 0x85 && c != 0x2028 && c != 0x2029 && rez::text::is_whitespace(c);
  };
  return other(first.cp) || other(last.cp);
}

// The values the writer does not promise to give back: a float that is not
// finite, a string that begins or ends with white space the writer leaves
// bare (no-break and wide spaces: written plain, trimmed when read), and
// nesting deeper than a flow collection may go.
bool not_promised(const Value& v, std::size_t depth = 0) {
  if (depth > kMaxDepth) return true;
  switch (v.kind()) {
    case Kind::Float: return !std::isfinite(v.as_float());
    case Kind::String: return edged_by_other_whitespace(v.as_string());
    case Kind::Array:
      for (const Value& item : v.as_array()) {
        if (not_promised(item, depth + 1)) return true;
      }
      return false;
    case Kind::Object:
      for (const auto& [k, item] : v.as_object()) {
        if (not_promised(item, depth + 1)) return true;
      }
      return false;
    default: return false;
  }
}

// Renders, reads back and compares; the failure names the document.
::testing::AssertionResult round_trips(const Map& m) {
  const std::string text = render(m);
  auto back = parse(text);
  if (!back) return ::testing::AssertionFailure() << back.error().to_string() << "\n--- written:\n" << text;
  if (!same(Value(*back), Value(m))) {
    return ::testing::AssertionFailure() << "read back differently\n--- written:\n"
                                         << text << "--- read back, written again:\n"
                                         << render(*back);
  }
  return ::testing::AssertionSuccess();
}

Map round_trip_map(std::initializer_list<rez::json::Member> members) { return Map(members); }

// Every place the writer puts a value: a top-level entry, an inline list,
// a block list (the long filler forces it), a map inside a list, a nested
// block map, compact JSON at depth 2 and a list inside a list.
std::vector<Map> placements(const Value& v) {
  const Value filler(std::string(80, 'f'));
  return {
      round_trip_map({{"k", v}}),
      round_trip_map({{"k", Value(List{v, Value("x")})}}),
      round_trip_map({{"k", Value(List{v, filler})}}),
      round_trip_map({{"k", Value(List{Value(round_trip_map({{"a", v}, {"b", v}}))})}}),
      round_trip_map({{"k", Value(round_trip_map({{"a", v}, {"z", 1u}}))}}),
      round_trip_map({{"k", Value(round_trip_map({{"a", Value(round_trip_map({{"b", v}, {"c", Value(List{v})}}))}}))}}),
      round_trip_map({{"k", Value(List{Value(List{v}), v})}}),
  };
}

// Every place the writer puts a key.
std::vector<Map> key_placements(const std::string& key) {
  return {
      round_trip_map({{key, 1u}, {"next", 2u}}),
      round_trip_map({{"k", Value(round_trip_map({{key, Value("v")}}))}}),
      round_trip_map({{"k", Value(List{Value(round_trip_map({{key, 1u}, {"b", 2u}}))})}}),
      round_trip_map({{"k", Value(round_trip_map({{"a", Value(round_trip_map({{key, Value(List{})}}))}}))}}),
  };
}

const std::vector<std::string>& awkward_strings() {
  static const std::vector<std::string> strings = {
      // quotes that do not start the scalar
      "it's", "a\"b", "it's, a\"b", "rock 'n' roll", "say \"hi\"", "x'", "x\"", "a'b'c", "'", "\"", "''", "'quoted'",
      "\"quoted\"", "it's]", "a\"b}", "don't: stop", "a:'b", "a:\"b",
      // colons, hashes, brackets and commas
      "a:b", "a: b", "a:", ":a", "http://x.y/z?q=1#f", "x#y", "x #y", "#x", "a,b", "a, b", "[a]", "a[b]", "{a}", "a}",
      "a]", ",", "-", "- x", "-x", "--", "---", "?", "? x", "a ?b", "|", ">", "|-", "a|b", "a>b", "&a", "*a", "!a",
      "%a", "@a", "`a", "a`", "a&b*c!",
      // white space
      " ", "  ", " a", "a ", "a  b", "\t", "a\tb", "\ta", "a\n", "\n", "\n\n", "a\nb", "a\n\nb\n\n\n", " a\nb", "a\n b",
      "a\n  b\n", "a \nb", "a\n\tb", "a\r\nb", "a\rb", "#a\nb", "- a\n- b", "---\nx", "a\n---\nb", "a: b\nc: d",
      "in\xC2\xA0side\xE3\x80\x80spaces", "a\n\xC2\xA0\nb", "a\n\xE3\x80\x80\nb", "a\n\xC2\xA0x\nb",
      // unicode
      "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xF0\x9F\x98\x80", "e\xCC\x81", "\xE2\x80\xA8",
      "a\xE2\x80\xA9" "b", "\xEF\xBB\xBFx", "\xC2\x85", "\x7F", std::string(1, '\0'), "\x01\x1F", "\x1B[0m",
      // empty, numbers and words as text
      "", "0", "-0", "007", "12", "-5", "1.5", "1.50", "1e5", "1e+16", "1.0", "-0.0", ".5", "1.", "+1", "0x1F",
      "18446744073709551616", "-9223372036854775809", "inf", "-inf", "NaN", "1_000", "true", "True", "TRUE", "tRUE",
      "false", "null", "Null", "NULL", "~", "y", "n", "Y", "no", "on", "yes", "off", "OFF",
      // backslashes and escapes as text
      "\\", "a\\b", "\\n", "\\u00e9", "\\\"", "'\\'",
  };
  return strings;
}

TEST(YamlRoundTrip, AwkwardScalarsInEveryPlace) {
  std::vector<Value> values;
  for (const std::string& s : awkward_strings()) values.emplace_back(s);
  for (Value v : {Value(), Value(true), Value(false), Value(std::uint64_t{0}),
                  Value(std::numeric_limits<std::uint64_t>::max()), Value(std::numeric_limits<std::int64_t>::min()),
                  Value(std::int64_t{-1}), Value(0.0), Value(-0.0), Value(1.5), Value(-2.5e-7), Value(1e16), Value(1e15),
                  Value(0.1 + 0.2), Value(5e-324), Value(std::numeric_limits<double>::max()), Value(List{}),
                  Value(Map{})}) {
    values.push_back(v);
  }
  for (const Value& v : values) {
    ASSERT_FALSE(not_promised(v)) << compact_json(v);
    for (const Map& m : placements(v)) EXPECT_TRUE(round_trips(m)) << "value " << compact_json(v);
  }
  for (const std::string& k : awkward_strings()) {
    for (const Map& m : key_placements(k)) EXPECT_TRUE(round_trips(m)) << "key " << json_string(k);
  }
}

// Random text built from the pieces that trouble a plain scalar.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  std::string text() {
    static const std::vector<std::string> pieces = {
        "a", "b", "Z", "word", "_", ".", " ", " ", "  ", "'", "'", "\"", "\"", "''", ":", ": ", "#", " #", "[", "]",
        "{", "}", ",", ", ", "-", "- ", "?", "|", ">", "!", "&", "*", "%", "@", "`", "\\", "\\n", "\n", "\n", "\t",
        "\r", "\x01", "0", "1", "12", "-", "1.5", "e", "+", "true", "null", "yes", "~", "\xC3\xA9",
        "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8", "\xC2\x85", "---"};
    static const std::vector<std::string>& whole = awkward_strings();
    if (pick(4) == 0) return whole[pick(whole.size())];
    std::string s;
    std::size_t n = pick(7);
    for (std::size_t i = 0; i < n; ++i) s += pieces[pick(pieces.size())];
    return s;
  }

  Value value(int depth) {
    switch (pick(depth >= 5 ? 7 : 10)) {
      case 0: return Value();
      case 1: return Value(pick(2) == 0);
      case 2: return Value(static_cast<std::uint64_t>(rng_()) << pick(33));
      case 3: return Value(-1 - static_cast<std::int64_t>(rng_() >> pick(32)));
      case 4: {
        double d = std::ldexp(static_cast<double>(rng_()) + 0.5, static_cast<int>(pick(200)) - 100);
        return Value(pick(2) ? d : -d);
      }
      case 5:
      case 6: return Value(text());
      case 7:
      case 8: {
        List l;
        std::size_t n = pick(6);
        for (std::size_t i = 0; i < n; ++i) l.push_back(value(depth + 1));
        return Value(std::move(l));
      }
      default: return Value(map(depth + 1));
    }
  }

  Map map(int depth) {
    Map m;
    std::size_t n = pick(5);
    for (std::size_t i = 0; i < n; ++i) {
      std::string key = pick(3) == 0 ? text() : std::string(1, static_cast<char>('a' + pick(26)));
      m.set(std::move(key), value(depth));
    }
    return m;
  }

 private:
  std::mt19937 rng_;
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
};

TEST(YamlRoundTrip, RandomNestedDocuments) {
  Gen gen(0x5eed2026);
  int checked = 0;
  for (int round = 0; round < 20000; ++round) {
    Map m = gen.map(0);
    if (not_promised(Value(m))) continue;
    ++checked;
    ASSERT_TRUE(round_trips(m)) << "round " << round;
  }
  EXPECT_GT(checked, 15000);
}

}  // namespace
}  // namespace rez::store::yaml
