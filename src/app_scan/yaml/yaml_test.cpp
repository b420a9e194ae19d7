// The YAML subset reader: block and flow forms, entry lines, the refusals
// and the depth bounds.
#include "app_scan/yaml/yaml.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using rez::yaml::Value;
namespace yaml = rez::yaml;

const Value& at(const Value& v, std::string_view key) {
  const Value* got = yaml::lookup(v, key);
  EXPECT_NE(got, nullptr) << key;
  static const Value none;
  return got ? *got : none;
}

TEST(YamlParse, NestedMappingsKeepEntryLines) {
  auto v = yaml::parse("services:\n  web:\n    image: nginx\n    ports:\n      - 80\n  db:\n    image: pg\n");
  ASSERT_TRUE(v && v->is_mapping());
  const yaml::Entry* services = yaml::lookup_entry(*v, "services");
  ASSERT_NE(services, nullptr);
  EXPECT_EQ(services->line, 1u);
  EXPECT_EQ(services->end_line, 7u);
  const yaml::Entry* web = yaml::lookup_entry(services->value, "web");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->line, 2u);
  EXPECT_EQ(web->end_line, 5u);
  EXPECT_EQ(at(web->value, "image").text, "nginx");
  const Value& ports = at(web->value, "ports");
  ASSERT_TRUE(ports.is_sequence());
  EXPECT_EQ(ports.items.at(0).text, "80");
  EXPECT_EQ(yaml::strings(&services->value), (std::vector<std::string>{"web", "db"}));
}

