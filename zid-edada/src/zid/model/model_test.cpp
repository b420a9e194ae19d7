/*
 * Pins the written and refused forms of the graph records and the rules for ids, by reading
 * literal JSON and comparing the outcome. The plain records go through json::read and
 * json::to_json; link log lines go through read_log_entry and write_log_entry, which choose the
 * entry type by its op. Error sentences are compared too, as a fragment or in full, so rewording
 * one can fail a test.
 */
#include "zid/model/model.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/json/write.hpp"

#include <cmath>

namespace rez::model {
namespace {

TEST(ModelRecords, NodeDefaultsAndWrittenForm) {
  auto n = json::read<Node>(R"({"id":"task:1","kind":"task","title":"T","source":"code","updatedAt":"t","x":[1]})");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_TRUE(n->summary.empty() && n->family.empty() && n->hash.empty() && n->props.empty());
  EXPECT_TRUE(n->origin.is_null());
  // An absent status is written as null, while unset valid_from and valid_to leave no key at all.
  EXPECT_EQ(json::to_json(*n),
            R"({"id":"task:1","kind":"task","title":"T","summary":"","status":null,"family":"","props":{},)"
            R"("source":"code","origin":null,"hash":"","updatedAt":"t"})");
  // The first text lacks both kind and source, and the answer names kind, the earlier field. The
  // last two show that a default covers a missing key but not a null.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"id":"a:b","title":"T","updatedAt":"t"})", "missing field `kind`"},
      {R"({"id":"a:b","id":"a:c","kind":"k","title":"T","source":"s","updatedAt":"t"})", "duplicate field `id`"},
      {R"({"id":"a:b","kind":"k","title":"T","source":"s"})", "missing field `updatedAt`"},
      {R"({"id":"a:b","kind":"k","title":"T","source":"s","updatedAt":"t","props":null})", "a map"},
      {R"({"id":"a:b","kind":"k","title":"T","source":"s","updatedAt":"t","summary":null})", "invalid type"},
  };
  for (const auto& [text, want] : refused) {
    auto r = json::read<Node>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().message.find(want), std::string::npos) << r.error().text();
  }
  // Props keep the order of their keys, b before a, and node_hash is taken over that same compact
  // JSON.
  auto p = json::read<Node>(R"({"id":"a:b","kind":"k","title":"T","source":"s","updatedAt":"t","props":{"b":1,"a":2}})");
  EXPECT_EQ(json::write(json::Value(p->props)), R"({"b":1,"a":2})");
}

