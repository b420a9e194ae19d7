#include "base/json/pick.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

namespace rez::json {
namespace {

// The keys every case is asked for: plain ones, one asked twice, one with
// a quote, one no case holds.
constexpr std::array<std::string_view, 8> kKeys{"type", "message", "a", "x", "k3", "typ\"e", "missing", "type"};

// What the views show is what the full parse built, all the way down.
void same_all_the_way(const Raw& raw, const Value& v, const std::string& where) {
  ASSERT_TRUE(raw.present()) << where;
  EXPECT_EQ(write(raw.value()), write(v)) << where;
  EXPECT_EQ(raw.is_object(), v.is_object()) << where;
  EXPECT_EQ(raw.is_array(), v.is_array()) << where;
  EXPECT_EQ(raw.is_string(), v.is_string()) << where;
  EXPECT_EQ(raw.is_true(), v.is_bool() && v.as_bool()) << where;
  if (v.is_string()) {
    EXPECT_EQ(raw.string(), v.as_string()) << where;
    EXPECT_TRUE(raw.is_string(v.as_string())) << where;
    EXPECT_FALSE(raw.is_string(v.as_string() + "!")) << where;
  } else {
    EXPECT_FALSE(raw.string()) << where;
  }
  std::vector<std::string_view> keys;
  if (const Object* o = v.get_object())
    for (const auto& [k, x] : *o) keys.push_back(k);
  keys.push_back("missing");
  std::vector<Raw> out(keys.size());
  EXPECT_EQ(raw.pick(keys, out), v.is_object()) << where;
  if (const Object* o = v.get_object()) {
    for (std::size_t i = 0; i + 1 < keys.size(); ++i)
      same_all_the_way(out[i], *o->find(keys[i]), where + "." + std::string(keys[i]));
    EXPECT_FALSE(out.back().present()) << where;
  }
  std::size_t n = 0;
  Raw e;
  for (auto it = raw.elements(); it.next(e); ++n) {
    ASSERT_TRUE(v.is_array() && n < v.as_array().size()) << where;
    same_all_the_way(e, v.as_array()[n], where + "[" + std::to_string(n) + "]");
  }
  EXPECT_EQ(n, v.is_array() ? v.as_array().size() : 0u) << where;
}

// pick() and parse() agree on the text: the same failure at the same
// place, or the same members for the keys asked.
void agrees(const std::string& text) {
  std::array<Raw, kKeys.size()> out;
  auto picked = pick(text, kKeys, out);
  auto parsed = parse(text);
  ASSERT_EQ(picked.has_value(), parsed.has_value()) << text;
  if (!parsed) {
    EXPECT_EQ(picked.error(), parsed.error()) << text;
    return;
  }
  EXPECT_EQ(*picked, parsed->is_object()) << text;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const Value* member = parsed->find(kKeys[i]);
    EXPECT_EQ(out[i].present(), member != nullptr) << text << " key " << kKeys[i];
    if (member) same_all_the_way(out[i], *member, text + " key " + std::string(kKeys[i]));
  }
}

const std::string kRich =
    R"( {"type":"assistant","k3":[1,-2,3.5e-3,18446744073709551616,-0,true,false,null],)"
    R"("message":{"content":[{"type":"text","text":"caf\u00e9 \ud83d\ude00 \"q\"\n"},)"
    R"({"type":"tool_use","input":{"path":"/a/b","n":{"deep":[[],{}]}}}],"usage":{"input_tokens":12}},)"
    R"("x":"h\u00e9llo w\u00f6rld \u4e2d","typ\"e":"quoted key","type":"user"} )";

TEST(JsonPick, AgreesWithTheFullParseOnWellFormedText) {
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k3\":\"again\",\"type\":{\"a\":1,\"a\":[2]},\"k39\":null}";
  const std::string cases[] = {
      "{}",
      " \t\r\n{ } \n",
      R"({"type":"user"})",
      kRich,
      big,
      // Keys spelled with escapes are the same keys.
      R"({"typ\u0065":"escaped key","\u0061":1,"typ\"e":2})",
      // Repeated keys: the last value, whatever its kind; nested too.
      R"({"type":"user","type":{"a":[1,{"a":2,"a":3}]},"a":1,"a":"two"})",
      R"({"message":{"content":"x","content":["y"]},"message":null})",
      // Strings: escapes of every kind, multibyte text, an empty one.
      R"({"x":"\"\\\/\b\f\n\r\t\u0000\u001f","a":"","message":"Grüße — 日本語 🎉"})",
      // Numbers of every kind, and ones that only look large.
      R"({"a":[0,-0,1e2,1E-2,1e-400,-9223372036854775809,1.7976931348623157e308],"x":0.1})",
      // Not objects: nothing is picked.
      "[1,2,{\"type\":1}]", "\"type\"", "3", "-1.5", "null", "true", "false",
      // The deepest nesting parse() takes.
      "{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}",
      std::string(127, '[') + std::string(127, ']'),
  };
  for (const auto& c : cases) agrees(c);
}

