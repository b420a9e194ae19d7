/*
 * Tests the declaration checks on small JSON texts that are parsed into CollectionSpec values.
 * Refusals are compared as whole sentences, so rewording one in the checks means changing it here
 * as well. Most inputs are built by `bug`, which writes a declaration that is valid by default,
 * and read by `specs_of`; a case then spoils the part it is about. The gate tests compare two such
 * lists and replace the record counter with a lambda. The tests share no state and can run in any
 * order.
 */
#include "project/collections/specs.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"
#include "project/collections/values.hpp"
#include "v2/project_records/records.hpp"

namespace rez::collections {
namespace {

using project::CollectionSpec;

// Uses EXPECT because the ASSERT macros need a function that returns void. After a failed parse
// the test therefore goes on with an empty list, and a declaration that cannot be read is left
// out. Callers that take element [0] rely on their text being readable.
std::vector<CollectionSpec> specs_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  std::vector<CollectionSpec> out;
  if (!v) return out;
  for (const auto& e : v->as_array()) {
    auto c = json::from_value<CollectionSpec>(e);
    EXPECT_TRUE(c) << json::write(e);
    if (c) out.push_back(*c);
  }
  return out;
}

// With the defaults this gives a declaration that passes, apart from the id. `more` is placed
// right after the fields and has to bring its own leading comma, as in ,"status":"phase". Nothing
// is escaped, so the arguments must be valid inside JSON as they stand.
std::string bug(std::string_view id, std::string_view fields = "[]", std::string_view more = "") {
  return "{\"id\":\"" + std::string(id) + "\",\"label\":\"L\",\"item\":\"bug\",\"fields\":" + std::string(fields) +
         std::string(more) + "}";
}

// Each list of declarations with the first rule it breaks ("" = passes).
TEST(CollectionSpecs, ValidationSentences) {
  // The two sides of the length limit: 32 characters pass as a collection id, 33 are refused, and
  // the longer one serves for the field name too.
  const std::string s32(32, 'a'), s33(33, 'a');
  // Several rows come in near pairs that mark where a rule ends. 'brainstorm_notes' is refused but
  // 'tech_notes' passes, as 'tech' is a prefix of record ids and not a collection id. 'title' is
  // reserved while 'Title' is free. A default of 'c' outside the values is refused, whereas the
  // number 2 passes because only text defaults are compared.
  const struct {
    // A full JSON array. Rows that break more than one rule fix the order of the checks: with
    // label and item both blank, the label is the one reported, and a repeated 'bugs' is reported
    // before the reserved field 'title' in its first declaration.
    std::string list;
    // Compared in full, including the lists of known names at the end, so a new built-in
    // collection or a new record prefix changes some of these sentences as well.
    std::string sentence;
  } cases[] = {
      // A repeated custom id wins over every other rule, even when the first
      // of the two is itself invalid.
      {"[" + bug("bugs", "[{\"name\":\"title\",\"type\":\"text\"}]") + "," + bug("bugs") + "]",
       "collection 'bugs' is declared twice"},
      {"[" + bug("tasks") + "]",
       "collection id 'tasks' is a builtin the record layer already serves — pick another id (builtins: technology, "
       "tasks, scope, prd, outline_edges, brainstorm)"},
      {"[" + bug("scope") + "]",
       "collection id 'scope' is a builtin the record layer already serves — pick another id (builtins: technology, "
       "tasks, scope, prd, outline_edges, brainstorm)"},
      {"[" + bug("a") + "]",
       "collection id 'a' must match ^[a-z][a-z0-9_]{1,31}$ — lowercase, digits and underscores, 2 to 32 characters"},
      {"[" + bug("Bugs") + "]",
       "collection id 'Bugs' must match ^[a-z][a-z0-9_]{1,31}$ — lowercase, digits and underscores, 2 to 32 characters"},
      {"[" + bug("9lives") + "]",
       "collection id '9lives' must match ^[a-z][a-z0-9_]{1,31}$ — lowercase, digits and underscores, 2 to 32 "
       "characters"},
      {"[" + bug(s33) + "]", "collection id '" + s33 +
                                 "' must match ^[a-z][a-z0-9_]{1,31}$ — lowercase, digits and underscores, 2 to 32 "
                                 "characters"},
      {"[" + bug("ab") + "," + bug(s32) + "]", ""},
      {"[" + bug("ask_questions") + "]",
       "collection id 'ask_questions' is a store of REZ's own (the Inbox's questions, the interactive cards) that only "
       "REZ writes — pick another id"},
      {"[" + bug("bq") + "]",
       "collection id 'bq' is the record-id prefix of a builtin collection (bq_001 would route to it) — pick another id "
       "(reserved prefixes: tech, task, scope, prd, bq, edge)"},
      {"[" + bug("edge") + "]",
       "collection id 'edge' is the record-id prefix of a builtin collection (edge_001 would route to it) — pick another "
       "id (reserved prefixes: tech, task, scope, prd, bq, edge)"},
      // The clash is found whichever of the two comes first.
      {"[" + bug("risk_log") + "," + bug("risk") + "]",
       "collection id 'risk_log' begins with 'risk_', so its record ids would read as risk's — pick an id that is not "
       "another collection's prefix"},
      {"[" + bug("brainstorm_notes") + "]",
       "collection id 'brainstorm_notes' begins with 'brainstorm_', so its record ids would read as brainstorm's — pick "
       "an id that is not another collection's prefix"},
      {"[" + bug("tech_notes") + "]", ""},
      {R"([{"id":"bugs","label":"  ","item":"  "}])", "collection 'bugs' needs a label"},
      {R"([{"id":"bugs","label":"Bugs","item":" "}])",
       "collection 'bugs' needs an item name — what one record is called ('bug', 'decision')"},
      {"[" + bug("bugs", R"([{"name":"Title","type":"string"}])") + "]", ""},
      {"[" + bug("bugs", R"([{"name":"title","type":"string"}])") + "]",
       "field 'title' in collection 'bugs' is reserved by the record envelope — reserved: id, title, createdAt, "
       "updatedAt"},
      {"[" + bug("bugs", "[{\"name\":\"" + s33 + "\",\"type\":\"string\"}]") + "]",
       "field '" + s33 + "' in collection 'bugs' must match ^[a-zA-Z][a-zA-Z0-9]{0,31}$"},
      {"[" + bug("bugs", R"([{"name":"due-date","type":"date"}])") + "]",
       "field 'due-date' in collection 'bugs' must match ^[a-zA-Z][a-zA-Z0-9]{0,31}$"},
      {"[" + bug("bugs", R"([{"name":"a","type":"date"},{"name":"a","type":"text"}])") + "]",
       "field 'a' is declared twice in collection 'bugs'"},
      {"[" + bug("bugs", R"([{"name":"sev","type":"enum","values":[]}])") + "]",
       "enum field 'sev' in collection 'bugs' needs at least one value in `values`"},
      {"[" + bug("bugs", R"([{"name":"sev","type":"enum","values":["a"],"default":2}])") + "]", ""},
      {"[" + bug("bugs", R"([{"name":"sev","type":"enum","values":["a","b"],"default":"c"}])") + "]",
       "field 'sev' in collection 'bugs' defaults to 'c', which is not one of its values (a, b)"},
      {"[" + bug("bugs", R"([{"name":"sev","type":"enum","values":["a","b"],"humanOnly":["b"],"default":"b"}])") + "]",
       "field 'sev' in collection 'bugs' defaults to 'b', a humanOnly value — a default nobody decided cannot be a human "
       "verdict"},
      {"[" + bug("bugs", R"([{"name":"sev","type":"enum","values":["a","b"],"humanOnly":["x"]}])") + "]",
       "field 'sev' in collection 'bugs' marks 'x' humanOnly, which is not one of its values (a, b)"},
      {"[" + bug("bugs", R"([{"name":"sev","type":"enum","values":["a"],"humanUnlessSet":"why"}])") + "]",
       "field 'sev' in collection 'bugs' has humanUnlessSet but no humanOnly values — there is no gate for it to open"},
      {"[" + bug("bugs", R"([{"name":"sev","type":"enum","values":["a"],"humanOnly":["a"],"humanUnlessSet":"n"},
                             {"name":"n","type":"number"}])") + "]",
       "field 'sev' in collection 'bugs' names 'n' in humanUnlessSet, which must be a different declared text or list "
       "field"},
      {"[" + bug("bugs", R"([{"name":"sev","type":"enum","values":["a"],"humanOnly":["a"],"humanUnlessSet":"sev"}])") +
           "]",
       "field 'sev' in collection 'bugs' names 'sev' in humanUnlessSet, which must be a different declared text or list "
       "field"},
      {"[" + bug("bugs", R"([{"name":"sev","type":"enum","values":["a"],"humanOnly":["a"],"humanUnlessSet":"why"},
                             {"name":"why","type":"list"}])") + "]",
       ""},
      {"[" + bug("bugs", R"([{"name":"note","type":"text","humanOnly":[]}])") + "]",
       "field 'note' in collection 'bugs' is not an enum, so humanOnly means nothing on it"},
      {"[" + bug("bugs", R"([{"name":"owner","type":"ref"}])") + "]",
       "ref field 'owner' in collection 'bugs' needs `ref` naming the collection it points at"},
      {"[" + bug("bugs", R"([{"name":"owner","type":"ref","ref":"people"}])") + "]",
       "ref field 'owner' in collection 'bugs' names 'people', which is neither a builtin nor a declared collection — "
       "known: technology, tasks, scope, prd, outline_edges, brainstorm, bugs"},
      // A reference to a collection declared later in the same list passes.
      {"[" + bug("bugs", R"([{"name":"owner","type":"ref","ref":"people","humanOnly":["x"]}])") + "," + bug("people") +
           "]",
       ""},
      {"[" + bug("bugs", R"([{"name":"state","type":"text"}])", R"(,"status":"phase")") + "]",
       "collection 'bugs' names 'phase' as its status field, which it does not declare — fields: state"},
      {"[" + bug("bugs", R"([{"name":"state","type":"text"}])", R"(,"status":"state")") + "]",
       "collection 'bugs' names 'state' as its status field, but that field is not an enum"},
      {"[" + bug("bugs", R"([{"name":"a","type":"text"},{"name":"b","type":"list"}])", R"(,"bodyFields":["c"])") + "]",
       "bodyFields names 'c', which collection 'bugs' does not declare — fields: a, b"},
      {"[" + bug("bugs", R"([{"name":"a","type":"text"},{"name":"b","type":"list"}])", R"(,"bodyFields":["b"])") + "]",
       "bodyFields names 'b' of collection 'bugs', which is not a text or markdown field"},
      {"[" + bug("bugs", R"([{"name":"a","type":"text"}])", R"(,"bodyFields":["a","a"])") + "]",
       "bodyFields names 'a' twice"},
  };
  for (const auto& c : cases) {
    // value_or turns a list that passes into "", the form the table uses for it.
    const auto got = validate_specs(specs_of(c.list));
    // The rows have no names, so the JSON text is printed to tell which one failed. EXPECT lets
    // the remaining rows run.
    EXPECT_EQ(got.value_or(""), c.sentence) << c.list;
  }
}