TEST(ModelRecords, EdgeChunkAndIndexMeta) {
  auto e = json::read<Edge>(R"({"from":"a:1","to":"b:2","rel":"calls","source":"s"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->weight, 1.0f);
  // JSON has no NaN, so the writer puts null for it.
  e->weight = NAN;
  EXPECT_EQ(json::to_json(*e), R"({"id":"","from":"a:1","to":"b:2","rel":"calls","weight":null,"props":{},"source":"s"})");
  EXPECT_FALSE(json::read<Edge>(R"({"from":"a","to":"b","rel":"r"})"));

  // 1.0 is refused for its form although its value is whole; 4294967296 is 2^32, one past the
  // largest 32-bit ord.
  for (const char* bad : {"1.0", "-1", "4294967296"})
    EXPECT_FALSE(json::read<Chunk>(std::string(R"({"nodeId":"a:1","text":"x","ord":)") + bad + "}")) << bad;
  auto c = json::read<Chunk>(R"({"nodeId":"a:1","text":"x","ord":4294967295})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->hash.empty() && c->meta.empty());

  const char* empty_meta =
      R"({"version":1,"projectId":"","model":null,"dims":null,"cursors":{},"sourcesEnabled":null,"builtAt":null,)"
      R"("lastJob":null,"warnings":[],"age":null,"codeEngine":null,"importedFrom":null})";
  for (const char* text : {"{}", "[]"}) {
    auto read = json::read<IndexMeta>(text);
    ASSERT_TRUE(read) << text << " -> " << read.error().text();
    EXPECT_EQ(json::to_json(*read), empty_meta);
  }
  // Unlike props, cursors sit in a std::map, so z, a comes back as a, z.
  auto m = json::read<IndexMeta>(R"({"cursors":{"z":1,"a":2}})");
  EXPECT_EQ(json::write(json::to_value(*m).get_object()->find("cursors")[0]), R"({"a":2,"z":1})");
  EXPECT_FALSE(json::read<IndexMeta>(R"({"dims":768.0})"));
  EXPECT_FALSE(json::read<IndexMeta>(R"({"dims":-1})"));
  EXPECT_FALSE(json::read<IndexMeta>(R"({"warnings":null})"));
  EXPECT_TRUE(json::read<IndexMeta>(R"({"version":4294967295})"));
  EXPECT_FALSE(json::read<IndexMeta>(R"({"version":4294967296})"));
  auto age = json::read<IndexMeta>(R"({"age":{"vertices":1,"edges":2}})");
  ASSERT_FALSE(age);
  EXPECT_EQ(age.error().message, "missing field `builtAt`");
  EXPECT_TRUE(age.error().has_position());
}

TEST(ModelRecords, LinkLogEntries) {
  const std::string link = R"({"op":"link","src":"a","rel":"calls","dst":"b","by":"x","at":"t"})";
  ASSERT_EQ(link.size(), 65u);
  auto e = read_log_entry(link);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(write_log_entry(*e), link);
  // The op is found even after the fields; writing puts it first and drops zz, which gives the
  // text of link again.
  auto last = read_log_entry(R"({"src":"a","rel":"calls","dst":"b","by":"x","at":"t","op":"link","zz":1})");
  ASSERT_TRUE(last);
  EXPECT_EQ(write_log_entry(*last), link);

  // The integer 1 becomes 1.0 because confidence is a double, the null weight counts as absent,
  // and the second b replaces the value at the first b's place, giving b 3 before a 2.
  auto conf = read_log_entry(R"({"op":"link","src":"a","rel":"r","dst":"b","by":"x","at":"t","confidence":1,)"
                             R"("weight":null,"props":{"b":1,"a":2,"b":3}})");
  ASSERT_TRUE(conf) << conf.error().text();
  EXPECT_EQ(write_log_entry(*conf),
            R"({"op":"link","src":"a","rel":"r","dst":"b","by":"x","at":"t","confidence":1.0,"props":{"b":3,"a":2}})");
  auto unlink = read_log_entry(R"({"op":"unlink","src":"a","rel":"r","dst":"b","by":"x","at":"t","props":{"k":1}})");
  ASSERT_TRUE(unlink);
  EXPECT_EQ(write_log_entry(*unlink), R"({"op":"unlink","src":"a","rel":"r","dst":"b","by":"x","at":"t"})");
  // The array form holds the op, then the fields in declared order: id p7, by x, at t. The
  // trailing via may be missing.
  auto removed = read_log_entry(R"(["remove","p7","x","t"])");
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(std::get<RemoveEntry>(*removed).id, "p7");

  struct Case {
    const char* line;
    const char* message;
    // True when the line's structure or its op is refused, false when a field of the chosen entry
    // is.
    bool positioned;
  };
  // The short array reports length 2, not 3, because the op is not counted among the entry's
  // values.
  const Case refused[] = {
      {R"({"src":"a"})", "missing field `op`", true},
      {R"({"op":"Link"})", "unknown variant `Link`, expected one of `link`, `unlink`, `remove`", true},
      {R"({"op":"link","src":"a","rel":"r","dst":"b","by":"x"})", "missing field `at`", false},
      {R"({"op":"link","rel":"r","dst":"b","by":"x"})", "missing field `src`", false},
      {R"({"op":"link","src":"a","rel":"r","dst":"b","by":"x","at":"t","props":null})", "a map", false},
      {R"(["remove","p7","x"])", "invalid length 2", false},
      {"[]", "missing field `op`", true},
      {R"({"op":"remove","id":"a","by":"b","at":"c"} x)", "trailing characters", true},
  };
  for (const auto& c : refused) {
    auto r = read_log_entry(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.line << " -> " << r.error().text();
    EXPECT_EQ(r.error().has_position(), c.positioned) << c.line << " -> " << r.error().text();
  }
}

TEST(ModelIds, NodeIdRuleAndKinds) {
  // Lengths count bytes: "a:" and 99 x make 101, one over the limit. C2 A0 is the UTF-8 no-break
  // space and C2 85 a control character, so the rule reaches past ASCII. The literal is split
  // before b, which would otherwise be read as a hex digit. In task::x the first colon ends the
  // kind and the name is ":x".
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", "a node id is 1 to 100 bytes"},
      {"a:" + std::string(99, 'x'), "a node id is 1 to 100 bytes"},
      {"task", "a node id is '<kind>:<name>'"},
      {":x", "a node id is '<kind>:<name>', both parts non-empty"},
      {"task:", "a node id is '<kind>:<name>', both parts non-empty"},
      {"task:a b", "a node id has no spaces or control characters"},
      {"task:a\tb", "a node id has no spaces or control characters"},
      {"task:a\xC2\xA0" "b", "a node id has no spaces or control characters"},
      {"task:a\xC2\x85", "a node id has no spaces or control characters"},
      {"task::x", std::nullopt},
      {"file:src/App.tsx", std::nullopt},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(check_node_id(id), want) << id;
  EXPECT_EQ(kind_of("task:12:a"), "task");
  EXPECT_EQ(kind_of("plain"), "plain");
  EXPECT_EQ(edge_key("a", "r", "b"), "a|r|b");
  EXPECT_EQ(chunk_id("task:1", 3), "task:1#3");
}

}  // namespace
}  // namespace rez::model

namespace rez::model {
namespace {
// The short node of a subgraph answer: every key but `status` required,
// `origin` null a value, the array form exactly nine values.
TEST(ModelRecords, NodeLiteForms) {
  const std::string whole =
      R"({"id":"n","kind":"k","family":"f","title":"t","summary":"s","status":null,"source":"src","origin":null,"updatedAt":"u"})";
  auto r = json::read<NodeRow>(whole);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(json::write(json::to_value(*r)), whole);
  // The first two texts also lack status, which goes unreported because it is optional. Column 91
  // is their closing brace, where a missing key becomes certain.
  struct Case {
    std::string text, message;
  } cases[] = {
      {R"({"id":"n","kind":"k","family":"f","title":"t","summary":"s","source":"src","updatedAt":"u"})",
       "missing field `origin` at line 1 column 91"},
      {R"({"id":"n","kind":"k","family":"f","title":"t","source":"src","origin":null,"updatedAt":"u"})",
       "missing field `summary` at line 1 column 91"},
      {R"(["n","k","f","t","s",null,"src",null])",
       "invalid length 8, expected struct NodeLite with 9 elements at line 1 column 37"},
  };
  for (const auto& c : cases) {
    auto bad = json::read<NodeRow>(c.text);
    // The word "read" takes the message's place when a text is accepted, so that case fails as a
    // plain mismatch without asking for an error.
    EXPECT_EQ(bad ? std::string("read") : bad.error().text(), c.message) << c.text;
  }
}
}  // namespace
}  // namespace rez::model
