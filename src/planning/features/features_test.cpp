// The feature records' declaration, readers, roll-up and write rules on
// records held in memory.
#include <gtest/gtest.h>

#include <set>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/text/text.hpp"
#include "planning/features/linker.hpp"
#include "planning/features/owners.hpp"
#include "planning/features/readers.hpp"
#include "planning/features/rules.hpp"
#include "project/collections/feature_spec.hpp"
#include "v2/project_records/records.hpp"

namespace rez::features {
namespace {

// Checks the feature rules against small records built from JSON text, with one test at the end
// that runs git on a throwaway repository. rec_features wraps a fields text in a record with a
// fixed title and time, and obj turns a text into the loose fields a write would carry. Most tests
// are tables of input and expected result. Refusals are compared as whole sentences and written
// records as whole JSON texts, so a changed word or key order fails here. The tests share no
// state, as each builds its own records.
json::Value rec_features(std::string id, std::string fields_json) {
  auto f = json::parse(fields_json);
  EXPECT_TRUE(f) << fields_json;
  return json::Value(json::Object{{"id", std::move(id)}, {"title", "T"}, {"fields", *f}, {"updatedAt", "u"}});
}

// EXPECT and not ASSERT, because gtest's fatal assertions compile only in functions that return
// void. After a text that does not parse, the test goes on with an empty object.
json::Object obj(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v ? v->as_object() : json::Object();
}

// The order of the fields is part of what is checked: "kind" must stay first and "navigatesTo"
// last. Adding a field means raising the count of 18 here and the 16 in the preset test below.
TEST(FeatureSpec, DeclarationParsesAndKeepsItsOrder) {
  const project::CollectionSpec spec = canonical_spec();
  ASSERT_EQ(spec.fields.size(), 18u);
  EXPECT_EQ(spec.fields.front().name, "kind");
  EXPECT_TRUE(spec.fields.front().required);
  EXPECT_EQ(spec.fields.back().name, "navigatesTo");
  EXPECT_EQ(spec.status, std::optional<std::string>("status"));
  // The declaration is compared as text at both ends, so the order of its keys counts as well as
  // their values.
  const std::string text = json::write(spec_json());
  EXPECT_TRUE(text.starts_with(R"({"id":"features","label":"Features","item":"feature","fields":[{"name":"kind","type":"enum","values":["application",)"))
      << text;
  EXPECT_NE(text.find(R"({"name":"locked","type":"bool","default":false})"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("status":"status","order":"manual","hints":{"presentation":"list","groupBy":"kind","badge":"status"}})"));
}

TEST(FeatureSpec, LadderAndArticles) {
  // A page may sit under another page, so a kind can be among its own parents. The list comes from
  // the outermost place inwards.
  EXPECT_EQ(allowed_parents("page"), (std::vector<std::string_view>{"application", "surface", "page", "section"}));
  EXPECT_TRUE(allowed_parents("application").empty());
  // Kinds are matched with their case. "Page" is no known kind and gets the parents of a feature,
  // in line with node_kind, which reads such a value as "feature".
  EXPECT_EQ(allowed_parents("Page"), allowed_parents("feature"));
  EXPECT_EQ(with_article("element"), "an element");
  EXPECT_EQ(with_article("page"), "a page");
  // The article follows the first letter, and the word itself keeps the case it was given in.
  EXPECT_EQ(with_article("Page"), "a Page");
}

// The stored declaration has its own kinds, a field of its own and a status of another type.
// Bringing it up to date may add to these but must not reorder or overwrite them.
TEST(FeatureSpec, PresetDeclarationGainsWhatItLacksOnce) {
  project::CollectionSpec old;
  old.id = "features";
  project::FieldSpec kind;
  kind.name = "kind";
  kind.type = project::FieldType::Enum;
  kind.values = std::vector<std::string>{"page", "custom"};
  project::FieldSpec notes;
  notes.name = "notes";
  project::FieldSpec status;
  status.name = "status";
  status.type = project::FieldType::String;
  old.fields = {kind, notes, status};
  std::vector<project::CollectionSpec> list{old};
  ensure_preset_collection(list, std::nullopt);
  const auto& f = list[0].fields;
  // The project's own two values keep their places, and the ten canonical kinds it lacked follow
  // them. "page" was there already and is not added a second time.
  EXPECT_EQ(*f[0].values, (std::vector<std::string>{"page", "custom", "application", "surface", "tab", "section", "block",
                                                     "element", "product", "area", "feature", "capability"}));
  EXPECT_EQ(f[1].name, "notes");
  EXPECT_FALSE(f[2].values);  // a status that is no enum is left alone
  // Of the 18 canonical fields the old declaration had two, kind and status, so 16 are appended to
  // its three, which makes 19.
  EXPECT_EQ(f.size(), 3u + 16u);
  // The old declaration named no status field, so this too is filled in.
  EXPECT_EQ(list[0].status, std::optional<std::string>("status"));
  // A second pass over its own result must change nothing, or a declaration would grow each time
  // it is brought up to date.
  auto again = list;
  ensure_preset_collection(again, std::nullopt);
  EXPECT_EQ(again, list);
  std::vector<project::CollectionSpec> none;
  // The family is compared with its case: "Coding" adds nothing to a list without the collection,
  // while "coding" adds the canonical one.
  ensure_preset_collection(none, "Coding");
  EXPECT_TRUE(none.empty());
  ensure_preset_collection(none, "coding");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0], canonical_spec());
}

// Records may hold values of the wrong type or from no known list, and the readers answer with a
// default instead of an error. The callers therefore need no checks of their own.
TEST(FeatureReaders, FallBackOnEveryOddValue) {
  EXPECT_EQ(node_kind(rec_features("a", R"({"kind":"Page"})")), "feature");
  EXPECT_EQ(node_kind(rec_features("a", R"({"kind":3})")), "feature");
  EXPECT_EQ(node_kind(rec_features("a", R"({"kind":"tab"})")), "tab");
  // A status outside the known ones reads as "planned", the same as a feature that has not been
  // started.
  EXPECT_EQ(node_status(rec_features("a", R"({"status":"archived"})")), "planned");
  EXPECT_EQ(node_parent(rec_features("a", R"({"parent":""})")), std::nullopt);
  // Just the empty string means no parent. A blank is kept as it stands, because the reader does
  // not trim, and it then names a record that is not there.
  EXPECT_EQ(node_parent(rec_features("a", R"({"parent":" "})")), std::optional<std::string>(" "));
  const json::Value list = *json::parse(R"(["a",1,null,"b"])");
  // Entries that are not strings are dropped one by one, and the rest of the list is kept in
  // order.
  EXPECT_EQ(string_list(&list), (std::vector<std::string>{"a", "b"}));
  const json::Value r = rec_features("a", R"({"tasks":["t1","t1"],"parts":{"backend":["src/x.ts",{"ref":"a","tasks":["t2","t1"]}],)"
                                 R"("frontend":[{"ref":"b","tasks":["t2","t3"]}]}})");
  // The feature's own tasks come first with their repeat kept. Tasks from its parts are added if
  // not yet listed: backend gives t2 and skips t1, then frontend skips t2 and gives t3.
  EXPECT_EQ(node_tasks(r), (std::vector<std::string>{"t1", "t1", "t2", "t3"}));
  // The bare string in the backend group is passed over, as this reader returns object entries.
  // Writes turn bare strings into objects, see normalize_parts below.
  EXPECT_EQ(node_parts_of(r, "backend").size(), 1u);
  // Seven hex digits are enough once blanks are trimmed and letters lowered. Six digits, 41 digits
  // or a letter past f give none.
  EXPECT_EQ(normalize_commit(" ABCDEF1 "), std::optional<std::string>("abcdef1"));
  EXPECT_EQ(normalize_commit("abcdef"), std::nullopt);
  EXPECT_EQ(normalize_commit(std::string(41, 'a')), std::nullopt);
  EXPECT_EQ(normalize_commit("abcdefg"), std::nullopt);
  EXPECT_EQ(child_relation("block"), "contains");
  // A tab is tied to its parent by a relation of its own, while a block has the general one.
  EXPECT_EQ(child_relation("tab"), "has_tab");
}

// A feature's depth in its parent chain: an unknown parent still counts,
// a cycle stops at 33 steps.
TEST(FeatureReaders, DepthInTheParentChain) {
  const std::vector<json::Value> records = {
      rec_features("a", "{}"),
      rec_features("b", R"({"parent":"a"})"),
      rec_features("c", R"({"parent":"b"})"),
      rec_features("d", R"({"parent":"gone"})"),
      rec_features("x", R"({"parent":"y"})"),
      rec_features("y", R"({"parent":"x"})"),
  };
  // The map points into the vector above, which must stay alive and unchanged while the map is
  // used.
  std::unordered_map<std::string, const json::Value*> by_id;
  for (const auto& r : records) by_id.emplace(std::string(record_id(r)), &r);
  // For d the step to "gone" counts although no such record exists. x and y name each other, so
  // the walk ends at its limit of 33, and an id without a record has depth 0.
  const std::pair<const char*, std::uint32_t> cases[] = {{"a", 0}, {"b", 1}, {"c", 2}, {"d", 1}, {"x", 33}, {"nope", 0}};
  for (const auto& [id, d] : cases) EXPECT_EQ(depth(by_id, id), d) << id;
  EXPECT_EQ(depth({}, "a"), 0u);
}

TEST(FeatureReaders, CodeRefs) {
  // Refs are paths relative to the repository with an optional symbol after '#'. The cases cover
  // absolute paths, backslashes, URLs, empty and dot segments, control characters, names such as
  // .git, .ssh and .env.local at any tested depth, and the length limit, where 400 characters pass
  // and 401 do not.
  struct Case {
    std::string ref;
    bool ok;
  } cases[] = {{"src/index.ts", true},     {"src/index.ts#main_2", true}, {"/src/a.ts", false},
               {"src\\a.ts", false},       {"http://x/y", false},         {"src//a.ts", false},
               {"src/", false},            {"src/./a", false},            {"src/../a", false},
               {".git/config", false},     {"a/.ssh/k", false},           {"a/.env.local", false},
               {"src/a.ts#", false},       {"src/a.ts#a b", false},       {std::string(401, 'a'), false},
               {std::string(400, 'a'), true}, {"a/\x01b", false},          {"src/api.rs#billing", true}};
  for (const auto& c : cases) EXPECT_EQ(is_code_ref(c.ref), c.ok) << c.ref;
  // A trailing '#' gives an empty symbol and a missing one gives no symbol. The two must stay
  // apart, since "src/a.ts#" is refused above while "src/index.ts" passes.
  EXPECT_EQ(split_hash("a#"), (std::pair<std::string, std::optional<std::string>>{"a", ""}));
  EXPECT_EQ(split_hash("a"), (std::pair<std::string, std::optional<std::string>>{"a", std::nullopt}));
}

// The records cover a page without a status, a page with one, a retired child, two records in a
// cycle and a child whose parent is gone.
TEST(FeatureReaders, StatusRollUp) {
  const std::vector<json::Value> records = {
      rec_features("p", R"({"kind":"page"})"),
      rec_features("f1", R"({"parent":"p","status":"done"})"),
      rec_features("f2", R"({"parent":"p","status":"planned"})"),
      rec_features("q", R"({"kind":"page","status":"building"})"),
      rec_features("r", R"({"parent":"q","status":"retired"})"),
      rec_features("c1", R"({"parent":"c2"})"),
      rec_features("c2", R"({"parent":"c1"})"),
      rec_features("o", R"({"parent":"gone","status":"done"})"),
  };
  auto idx = status_index(records);
  // p stores no status, so it is derived from its children: one of two is done, which makes the
  // page "building" with 1 of 2.
  EXPECT_EQ(idx["p"].status, "building");
  EXPECT_EQ(idx["p"].total, 2u);
  EXPECT_EQ(idx["p"].done, 1u);
  EXPECT_TRUE(idx["p"].derived);
  // q keeps the status it stores, so derived is false. Its retired child is still counted in the
  // total.
  EXPECT_EQ(idx["q"].status, "building");
  EXPECT_EQ(idx["q"].total, 1u);
  EXPECT_FALSE(idx["q"].derived);
  EXPECT_EQ(idx["r"].status, "retired");
  EXPECT_EQ(idx["r"].total, 0u);
  // Neither record of the cycle has a top to be reached from, yet both must be in the index and
  // the roll-up must come to an end.
  EXPECT_TRUE(idx.contains("c1") && idx.contains("c2"));
  // A record whose parent is missing is read by itself and keeps its own status.
  EXPECT_EQ(idx["o"].status, "done");
  EXPECT_TRUE(status_index({}).empty());
}

TEST(FeatureParts, ListsAndPartsRefuseWithTheirSentences) {
  // The ids that count as known in this test. An id outside these sets is refused by name.
  const IdSet tasks{"t1"}, prd{"s1"};
  struct Case {
    std::string field, value, want;
  } lists[] = {
      {"tasks", R"("t1")", "features.tasks must be an array of task ids"},
      {"tasks", R"([7])", "features.tasks must be an array of task ids, got 7"},
      {"tasks", R"(["  "])", "features.tasks must be an array of task ids, got \"  \""},
      {"tasks", R"(["t9"])",
       "features.tasks names 't9', which is not a task of this project — list them with GET /api/projects/:id/c/tasks"},
  };
  for (const auto& c : lists) {
    auto got = check_id_list(c.field, *json::parse(c.value), tasks, "task");
    ASSERT_FALSE(got) << c.value;
    EXPECT_EQ(got.error().message, c.want);
  }
  // Entries are trimmed before they are compared, so " t1 " and "t1" become one entry.
  auto clean = check_id_list("tasks", *json::parse(R"([" t1 ","t1"])"), tasks, "task");
  ASSERT_TRUE(clean);
  EXPECT_EQ(*clean, std::vector<std::string>{"t1"});
  struct PartCase {
    std::string value, want;
  } parts[] = {
      {R"([])", "features.parts must be an object of backend / frontend / data / jobs — each a list of file or symbol "
                "refs (\"src/routes/billing.tsx\", \"src-tauri/src/api.rs#billing\")"},
      {R"({"ui":[]})", "features.parts.ui is not a part group — accepted: backend, frontend, data, jobs"},
      {R"({"data":"x"})", "features.parts.data must be a list of refs"},
      {R"({"data":[3]})", "features.parts.data entries are refs or {ref, tasks?, prd?}, got 3"},
      {R"({"data":[{"note":1}]})", "features.parts.data ref '' must be a repo-relative path with an optional #symbol"},
      {R"({"data":[{"ref":"a.ts","owner":1}]})", "features.parts.data entry key 'owner' — accepted: ref, tasks, prd, note"},
      {R"({"data":[{"ref":"/a","owner":1}]})", "features.parts.data ref '/a' must be a repo-relative path with an optional #symbol"},
      {R"({"data":[{"ref":"a","tasks":null}]})", "features.parts.tasks must be an array of task ids"},
      {R"({"data":[{"ref":"a","prd":["zz"]}]})",
       "features.parts.prd names 'zz', which is not a PRD section of this project — list them with GET /api/projects/:id/c/prd"},
  };
  // Each text has one expected refusal, so an entry with several faults tells which check ran
  // first.
  for (const auto& c : parts) {
    auto got = normalize_parts(*json::parse(c.value), tasks, prd);
    ASSERT_FALSE(got) << c.value;
    EXPECT_EQ(got.error().message, c.want);
  }
  // One path is given three times. Within a group the first entry wins, so the second backend
  // entry goes together with its tasks. The data group keeps its own copy, trimmed.
  auto ok = normalize_parts(*json::parse(R"({"backend":["src/a.ts",{"ref":"src/a.ts","tasks":["t1"]}],"data":[" src/a.ts "]})"),
                            tasks, prd);
  ASSERT_TRUE(ok);
  EXPECT_EQ(json::write(*ok), R"({"backend":[{"ref":"src/a.ts"}],"data":[{"ref":"src/a.ts"}]})");
}

// One write and its outcome. Either want holds the refusal, or it is empty and want_written holds
// the fields after the rules have rewritten them; with a refusal want_written is not read.
struct RulesCase {
  std::string name;
  std::string self;  // empty: a create
  std::string fields;
  std::string caller = "agent";
  std::string want;          // the refusal, or empty
  std::string want_written;  // the fields as rewritten, when it passes
};

TEST(FeatureRules, EveryRuleInOrder) {
  // The tree the cases write against. fe holds the key "route:/" and realizes pg, tb hangs below
  // pg and so limits what pg may become, A sits under B for the cycle case, and orphan names a
  // parent that does not exist.
  std::vector<json::Value> records = {
      rec_features("app", R"({"kind":"application"})"),
      rec_features("pg", R"({"kind":"page","parent":"app"})"),
      rec_features("p2", R"({"kind":"page","parent":"app"})"),
      rec_features("cap", R"({"kind":"capability"})"),
      rec_features("fe", R"({"kind":"feature","parent":"pg","realizes":["pg"],"key":"route:/"})"),
      rec_features("a1", R"({"kind":"area"})"),
      rec_features("A", R"({"kind":"area","parent":"B"})"),
      rec_features("B", R"({"kind":"area"})"),
      rec_features("tb", R"({"kind":"tab","parent":"pg"})"),
      rec_features("orphan", R"({"kind":"feature","parent":"deleted"})"),
  };
  // On a create the caller sets the source: "agent" for an agent, "person" for "ui". A patch that
  // changes a value gets the source too, and locked with it, unless it says it comes from a scan.
  // A patch that repeats the stored values, as in the case with its own key, gets neither.
  const RulesCase cases[] = {
      {"owners on create (null passes)", "", R"({"owners":null})", "agent", "", R"({"owners":null,"source":"agent"})"},
      {"owners on patch", "fe", R"({"owners":null})", "agent",
       "features.owners is derived from git and the tasks (50.26-D01), never typed — rez_feature_blame recomputes it"},
      {"missing parent", "", R"({"kind":"feature","parent":"nope"})", "ui",
       "features.parent names 'nope', which is not a feature record"},
      {"stored parent gone", "orphan", R"({"summary":"s"})", "ui",
       "features.parent names 'deleted', which is not a feature record"},
      {"under a capability", "", R"({"kind":"feature","parent":"cap"})", "ui",
       "a feature sits under product or area or application or page or tab or section — 'cap' is a capability"},
      {"page under feature", "", R"({"kind":"page","parent":"fe"})", "ui",
       "a page sits under application or surface or page or section — 'fe' is a feature"},
      {"product has no parent", "", R"({"kind":"product","parent":"a1"})", "ui",
       "an application is the top of the tree — it has no parent ('a1' is a area)"},
      {"cycle", "B", R"({"parent":"A"})", "ui", "'A' is beneath this record — a feature cannot sit under its own subtree"},
      {"child blocks kind", "pg", R"({"kind":"section"})", "ui",
       "'tb' (tab) sits under this record, and a tab cannot sit under a section — move it first"},
      {"realizes text", "", R"({"realizes":"pg"})", "ui",
       "features.realizes must be an array of page, section or block record ids"},
      {"realizes number", "", R"({"realizes":[1]})", "ui", "features.realizes must be an array of record ids, got 1"},
      {"realizes a feature", "", R"({"realizes":["fe"]})", "ui",
       "features.realizes names 'fe', a feature — a feature realizes surface, page, tab, section, block, element"},
      {"realizes self", "fe", R"({"realizes":["fe"]})", "ui", "features.realizes cannot name the record itself"},
      {"page realizes", "fe", R"({"kind":"page"})", "ui",
       "a page is a place in the Navigation ladder — only a feature or a capability realizes places"},
      {"navigates to a feature", "", R"({"navigatesTo":["fe"]})", "ui",
       "features.navigatesTo names 'fe', which is not another page of this tree"},
      {"short sha", "", R"({"commits":["abcde"]})", "ui", "features.commits names 'abcde', which is not a commit sha"},
      {"bad sha", "", R"({"commits":["xyz"]})", "ui", "features.commits names 'xyz', which is not a commit sha"},
      {"confidence", "", R"({"confidence":1.01})", "ui", "features.confidence is a number from 0 to 1"},
      {"confidence text", "", R"({"confidence":"0.5"})", "ui", "features.confidence is a number from 0 to 1"},
      {"taken key", "", R"({"key":"route:/"})", "ui", "key 'route:/' already belongs to fe — a scan key names one node"},
      // What passes is rewritten into its clean form.
      {"realizes cleaned", "", R"({"realizes":[" pg ","pg"]})", "ui", "", R"({"realizes":["pg"],"source":"person"})"},
      {"navigates cleaned", "", R"({"navigatesTo":["p2",5,"p2"]})", "ui", "", R"({"navigatesTo":["p2"],"source":"person"})"},
      {"navigates text", "", R"({"navigatesTo":"p2"})", "ui", "", R"({"navigatesTo":[],"source":"person"})"},
      {"commits cleaned", "", R"({"commits":["ABCDEF1"," abcdef1 "]})", "ui", "", R"({"commits":["abcdef1"],"source":"person"})"},
      {"own key", "fe", R"({"key":"route:/"})", "ui", "", R"({"key":"route:/"})"},
      {"scan patch never locks", "fe", R"({"summary":"x","source":"scan"})", "agent", "", R"({"summary":"x","source":"scan"})"},
      {"person takes over", "fe", R"({"summary":"x"})", "ui", "", R"({"summary":"x","source":"person","locked":true})"},
      {"realized kept after kind change", "fe", R"({"realizes":["pg"],"kind":"feature"})", "agent", "",
       R"({"realizes":["pg"],"kind":"feature"})"},
      {"clear realizes and become a page", "fe", R"({"realizes":null,"kind":"page"})", "agent", "",
       R"({"realizes":null,"kind":"page","source":"agent","locked":true})"},
      {"empty parent is none", "", R"({"parent":""})", "ui", "", R"({"parent":null,"source":"person"})"},
  };
  for (const auto& c : cases) {
    // An empty self matches no record id, so stored stays null and the write is checked as a
    // create.
    const json::Value* stored = nullptr;
    for (const auto& r : records)
      if (record_id(r) == c.self) stored = &r;
    // Parsed anew for each case, because validate_write rewrites the fields in place.
    json::Object fields = obj(c.fields);
    // The last member supplies the known task and PRD ids. No case names a task or a section, so
    // an empty set is enough.
    WriteCheck check{records, stored, false, c.caller, [] { return Result<KnownIds>(KnownIds{}); }};
    auto got = validate_write(check, fields);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text;
      // Compared as text, so a source that is filled in must come after the fields the caller
      // sent.
      EXPECT_EQ(json::write(json::Value(fields)), c.want_written) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text, c.want) << c.name;
    }
  }
}