TEST(CollectionSpecs, IdRule) {
  // Covers the shortest length, an underscore at the end, a digit, and a run of z just within the
  // length limit.
  for (std::string_view ok : {"ab", "a_", "risk_log2", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"}) EXPECT_TRUE(is_valid_collection_id(ok)) << ok;
  // The empty string checks that the length is tested before the first character is read. In 'é1'
  // the first character is outside a to z, and the last entry is one letter over the limit.
  for (std::string_view bad : {"", "a", "_a", "aB", "a-b", "a b", "é1", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"})
    EXPECT_FALSE(is_valid_collection_id(bad)) << bad;
}

TEST(CollectionSpecs, PresetApprovalsComeOff) {
  // 'approved' is the only human-only value and also the preset approval of 'charter', so taking
  // it off leaves the gate empty. The opening field 'why' is there to show that humanUnlessSet
  // goes along with it.
  auto charter = specs_of(R"([{"id":"charter","label":"C","item":"c","status":"state","fields":[
      {"name":"state","type":"enum","values":["draft","approved"],"humanOnly":["approved"],"humanUnlessSet":"why"},
      {"name":"why","type":"text"}]}])")[0];
  EXPECT_TRUE(strip_preset_approvals(charter));
  // The setting itself must be gone, not merely hold an empty list.
  EXPECT_FALSE(charter.fields[0].human_only);
  EXPECT_FALSE(charter.fields[0].human_unless_set);
  // A second run finds no human-only values on the status field and reports no change.
  EXPECT_FALSE(strip_preset_approvals(charter));
  // Another collection's approval, and another value of a preset collection, stay.
  for (std::string_view text : {
           R"([{"id":"bugs","label":"B","item":"b","status":"state","fields":[
               {"name":"state","type":"enum","values":["open","wontfix"],"humanOnly":["wontfix"]}]}])",
           R"([{"id":"adr","label":"A","item":"a","status":"state","fields":[
               {"name":"state","type":"enum","values":["approved","accepted"],"humanOnly":["approved","accepted"]}]}])"}) {
    auto spec = specs_of(text)[0];
    // The function edits its argument in place, so a copy is kept to compare with.
    const auto before = spec;
    const bool changed = strip_preset_approvals(spec);
    // One loop serves two outcomes: 'bugs' has no preset approval and must stay equal to its copy,
    // while 'adr' loses one value of two.
    if (spec.id == "bugs") {
      EXPECT_FALSE(changed);
      EXPECT_EQ(spec, before);
    } else {
      EXPECT_TRUE(changed);
      // Only 'accepted' is the preset of 'adr'. 'approved' stays although it is the preset of
      // other collections, and because the list is not empty the gate remains.
      EXPECT_EQ(*spec.fields[0].human_only, std::vector<std::string>{"approved"});
    }
  }
}

