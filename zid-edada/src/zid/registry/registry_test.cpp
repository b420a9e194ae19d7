/*
 * Checks the registry at two levels. DocumentForm feeds small hand-made documents to parse, while
 * the other tests question the built-in document through get() and the free functions, so editing
 * that document can change what they expect. Refusals of the check functions are compared as whole
 * sentences, parse errors by a fragment and the presence of a position.
 */
#include "zid/registry/registry.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

namespace rez::registry {
namespace {

// Exact sizes pin the built-in document: adding or removing an entry has to be matched here.
TEST(Registry, BuiltInDocumentCounts) {
  const Registry& r = get();
  EXPECT_EQ(r.version, 5u);
  EXPECT_EQ(r.families.size(), 10u);
  EXPECT_EQ(r.kinds.size(), 69u);
  EXPECT_EQ(r.rels.size(), 57u);
  EXPECT_EQ(r.lenses.size(), 8u);
  EXPECT_EQ(r.edge_props.size(), 1u);
  EXPECT_EQ(r.provenance.actors.size(), 4u);
  EXPECT_EQ(r.provenance.locators.size(), 7u);
  EXPECT_EQ(r.status.pending.size(), 15u);
  EXPECT_EQ(r.status.done.size(), 10u);
  EXPECT_EQ(r.status.closed.size(), 8u);
  std::size_t with_statuses = 0, with_from = 0, with_to = 0;
  for (const auto& k : r.kinds) with_statuses += !k.statuses.empty();
  for (const auto& l : r.rels) with_from += !l.from.empty(), with_to += !l.to.empty();
  EXPECT_EQ(with_statuses, 38u);
  EXPECT_EQ(with_from, 7u);
  EXPECT_EQ(with_to, 5u);
  const Lens* knowledge = lens("knowledge");
  ASSERT_TRUE(knowledge);
  EXPECT_EQ(knowledge->kinds.size(), 53u);
  EXPECT_EQ(knowledge->rels.size(), 46u);
}

TEST(Registry, Lookups) {
  ASSERT_TRUE(kind("orch_node"));
  EXPECT_EQ(kind("orch_node")->family, "process");
  EXPECT_EQ(kind("orch_node")->label, "Orchestration node");
  EXPECT_FALSE(kind("Task"));
  EXPECT_FALSE(actor("bot"));
  ASSERT_TRUE(actor("agent"));
  EXPECT_DOUBLE_EQ(actor("agent")->confidence, 0.7);
  EXPECT_TRUE(actor("agent")->may_remove);
  EXPECT_EQ(locator("session")->required, std::vector<std::string>{"sessionFile"});
  EXPECT_TRUE(lens("all")->kinds.empty() && lens("all")->rels.empty());
  // The f suffix matters: expand is a float, and the float nearest 0.9 does not equal the double
  // 0.9.
  EXPECT_EQ(rel("part_of")->expand, 0.9f);
}

TEST(Registry, Checks) {
  EXPECT_EQ(check_rel_ends("touched", "task", "file"),
            "'touched' cannot start from a task (it starts from: work, commit, session, cli_session, agent_work)");
  EXPECT_EQ(check_rel_ends("committed", "task", "file"), "'committed' cannot end at a file (it ends at: commit)");
  // This relation has no start list, so the start kind is not compared with anything.
  EXPECT_EQ(check_rel_ends("committed", "anything", "commit"), std::nullopt);
  EXPECT_EQ(check_rel_ends("designs", "design", "task"), std::nullopt);
  EXPECT_EQ(check_rel_ends("transcript", "task", "file"),
            "'transcript' cannot start from a task (it starts from: work)");
  EXPECT_EQ(check_rel_ends("nope", "a", "b"), "unknown relation 'nope'");

  auto props = [](const char* t) { return json::parse(t).value(); };
  EXPECT_EQ(check_edge_props("calls", props(R"({"layer":"UI"})")),
            "the edge property 'layer' is one of ui, logic, data, api, not \"UI\"");
  EXPECT_EQ(check_edge_props("calls", props(R"({"layer":1})")),
            "the edge property 'layer' is one of ui, logic, data, api, not 1");
  EXPECT_EQ(check_edge_props("calls", props(R"({"layer":"ui","x":2})")), std::nullopt);
  EXPECT_EQ(check_edge_props("calls", props(R"({"other":"UI"})")), std::nullopt);

  EXPECT_EQ(check_kind_status("task", "done"), std::nullopt);
  EXPECT_EQ(check_kind_status("task", "later"), "a task is todo, doing, blocked, review, done, not 'later'");
  EXPECT_EQ(check_kind_status("concept", "anything"), std::nullopt);

  EXPECT_EQ(status_group("Done"), StatusGroup::Done);
  EXPECT_EQ(status_group("In-Progress"), StatusGroup::Pending);
  EXPECT_EQ(status_group("archived"), StatusGroup::Closed);
  // These words look like statuses but stand in none of the three groups, so the answer is empty
  // rather than a nearest match.
  for (const char* s : {"closed", "paid", "ended", "paused", "ready", "running", "cancelled", "skipped"})
    EXPECT_EQ(status_group(s), std::nullopt) << s;
  EXPECT_EQ(status_group(std::nullopt), std::nullopt);
}

// The document's form: defaults, refusals and the array form.
TEST(Registry, DocumentForm) {
  // The kinds array is left open between head and tail, so a case supplies only the kind under
  // test.
  const std::string head = R"({"version":5,"families":[],"kinds":[)";
  const std::string tail = R"(],"rels":[],"lenses":[],"status":{}})";
  auto read = [&](const std::string& kinds) { return parse(head + kinds + tail); };

  // The unknown key comment is skipped with its whole nested value; label, icon and statuses are
  // absent and take their defaults.
  auto k = read(R"({"id":"t","family":"spec","comment":{"deep":[1,{"x":2}]}})");
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(k->kinds[0].icon, "circle");
  EXPECT_TRUE(k->kinds[0].statuses.empty());
  EXPECT_TRUE(k->edge_props.empty());
  EXPECT_TRUE(k->provenance.actors.empty());

  // Positions follow the record's field order: id, label, family. Icon and statuses lie past the
  // end of the array and take their defaults.
  auto arr = read(R"(["task","Task","spec"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->kinds[0].label, "Task");
  EXPECT_EQ(arr->kinds[0].icon, "circle");

  // Each pair holds a document and a fragment of its error. ["task"] fails with length 2 because
  // position 1, the label, may default but position 2, the family, may not; the empty family array
  // already lacks position 0, its id. 4294967296 is one more than a 32-bit unsigned version can
  // hold. The last document is complete at its closing brace, so the stray x alone causes the
  // refusal.
  const std::pair<std::string, std::string> refused[] = {
      {head + R"({"id":"t"})" + tail, "missing field `family`"},
      {head + R"({"id":"t","family":"a","icon":null})" + tail, "invalid type: null"},
      {head + R"({"id":"t","id":"t","family":"a"})" + tail, "duplicate field `id`"},
      {head + R"(["task"])" + tail, "invalid length 2"},
      {R"({"version":5.0,"families":[],"kinds":[],"rels":[],"lenses":[],"status":{}})", "invalid type"},
      {R"({"version":-1,"families":[],"kinds":[],"rels":[],"lenses":[],"status":{}})", "invalid value"},
      {R"({"version":4294967296,"families":[],"kinds":[],"rels":[],"lenses":[],"status":{}})", "invalid value"},
      {R"({"version":5,"kinds":[],"rels":[],"lenses":[]})", "missing field `families`"},
      {R"({"version":5,"families":[[]],"kinds":[],"rels":[],"lenses":[],"status":{}})", "invalid length 0"},
      {R"({"version":5,"families":[],"kinds":[],"rels":[{"id":"r","directed":1}],"lenses":[],"status":{}})",
       "expected a boolean"},
      {R"({"version":5,"families":[],"kinds":[],"rels":[],"lenses":[],"status":[]} x)", "trailing characters"},
  };
  for (const auto& [text, want] : refused) {
    auto r = parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().text().find(want), std::string::npos) << text << " -> " << r.error().text();
    EXPECT_NE(r.error().text().find(" at line "), std::string::npos) << r.error().text();
  }
  // The accepting side of the same limits: 4294967295 is the largest version, an array family may
  // stop after its id, an integer serves for the float expand, and an empty array gives an
  // all-default status.
  EXPECT_TRUE(parse(R"({"version":4294967295,"families":[["f"]],"kinds":[],"rels":[{"id":"r","expand":1}],)"
                    R"("lenses":[],"status":[]})"));
}

TEST(Registry, JsonForm) {
  const json::Value v = to_json(get());
  const json::Object& o = *v.get_object();
  std::vector<std::string> keys;
  for (const auto& [key, _] : o) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "families", "kinds", "rels", "lenses", "edgeProps",
                                            "provenance", "status"}));
  const json::Array& rels = *o.find("rels")->get_array();
  // part_of limits neither end, so from and to are missing. The float must be written as 0.9, not
  // with the longer digits of its double value.
  EXPECT_EQ(json::write(rels[0]), R"({"id":"part_of","label":"part of","directed":true,"expand":0.9})");
  std::string committed;
  for (const auto& r : rels)
    if (*r.get_object()->find("id")->get_string() == "committed") committed = json::write(r);
  EXPECT_EQ(committed, R"({"id":"committed","label":"committed","directed":true,"expand":0.6,"to":["commit"]})");
  // Taken by position, so this also pins the kind's place in the document. Unlike a relation's
  // from and to, an empty statuses list is still written.
  const json::Value concept_kind = (*o.find("kinds")->get_array())[3];
  EXPECT_EQ(json::write(concept_kind),
            R"({"id":"concept","label":"Concept","family":"knowledge","icon":"brain","statuses":[]})");
}

}  // namespace
}  // namespace rez::registry