// The parent check has to follow chains longer than the 33 steps at which depth stops. One patch
// shows that length alone is no reason to refuse, the other that a cycle is still found.
TEST(FeatureRules, LongChainsPassUnlessTheyReachTheRecord) {
  // 40 areas, each under the next; the top one is the record patched.
  std::vector<json::Value> records;
  // a0 to a38 each name the next one and a39 names none, so the walk from a0 to the top takes 39
  // steps.
  for (int i = 0; i < 40; ++i)
    records.push_back(rec_features("a" + std::to_string(i), i + 1 < 40 ? R"({"kind":"area","parent":"a)" + std::to_string(i + 1) + "\"}"
                                                                : std::string(R"({"kind":"area"})")));
  records.push_back(rec_features("top", R"({"kind":"area"})"));
  // The pointers into records stay valid because nothing is added to the vector after this.
  json::Object fields = obj(R"({"parent":"a0"})");
  // a0's chain ends at a39, which is no ancestor of "top": passes.
  ASSERT_TRUE(validate_write(WriteCheck{records, &records.back(), false, "ui", {}}, fields));
  // Re-parenting a39 under its descendant 39 levels down stores no cycle.
  json::Object back = obj(R"({"parent":"a0"})");
  // a39 would sit under a0, whose chain leads back to a39 after 39 steps. A walk cut off at 33
  // would miss it and store the cycle.
  auto got = validate_write(WriteCheck{records, &records[39], false, "ui", {}}, back);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "'a0' is beneath this record — a feature cannot sit under its own subtree");
}