TEST(CollectionSpecs, BuiltinDeclarations) {
  const auto specs = builtin_specs();
  // An ASSERT, because the lines below index BUILTIN_COLLECTIONS by position and read specs[4].
  ASSERT_EQ(specs.size(), 6u);
  // Position by position, so the order of the declarations has to follow BUILTIN_COLLECTIONS.
  for (std::size_t i = 0; i < specs.size(); ++i) EXPECT_EQ(specs[i].id, BUILTIN_COLLECTIONS[i]);
  // All declarations go into one JSON text, so the searches below find a fragment whichever
  // collection it belongs to.
  json::Array arr;
  for (const auto& s : specs) arr.push_back(json::to_value(s));
  const std::string text = json::write(json::Value(arr));
  // Only outline_edges is ordered by creation and has no status; prd's level
  // defaults to the number 2.
  for (const auto& s : specs) {
    // Comparing two truth values checks both directions: outline_edges must be ordered by
    // creation, and no other collection may be.
    EXPECT_EQ(s.order == project::CollectionOrder::Created, s.id == "outline_edges") << s.id;
    EXPECT_EQ(!s.status, s.id == "outline_edges") << s.id;
  }
  // A search in the written text, so the order of the keys and the absence of spaces count. It
  // also shows that the default is written as the number 2 and not as a string.
  EXPECT_NE(text.find(R"({"name":"level","type":"number","default":2})"), std::string::npos);
  EXPECT_NE(text.find(R"("hints":{"presentation":"board","groupBy":"status"})"), std::string::npos);
  EXPECT_NE(text.find(R"({"name":"round","type":"enum","values":["users-workflows","data-state","edge-cases","success-criteria"],"required":true})"),
            std::string::npos);
  // Index 4 is outline_edges. The whole text is compared, so a member that is not set, such as the
  // status, must be left out and not written as null.
  EXPECT_EQ(json::write(json::to_value(specs[4])),
            R"({"id":"outline_edges","label":"Outline edges","item":"edge","fields":[{"name":"from","type":"ref","ref":"tasks","required":true},{"name":"to","type":"ref","ref":"tasks","required":true},{"name":"toProject","type":"string"},{"name":"type","type":"enum","values":["depends_on"],"default":"depends_on"}],"order":"created","hints":{"presentation":"table"}})");
  // Served as they are; the checks for stored lists refuse them.
  EXPECT_NE(validate_specs(specs), std::nullopt);
  // A second call gives an equal list, so the declarations do not change from one call to the
  // next.
  EXPECT_EQ(builtin_specs(), specs);
}

}  // namespace
}  // namespace rez::collections