TEST(YamlParse, SequencesBlocksAnchorsAndComments) {
  // A dash list at the key's own indentation belongs to the key.
  auto v = yaml::parse("steps:\n- a\n- b\nafter: x\n");
  ASSERT_TRUE(v);
  EXPECT_EQ(yaml::strings(yaml::lookup(*v, "steps")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(at(*v, "after").text, "x");

  // A block scalar: lines without their indentation, blank lines dropped.
  v = yaml::parse("run: |\n  one\n\n  two\n  three\nnext: 1\n");
  ASSERT_TRUE(v);
  EXPECT_EQ(at(*v, "run").text, "one\ntwo\nthree\n");
  EXPECT_EQ(yaml::lookup_entry(*v, "run")->end_line, 5u);
  EXPECT_EQ(at(*v, "next").text, "1");

  // Comments: cut after a space, kept inside quotes or right after a word.
  v = yaml::parse("a: x # note\nb: \"x # y\"\nc: x#y\n");
  ASSERT_TRUE(v);
  EXPECT_EQ(at(*v, "a").text, "x");
  EXPECT_EQ(at(*v, "b").text, "x # y");
  EXPECT_EQ(at(*v, "c").text, "x#y");

  // An anchor before a deeper mapping; a tag before a number.
  v = yaml::parse("base: &b\n  k: v\nn: !!int 5\n");
  ASSERT_TRUE(v);
  EXPECT_EQ(at(at(*v, "base"), "k").text, "v");
  EXPECT_EQ(at(*v, "n").text, "5");

  // Flow values: a number, a quoted text with a colon, an inline mapping.
  v = yaml::parse("l: [80, \"a: b\", {k: v}]\n");
  ASSERT_TRUE(v);
  const Value& l = at(*v, "l");
  ASSERT_EQ(l.items.size(), 3u);
  EXPECT_EQ(l.items[0].text, "80");
  EXPECT_EQ(l.items[1].text, "a: b");
  EXPECT_EQ(at(l.items[2], "k").text, "v");

  // A dash item holding a key line, its further keys under that key.
  v = yaml::parse("- name: a\n  image: b\n- \n");
  ASSERT_TRUE(v && v->is_sequence());
  EXPECT_EQ(at(v->items.at(0), "image").text, "b");

  // A bare dash followed by a deeper mapping, then one at the same indentation.
  v = yaml::parse("-\n  k: v\n-\n- x\n");
  ASSERT_TRUE(v && v->is_sequence());
  ASSERT_EQ(v->items.size(), 3u);
  EXPECT_EQ(at(v->items[0], "k").text, "v");
  EXPECT_TRUE(v->items[1].is_null());

  // Markers and directives are ignored.
  v = yaml::parse("%YAML 1.2\n---\na: 1\n...\n");
  ASSERT_TRUE(v);
  EXPECT_EQ(at(*v, "a").text, "1");
}

TEST(YamlParse, RefusalsAndBounds) {
  for (const char* text : {"a:\n\tb: 1\n", "# only\n# comments\n", "just words", "", "   \n"})
    EXPECT_FALSE(yaml::parse(text)) << text;

  // Forty-one nested maps: the innermost levels read as null, nothing throws.
  std::string deep;
  for (int i = 0; i < 41; ++i) deep += std::string(static_cast<std::size_t>(i) * 2, ' ') + "k" + std::to_string(i) + ":\n";
  deep += std::string(82, ' ') + "leaf: 1\n";
  auto v = yaml::parse(deep);
  ASSERT_TRUE(v);
  const Value* cur = &*v;
  int levels = 0;
  while (cur->is_mapping() && !cur->entries.empty()) {
    cur = &cur->entries[0].value;
    ++levels;
  }
  EXPECT_EQ(levels, 41);
  EXPECT_TRUE(cur->is_null());

  // Flow nesting past six levels keeps the innermost part as text.
  v = yaml::parse("x: [[[[[[[1]]]]]]]\n");
  ASSERT_TRUE(v);
  const Value* f = &at(*v, "x");
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(f->is_sequence()) << i;
    f = &f->items.at(0);
  }
  EXPECT_EQ(f->text, "[1]");
}

TEST(YamlLineTools, KeyValueUnquoteAndHeaders) {
  struct Case {
    const char* line;
    const char* key;  // nullptr: no key line
    const char* value;
  } cases[] = {
      {"a: b", "a", "b"},         {"a:", "a", ""},          {"\"q:k\": v", "q:k", "v"}, {"'it''s': v", "it's", "v"},
      {"url: http://x", "url", "http://x"}, {"a:b", nullptr, ""}, {"- a: b", nullptr, ""}, {"[a: b]", nullptr, ""},
      {"\"open: v", nullptr, ""}, {": v", nullptr, ""},      {"x\"y: v", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto kv = yaml::split_key_value(c.line);
    if (!c.key) {
      EXPECT_FALSE(kv) << c.line;
      continue;
    }
    ASSERT_TRUE(kv) << c.line;
    EXPECT_EQ(kv->key, c.key);
    EXPECT_EQ(kv->value, c.value);
  }
  EXPECT_EQ(yaml::unquote(" \"a\\\"b\" "), "a\"b");
  EXPECT_EQ(yaml::unquote("'a''b'"), "a'b");
  EXPECT_EQ(yaml::unquote("\""), "\"");
  EXPECT_EQ(yaml::block_scalar_header("|-"), '|');
  EXPECT_EQ(yaml::block_scalar_header(">2+"), '>');
  EXPECT_FALSE(yaml::block_scalar_header("|x"));
  EXPECT_FALSE(yaml::block_scalar_header(""));
}

TEST(YamlLineTools, SplitLinesBounds) {
  auto lines = yaml::split_lines("\xEF\xBB\xBF" "a\r\nb\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
  std::string text = "1\n2\n3\n4\n" + std::string(12000, 'x') + "\n6\n";
  lines = yaml::split_lines(text);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "6");
  std::string many;
  for (int i = 0; i < 20001; ++i) many += "l\n";
  EXPECT_EQ(yaml::split_lines(many).size(), 20000u);
}

// Reading a tree: the first entry of a key in a mapping only, and the texts
// of a value (a scalar itself, a sequence's scalars, a mapping's keys).
TEST(YamlLookup, LookupAndStringsOfEachKindOfValue) {
  auto v = yaml::parse(
      "services:\n  web: {}\n  db: {}\nports: [\"80\", {a: 1}, 443, [x]]\nimage: nginx\nempty:\nimage: twice\n");
  ASSERT_TRUE(v);
  EXPECT_EQ(yaml::lookup(*v, "image")->text, "nginx");  // the first of two entries
  EXPECT_EQ(yaml::lookup(*v, "Image"), nullptr);
  EXPECT_EQ(yaml::lookup(*v, "missing"), nullptr);
  EXPECT_EQ(yaml::lookup(*yaml::lookup(*v, "image"), "x"), nullptr);  // a scalar has no keys
  EXPECT_EQ(yaml::lookup(static_cast<const Value*>(nullptr), "image"), nullptr);
  EXPECT_EQ(yaml::lookup(*yaml::lookup(*v, "ports"), "0"), nullptr);  // nor a sequence

  struct Case {
    const char* key;
    std::vector<std::string> strings;
  } cases[] = {
      {"services", {"web", "db"}},
      {"ports", {"80", "443"}},  // the mapping and the nested list are left out
      {"image", {"nginx"}},
      {"empty", {}},
      {"missing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml::strings(yaml::lookup(*v, c.key)), c.strings) << c.key;
}

}  // namespace