TEST(FeatureRules, RealizesWarningNamesEveryRealizer) {
  std::vector<json::Value> after = {rec_features("pg", R"({"kind":"feature"})"), rec_features("f1", R"({"realizes":["pg"]})"),
                                    rec_features("f2", R"({"realizes":["x","pg"]})")};
  // The second argument is the record as it is now and the third as it was before. Here a page
  // became a feature, which can no longer be realized. f2 is found although pg is not the first id
  // in its list.
  auto w = realizes_warning(after, after[0], rec_features("pg", R"({"kind":"page"})"));
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], "'pg' is a feature now, and 2 still name it in realizes (f1, f2): they no longer realize a place until "
                  "they are changed");
  // Without a change of kind there is nothing to warn about, even though two records still name
  // pg.
  EXPECT_TRUE(realizes_warning(after, after[0], rec_features("pg", R"({"kind":"feature"})")).empty());
}

TEST(FeatureReaders, KeysAndRequestBodies) {
  EXPECT_EQ(node_key(rec_features("a", R"({"key":"route:/"})")), std::optional<std::string>("route:/"));
  // A key that is no string reads as none, so it cannot clash with the key of another record.
  EXPECT_EQ(node_key(rec_features("a", R"({"key":3})")), std::nullopt);
  // A body of blanks stands for an empty object, so a request that has nothing to say may leave it
  // out.
  auto blank = json_object_body("   \n");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  // A list is valid JSON but no object, and gets the status 400 with its own sentence.
  auto list = json_object_body("[1]");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().status, 400u);
  EXPECT_EQ(list.error().message, "the body is a JSON object");
  auto bad = json_object_body("{nope");
  ASSERT_FALSE(bad);
  // Just the start is compared, as the rest is the parser's own message.
  EXPECT_TRUE(bad.error().message.starts_with("the body: ")) << bad.error().message;
  auto ok = json_object_body(R"({"b":1,"a":2})");
  ASSERT_TRUE(ok);
  // The keys keep the order in which they were sent and are not sorted.
  EXPECT_EQ(json::write(json::Value(*ok)), R"({"b":1,"a":2})");
}