TEST(JsonPick, FailsWhereTheFullParseFailsWithTheSameError) {
  // Each bad value alone, as a wanted member, as a member passed over, and
  // deep inside one.
  const std::string bad[] = {
      "", "hello", "\xEF\xBB\xBF{}", "nope", "nul", "tru", "[1,]", "{\"a\":1,}", "[1 2]", "[1", "[1,",
      "{\"a\" 1}", "{\"a\"", "{\"a\":1 \"b\"}", "{1:2}", "{\"a\":1,2}", "\"abc", "\"\\x\"", "\"\\u12G4\"",
      "\"\\u12", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\ud800\\", "\"a\x01\"", "\"\xff\"",
      "\"a\xC3\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xC0\xAF\"", "01", "-", "-x", "1.", "1.a", "1e",
      "1e+x", "1e400", "-1e400", "1" + std::string(400, '0'), "[1] x", "{} {}", "1\f", "\"\xC3\xA9\" x"};
  for (const auto& b : bad) {
    agrees(b);
    agrees("{\"type\":" + b + "}");
    agrees("{\"skipped\":" + b + ",\"type\":\"user\"}");
    agrees("{\"type\":\"user\",\"skipped\":{\"n\":[1,{\"m\":" + b + "}]}}");
    agrees("{\"message\":[" + b + "]}");
    agrees("{" + b + ":1}");
  }
  // Past the depth limit, in a member passed over and in one picked.
  agrees("{\"skipped\":" + std::string(127, '[') + std::string(127, ']') + "}");
  agrees("{\"type\":" + std::string(127, '[') + std::string(127, ']') + "}");
  std::string objs;
  for (int i = 0; i < 128; ++i) objs += "{\"a\":";
  agrees(objs);
  // Text after the object, and an object that does not end.
  agrees(R"({"type":"user"}x)");
  agrees(R"({"type":"user"},)");
  agrees(R"({"type":"user")");
  agrees(R"({"type":"user",)");
}

TEST(JsonPick, EveryCutAndEveryBrokenByteOfALineAgrees) {
  // A transcript line written out to disk can end anywhere, and a byte can
  // go bad anywhere: each prefix, and each byte replaced by one that breaks
  // or changes the structure.
  for (std::size_t n = 0; n <= kRich.size(); ++n) agrees(kRich.substr(0, n));
  const char breakers[] = {'"', '\\', '}', ']', ',', ':', '\x01', '\xff', '1', ' ', 'u', '{', '['};
  for (std::size_t i = 0; i < kRich.size(); ++i)
    for (char b : breakers) {
      std::string t = kRich;
      t[i] = b;
      agrees(t);
    }
}

TEST(JsonPick, NestedViewsReachTheValuesTheLineNeeds) {
  std::array<std::string_view, 2> keys{"type", "message"};
  std::array<Raw, 2> out;
  ASSERT_EQ(pick(kRich, keys, out), true);
  EXPECT_TRUE(out[0].is_string("user"));  // the second "type"
  std::array<std::string_view, 1> ck{"content"};
  std::array<Raw, 1> content;
  ASSERT_TRUE(out[1].pick(ck, content));
  std::vector<std::string> types;
  Raw el;
  for (auto it = content[0].elements(); it.next(el);) {
    std::array<Raw, 2> tt;
    std::array<std::string_view, 2> tk{"type", "text"};
    ASSERT_TRUE(el.pick(tk, tt));
    types.push_back(*tt[0].string());
    if (tt[1]) EXPECT_EQ(*tt[1].string(), "caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\"\n");
  }
  EXPECT_EQ(types, (std::vector<std::string>{"text", "tool_use"}));
  // Views of what is not an object or an array give nothing.
  EXPECT_FALSE(out[0].pick(ck, content));
  EXPECT_FALSE(content[0].present());
  EXPECT_FALSE(out[0].elements().next(el));
  EXPECT_FALSE(Raw().elements().next(el));
  EXPECT_TRUE(Raw().value().is_null());
}

}  // namespace
}  // namespace rez::json