namespace rez::collections {
namespace {

TEST(CollectionSpecs, GateLoweringChanges) {
  // Two of the three values are human-only, so a case can take one off and still leave a gate.
  // `opened` is the same field with an opening field added.
  const std::string gated = R"({"name":"v","type":"enum","values":["a","b","c"],"humanOnly":["b","c"]})";
  // 'who' is declared nowhere in these lists. That does no harm here, because
  // gate_lowering_refusal compares the settings and does not validate them.
  const std::string opened = R"({"name":"v","type":"enum","values":["a","b","c"],"humanOnly":["b","c"],"humanUnlessSet":"who"})";
  // Has to match the ending that the refusals in the code share. The sentence about the status
  // field does not use it.
  const std::string tail = " — lowering a gate is the human's act (Settings ▸ Collections)";
  struct Case {
    std::string before, after;
    // What the counter answers for this row. It matters only where the status field changes.
    std::uint64_t records;
    std::string sentence;  // "" = no gate lowered
  };
  // Refusals stand beside changes that may pass. Taking the opening field away or adding a
  // human-only 'd' makes the gate stricter, and a collection without human-only values can be
  // dropped. The last two rows make the same change, from status 'v' to none: it is refused with 2
  // records and allowed with 0.
  const Case cases[] = {
      {"[" + bug("x", "[" + gated + "]") + "]", "[]", 0,
       "this drops collection 'x', whose 'v' field carries human-only values" + tail},
      {"[" + bug("x", R"([{"name":"v","type":"text"}])") + "]", "[]", 0, ""},
      {"[" + bug("x", "[" + gated + "]") + "]", "[" + bug("x") + "]", 0,
       "this removes x.v, which carries human-only values" + tail},
      {"[" + bug("x", "[" + gated + "]") + "]",
       "[" + bug("x", R"([{"name":"v","type":"enum","values":["a","b","c"],"humanOnly":["b"]}])") + "]", 0,
       "this makes x.v = 'c' settable from any seat" + tail},
      {"[" + bug("x", "[" + gated + "]") + "]", "[" + bug("x", "[" + opened + "]") + "]", 0,
       "this makes x.v's human-only values settable from any seat once 'who' is filled" + tail},
      {"[" + bug("x", "[" + opened + "]") + "]",
       "[" + bug("x", R"([{"name":"v","type":"enum","values":["a","b","c"],"humanOnly":["b","c"],"humanUnlessSet":"by"}])") +
           "]",
       0, "this re-points x.v's opening field from 'who' to 'by'" + tail},
      {"[" + bug("x", "[" + opened + "]") + "]", "[" + bug("x", "[" + gated + "]") + "]", 0, ""},
      {"[" + bug("x", "[" + gated + "]") + "]",
       "[" + bug("x", R"([{"name":"v","type":"enum","values":["a","b","c","d"],"humanOnly":["b","c","d"]}])") + "]", 0, ""},
      {"[" + bug("x", "[" + gated + "]", R"(,"status":"v")") + "]", "[" + bug("x", "[" + gated + "]") + "]", 2,
       "this re-points collection 'x''s status field from v to (none) while it holds records — the human does that "
       "(Settings ▸ Collections), or empty the collection first"},
      {"[" + bug("x", "[" + gated + "]", R"(,"status":"v")") + "]", "[" + bug("x", "[" + gated + "]") + "]", 0, ""},
  };
  for (const Case& c : cases) {
    // The lambda ignores which collection is asked about and gives the row's number.
    auto r = gate_lowering_refusal(specs_of(c.before), specs_of(c.after),
                                   [&](std::string_view) -> Result<std::uint64_t> { return c.records; });
    // Checked before the result is read below. None of these rows lets the counter fail, so an
    // error would be a failure of the test.
    ASSERT_TRUE(r) << c.before;
    // Prints both lists, since a row is only understood from the pair.
    EXPECT_EQ(r->value_or(""), c.sentence) << c.before << " -> " << c.after;
  }
  // The collection has no fields, so nothing is refused before the status is compared. Going from
  // 's' to none then asks the counter, which fails.
  auto failed = gate_lowering_refusal(specs_of("[" + bug("x", "[]", R"(,"status":"s")") + "]"), specs_of("[" + bug("x") + "]"),
                                      [](std::string_view) -> Result<std::uint64_t> { return fail("unreadable store"); });
  ASSERT_FALSE(failed);
  // The counter's error must arrive with its message unchanged, and not be turned into a refusal
  // or taken as zero records.
  EXPECT_EQ(failed.error().message, "unreadable store");
}

}  // namespace
}  // namespace rez::collections