TEST(FeatureLinker, WordsAndOverlap) {
  // "show", "the" and "page" are stop words, the apostrophe ends a word, and the plural s is cut
  // from the other two.
  EXPECT_EQ(linker::word_set("Show the Users' page & Invoices"), (std::set<std::string>{"invoice", "user"}));
  // Cutting the s from "bus" would leave two letters, so it stays. Words of one letter are
  // dropped.
  EXPECT_EQ(linker::word_set("bus a x"), (std::set<std::string>{"bus"}));
  const auto j = linker::jaccard({"a1", "b2"}, {"b2", "c3"});
  // One word is shared and the union has 2 + 2 - 1 = 3, so the overlap is 1/3. The second value is
  // the number of shared words.
  EXPECT_DOUBLE_EQ(j.first, 1.0 / 3.0);
  EXPECT_EQ(j.second, 1u);
  EXPECT_EQ(linker::jaccard({}, {"x"}), (std::pair<double, std::size_t>{0.0, 0}));
}

TEST(FeatureOwners, PeopleKeysAgentsAndTimes) {
  // The mail address decides before the name, without its brackets and in lower case, so one
  // person under two names has one key.
  EXPECT_EQ(owners::identity_key("A", "  <Ann@Example.COM> "), "ann@example.com");
  // Without an address the name is the key: blanks become one hyphen, punctuation goes and letters
  // outside ASCII stay.
  EXPECT_EQ(owners::identity_key("Zoë  Ann!", ""), "name:zoë-ann");
  // A text without an @ is not taken as an address, and a blank name still gives a key.
  EXPECT_EQ(owners::identity_key("  ", "nomail"), "name:unknown");
  for (std::string_view name : {"Claude", "github-actions[bot]", "loop-3", "GPT-4o"}) EXPECT_TRUE(owners::is_agent(name, "")) << name;
  // The name has to match as a whole word. A longer word that merely begins like an agent's name
  // belongs to a person.
  EXPECT_FALSE(owners::is_agent("claudeish", "c@x.org"));
  // Blanks around the name and the brackets go, but the address keeps its case; identity_key is
  // what lowers it.
  EXPECT_EQ(owners::parse_person(" Bo B <BO@x.io> "), (std::pair<std::string, std::string>{"Bo B", "BO@x.io"}));
  EXPECT_EQ(owners::parse_person("Just Name"), (std::pair<std::string, std::string>{"Just Name", ""}));
  EXPECT_EQ(owners::timestamp_secs("1970-01-02T00:00:00Z"), std::optional<std::int64_t>(86400));
  // 02:00 at two hours ahead of UTC is midnight UTC, so both texts give one day, 86400 seconds.
  EXPECT_EQ(owners::timestamp_secs("1970-01-02T02:00:00+02:00"), std::optional<std::int64_t>(86400));
  // A date without a time gives none and is not read as midnight.
  EXPECT_EQ(owners::timestamp_secs("1970-01-02"), std::nullopt);
}

}  // namespace
}  // namespace rez::features

namespace rez::linker {
namespace {

// The commits of a real repository as the linker reads them: full hashes
// newest first, changed paths as they are (a blank, a non-ASCII name),
// trailers with their keys lower-cased; found by a prefix of 7 or more.
TEST(LinkerCommits, ReadFoundByPrefixAndTheirTrailerValues) {
  rez::testing::TempDir tmp;
  const auto repo = tmp.path() / "r";
  rez::testing::write_file(repo / "a b/é.txt", "x\n");
  // The first commit is made before the file is added, so it is empty, and the second brings the
  // file in. The names and addresses are set in the environment because git refuses to commit
  // without them. The last command prints the hash of the second commit.
  auto r = rez::testing::run_shell(
      "cd '" + repo.string() +
      "' && export GIT_AUTHOR_NAME=A GIT_AUTHOR_EMAIL=a@x GIT_COMMITTER_NAME=A GIT_COMMITTER_EMAIL=a@x "
      "GIT_CONFIG_NOSYSTEM=1 && git init -q && git commit -q --allow-empty -m empty && git add -A && "
      "git commit -q -m two -m 'Feature: Checkout Page, f_2 ,, ' --trailer 'Task: T-1' && git rev-parse HEAD");
  // Stops here with git's own message, since nothing below makes sense without the repository.
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string head(rez::text::trim(r.out));
  auto commits = git::log_commits(repo, 500);
  ASSERT_TRUE(commits) << commits.error().message;
  ASSERT_EQ(commits->size(), 2u);
  const git::CommitInfo& c = (*commits)[0];
  EXPECT_EQ(c.hash, head);
  // By default git prints such a path quoted and with escapes, so this holds only if the reader
  // gets the raw name.
  EXPECT_EQ(c.files, std::vector<std::string>{"a b/é.txt"});
  EXPECT_TRUE((*commits)[1].files.empty());
  // The value is split at commas, its pieces are trimmed and empty ones dropped. The blank inside
  // "Checkout Page" stays.
  EXPECT_EQ(trailer_values(c, "feature"), (std::vector<std::string>{"Checkout Page", "f_2"}));
  EXPECT_EQ(trailer_values(c, "task"), std::vector<std::string>{"T-1"});
  // The reader has lowered the keys and the lookup compares them exactly, so a caller must ask in
  // lower case.
  EXPECT_TRUE(trailer_values(c, "Task").empty());

  std::string upper = head.substr(0, 7);
  // The cast is needed because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Blanks and case in the reference do not matter. The result points into the list, so it is
  // compared by address.
  EXPECT_EQ(find_commit_by_prefix(*commits, " " + upper + "\n"), &c);
  // Six characters are refused even though they do begin a hash in the list.
  EXPECT_EQ(find_commit_by_prefix(*commits, head.substr(0, 6)), nullptr);
  EXPECT_EQ(find_commit_by_prefix(*commits, head), &c);
  EXPECT_EQ(find_commit_by_prefix(*commits, "0000000"), nullptr);
  // A directory that does not exist gives an empty list here, where log_commits reports an error
  // through its Result.
  EXPECT_TRUE(git::recent_commits_or_empty(tmp.path() / "none").empty());
}

}  // namespace
}  // namespace rez::linker
