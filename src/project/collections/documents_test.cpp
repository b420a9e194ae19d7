// The writes of the technology, scope, requirement, brainstorm and edge
// documents, called directly on projects made by POST /api/projects, plain
// and in the folder store.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env/env.hpp"
#include "base/filesys/faulty.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "app/control_plane/in_process.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/documents.hpp"
#include "project/collections/load.hpp"
#include "project/collections/targets.hpp"
#include "project/collections/task_fields.hpp"
#include "project/collections/technology.hpp"
#include "project/project_store/project.hpp"
#include "service/bus/bus.hpp"

namespace rez::collections {
namespace {

using control_plane::InProcess;
using Kind = RecordError::Kind;

// Input that does not parse records a failure showing the text and gives a null value in its
// place. The test then goes on with a null request instead of reading an empty result, so a typo
// in a literal shows up here first.
json::Value parse_documents(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// Reads the bytes untouched, so a before-and-after comparison is exact. A file that cannot be
// opened reads as the empty string without a failure being recorded; a test that must prove the
// file is still there has to compare with content it knows.
std::string read_file_documents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A service running in the test's own process, holding the one project "p1". `plane` is a member
// and so is built before the constructor body runs: the layout variable is in force only around
// the request that makes the project. The tests go on writing plain files after it is gone, so the
// layout belongs to the project once it is made.
struct Project_documents {
  explicit Project_documents(bool plain) : plain(plain) {
    // With `plain` false the variable is not set at all, and the project comes out in the folder
    // store, which is the default layout.
    if (plain) rez::env::set_process("REZ_STORE_FORMAT", "1");
    auto r = plane.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"general"})");
    // The environment is shared by the whole process, so the setting is dropped as soon as the
    // project is made. Left in place it would turn the next folder-store project of this test
    // program into a plain one.
    rez::env::unset_process("REZ_STORE_FORMAT");
    // A constructor cannot use the ASSERT macros, because they return from the function. A failed
    // creation is only recorded here and the test body still runs.
    EXPECT_EQ(r.status, 200) << r.body;
  }
  const fs::path& root() const { return plane.root(); }
  fs::path file(std::string_view name) const { return plane.root() / "p1" / std::string(name); }
  // The last changelog entry's tool and args.
  std::string last_entry() const {
    // Gives "<tool> <args as JSON>", so that one string comparison covers both. An unreadable
    // changelog and an empty one both give "", which fails the comparison instead of crashing. An
    // entry must carry "tool" and "args", since both are read without a null check.
    auto all = changelog::read_all(root(), "p1");
    if (!all || all->empty()) return "";
    return all->back().find("tool")->as_string() + " " + json::write(*all->back().find("args"));
  }
  bool plain;
  InProcess plane;
};

// The parameter is true for a plain project and false for a folder store. A TEST_P body runs once
// in each layout on a project of its own, so ids that differ between the layouts are checked under
// `p.plain` only.
class Documents : public ::testing::TestWithParam<bool> {};

// One long walk over two choices, tech_001 and tech_002; later steps depend on what earlier ones
// stored. The ids are compared without a `p.plain` guard, because technology ids are counted in
// both layouts.
TEST_P(Documents, TechnologyChoicesOnePerLayer) {
  Project_documents p(GetParam());
  auto a = technology_create(p.root(), "p1", parse_documents(R"({"title":"Cloudflare Workers","fields":{"layer":" Hosting "}})"));
  ASSERT_TRUE(a) << a.error().diagnostic();
  EXPECT_EQ(json::write(*a).find("createdAt"), std::string::npos);
  EXPECT_EQ(a->find("id")->as_string(), "tech_001");
  EXPECT_EQ(a->find("kind")->as_string(), "tech-choice");
  // The layer is trimmed and put in lower case before it is stored, " Hosting " becoming
  // "hosting". One choice per layer rests on this: the "HOSTING" of the next request meets the
  // same stored text and is refused.
  EXPECT_EQ(a->find("fields")->find("layer")->as_string(), "hosting");
  EXPECT_EQ(p.last_entry(), R"(record_create {"collection":"technology","id":"tech_001"})");

  auto dup = technology_create(p.root(), "p1", parse_documents(R"({"title":"Vercel","fields":{"layer":"HOSTING"}})"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text,
            "layer 'hosting' is already recorded as 'Cloudflare Workers' (tech_001) — one choice per layer; PATCH that "
            "record or DELETE it first");
  // The whole sentence is compared, so rewording an error breaks this table. A title or layer made
  // only of spaces counts as missing, since the emptiness check comes after the trim.
  const struct {
    const char* request;
    const char* sentence;
  } refused[] = {
      {R"({"title":"  ","fields":{"layer":"x"}})", "title is required — for technology it is the choice itself"},
      {R"({"title":"X","fields":{"layer":"  "}})", "fields.layer is required"},
      {R"({"title":"X","fields":{"layer":"db","status":"maybe"}})",
       R"(status "maybe" must be one of: proposed, approved, rejected)"},
      {R"({"title":"X","fields":{"layer":"db","rejected":"Y"}})", R"(rejected must be an array of strings, got "Y")"},
  };
  for (const auto& r : refused) {
    auto got = technology_create(p.root(), "p1", parse_documents(r.request));
    ASSERT_FALSE(got) << r.request;
    EXPECT_EQ(got.error().text, r.sentence);
  }

  // This choice becomes tech_002, as the patches below address it: the duplicate and the refused
  // requests above used up no number. Being created as approved, it also puts the decision's actor
  // into the journal entry.
  auto b = technology_create(p.root(), "p1", parse_documents(R"({"title":"SQLite","fields":{"layer":"data","status":"approved"}})"));
  ASSERT_TRUE(b);
  EXPECT_NE(p.last_entry().find("decidedByActor"), std::string::npos) << p.last_entry();
  // The stamp from the creation, used as the base of two patches. The first one moves the record
  // on to a new updatedAt, which makes the second one stale although it names another value for
  // the same field only.
  const std::string u = a->find("updatedAt")->as_string();

  // A patch names the version it read; a second patch on that version is
  // refused with the current choice.
  auto ok = technology_patch(p.root(), "p1", "technology", "tech_001",
                             parse_documents(R"({"fields":{"why":"edge"},"baseUpdatedAt":")" + u + "\"}"));
  ASSERT_TRUE(ok) << ok.error().diagnostic();
  auto stale = technology_patch(p.root(), "p1", "technology", "tech_001",
                                parse_documents(R"({"fields":{"why":"other"},"baseUpdatedAt":")" + u + "\"}"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, Kind::Conflict);
  // A conflict carries the record as it now stands, here with the first patch's "edge", so the
  // caller can merge and try again without another read.
  EXPECT_EQ(stale.error().record.find("fields")->find("why")->as_string(), "edge");

  auto taken = technology_patch(p.root(), "p1", "technology", "tech_002", parse_documents(R"({"fields":{"layer":"hosting"}})"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text, "layer 'hosting' is already taken — one choice per layer");
  // The choice was approved above, and this patch gives a new title but no status. An approval
  // covers the choice that was approved, so it does not carry over to another one.
  auto renamed = technology_patch(p.root(), "p1", "technology", "tech_002", parse_documents(R"({"title":" Postgres "})"));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->find("title")->as_string(), "Postgres");
  EXPECT_EQ(renamed->find("fields")->find("status")->as_string(), "proposed") << "a new choice is proposed again";
  auto nothing = technology_patch(p.root(), "p1", "technology", "tech_002", parse_documents(R"({"body":"x"})"));
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().text.starts_with("nothing recognisable to change")) << nothing.error().text;

  // A target past the end is clamped. With two choices the last index is 1, so 99 lands there, and
  // the journal holds the place reached, 1, not the number asked for.
  auto order = technology_move(p.root(), "p1", "tech_001", 99);
  ASSERT_TRUE(order);
  EXPECT_EQ(*order, (Order{"tech_002", "tech_001"}));
  EXPECT_EQ(p.last_entry(), R"(record_move {"collection":"technology","id":"tech_001","to":1})");
  ASSERT_TRUE(technology_delete(p.root(), "p1", "tech_001"));
  auto missing = technology_delete(p.root(), "p1", "tech_001");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "no record 'tech_001' in technology");
  // The technology list is part of the project itself, so it is read back through the project
  // store; tech_002 is the one entry left after the delete.
  auto stored = project::get(p.root(), "p1");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->technology.size(), 1u);
}

TEST_P(Documents, ScopeCards) {
  Project_documents p(GetParam());
  auto a = scope_create(p.root(), "p1", parse_documents(R"({"title":"  Users  "})"));
  ASSERT_TRUE(a) << a.error().diagnostic();
  // Comparing the written text also fixes the order of the keys and shows that an absent body is
  // sent as null and not left out.
  EXPECT_EQ(json::write(*a->find("fields")), R"({"body":null,"facet":"other","status":"raw"})");
  EXPECT_EQ(a->find("kind")->as_string(), "scope-card");
  // The two stamps are written in different forms, updatedAt being seven characters longer. Text
  // equality between them therefore says nothing about whether a record was ever changed.
  EXPECT_EQ(a->find("createdAt")->as_string().size(), 20u);
  EXPECT_EQ(a->find("updatedAt")->as_string().size(), 27u);
  const std::string id = a->find("id")->as_string();
  // Only a plain document counts its ids. In a folder store the suffix is random by default, so
  // the rest of the test goes through `id` and never spells the id out.
  if (p.plain) EXPECT_EQ(id, "scope_001");
  EXPECT_EQ(p.last_entry(), R"(record_create {"collection":"scope","id":")" + id + "\"}");

  auto legal = scope_create(p.root(), "p1", parse_documents(R"({"title":"Law","fields":{"facet":"legal"}})"));
  ASSERT_FALSE(legal);
  EXPECT_EQ(legal.error().text, R"(facet "legal" must be one of: business, design, technology, ux, content, other)");
  // Field names are matched exactly: "Facet" is not taken for "facet", and the unknown name
  // refuses the whole request instead of being dropped silently.
  auto kind = scope_create(p.root(), "p1", parse_documents(R"({"title":"X","fields":{"Facet":"ux"}})"));
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().text, "unknown field 'Facet' — accepted: body, facet, status");

  const std::string u = a->find("updatedAt")->as_string();
  // One patch mixes both places a value may come from: `facet` under fields and `body` at the top
  // level. The body ends up in fields.body as if it had been sent there.
  auto patched = scope_patch_card(p.root(), "p1", "scope", id,
                                  parse_documents(R"({"fields":{"facet":"ux"},"body":"notes","baseUpdatedAt":")" + u + "\"}"));
  ASSERT_TRUE(patched) << patched.error().diagnostic();
  EXPECT_EQ(patched->find("fields")->find("facet")->as_string(), "ux");
  EXPECT_EQ(patched->find("fields")->find("body")->as_string(), "notes");
  auto stale = scope_patch_card(p.root(), "p1", "scope", id,
                                parse_documents(R"({"fields":{"facet":"design"},"baseUpdatedAt":")" + u + "\"}"));
  ASSERT_FALSE(stale);
  ASSERT_EQ(stale.error().kind, Kind::Conflict);
  EXPECT_EQ(stale.error().record.find("fields")->find("facet")->as_string(), "ux");
  // The first two rows show the order of the checks. A patch with nothing but unknown fields is
  // told that there is nothing to change; as soon as one known field stands beside it, the unknown
  // one is named instead.
  const struct {
    const char* request;
    const char* sentence;
  } refused[] = {
      {R"({"fields":{"kind":1}})", "nothing recognisable to change — accepted: title, fields.{body, facet, status} "
                                   "(body is also taken at the top level, and baseUpdatedAt guards against concurrent "
                                   "edits)"},
      {R"({"fields":{"facet":"ux","kind":1}})", "unknown field 'kind' — accepted: body, facet, status"},
      {R"({"title":null})", "title must be a non-empty string"},
      {R"({"fields":{"status":"done"}})", R"(status "done" must be one of: raw, consolidated)"},
  };
  for (const auto& r : refused) {
    auto got = scope_patch_card(p.root(), "p1", "scope", id, parse_documents(r.request));
    ASSERT_FALSE(got) << r.request;
    EXPECT_EQ(got.error().text, r.sentence);
  }
  // A body of spaces is stored as null, so a card has one form of "no body". The title has no such
  // way out, as the null title in the table above is refused.
  auto cleared = scope_patch_card(p.root(), "p1", "scope", id, parse_documents(R"({"body":"   "})"));
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->find("fields")->find("body")->is_null());
  auto ghost = scope_patch_card(p.root(), "p1", "scope", "scope_999", parse_documents(R"({"title":"x"})"));
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().text, "no record 'scope_999' in scope");

  auto b = scope_create(p.root(), "p1", parse_documents(R"({"title":"B"})"));
  auto c = scope_create(p.root(), "p1", parse_documents(R"({"title":"C"})"));
  ASSERT_TRUE(b && c);
  // Three cards are stored, so 9 is clamped to index 2, the end. The document is loaded again
  // afterwards, because the returned order alone would not prove that the move was saved.
  auto order = scope_move(p.root(), "p1", id, 9);
  ASSERT_TRUE(order);
  EXPECT_EQ(order->back(), id);
  auto loaded = load_scope(p.root(), "p1");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->doc.cards.size(), 3u);
  EXPECT_EQ(loaded->doc.cards.back().id, id) << "the move is stored";
  ASSERT_TRUE(scope_delete(p.root(), "p1", id));
  EXPECT_EQ(scope_delete(p.root(), "p1", id).error().text, "no record '" + id + "' in scope");
}

// Follows the `seeded` flag through its life: set by the first list, left alone by the create and
// by later runs, and still in force once the board is empty. The flag, not the number of cards,
// decides whether seeding happens.
TEST_P(Documents, ScopeSeedingFromTheScopingArtifactOnce) {
  Project_documents p(GetParam());
  auto art = p.plane.call("POST", "/api/projects/p1/artifacts", R"({"path":"scoping.md","content":"dump"})");
  if (art.status != 200) {
    // Without the artifact route the project carries the artifact itself.
    auto stored = project::get(p.root(), "p1");
    ASSERT_TRUE(stored);
    stored->artifacts.push_back(project::Artifact{"scoping.md", std::nullopt});
    ASSERT_TRUE(project::save(p.root(), *stored));
  }
  // The list comes before the create on purpose. It shows that reading the board is enough to seed
  // it, and it puts the imported card at index 0, ahead of "Mine".
  auto listed = p.plane.call("GET", "/api/projects/p1/c/scope");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find("Imported scoping"), std::string::npos) << "the list seeds the board: " << listed.body;
  // The create runs the seeding again. Two cards afterwards, and not three, show that this second
  // run added nothing.
  auto a = scope_create(p.root(), "p1", parse_documents(R"({"title":"Mine"})"));
  ASSERT_TRUE(a) << a.error().diagnostic();
  auto loaded = load_scope(p.root(), "p1");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->doc.cards.size(), 2u);
  EXPECT_EQ(loaded->doc.cards[0].title, "Imported scoping");
  // The imported card has no updatedAt, unlike one made through scope_create, so code that reads
  // the stamp must allow for none.
  EXPECT_FALSE(loaded->doc.cards[0].updated_at);
  EXPECT_TRUE(loaded->doc.seeded);
  auto log = changelog::read_all(p.root(), "p1");
  ASSERT_TRUE(log);
  int seeds = 0;
  // The count covers the whole changelog, so a second seeding would be found even if its card had
  // since been deleted. Entries without an `origin` are passed over.
  for (const auto& e : *log)
    if (const json::Value* o = e.find("args")->find("origin"); o && o->as_string() == "seed") ++seeds;
  EXPECT_EQ(seeds, 1);
  ASSERT_TRUE(planning::seed_scope(p.root(), "p1"));
  // `loaded` is a copy taken earlier, so its ids stay valid while the two deletes change the
  // stored document. They empty the board, which makes it look like one never seeded except for
  // the flag.
  ASSERT_TRUE(scope_delete(p.root(), "p1", loaded->doc.cards[0].id));
  ASSERT_TRUE(scope_delete(p.root(), "p1", loaded->doc.cards[1].id));
  ASSERT_TRUE(planning::seed_scope(p.root(), "p1"));
  auto again = load_scope(p.root(), "p1");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->doc.cards.empty()) << "a seeded board is never seeded again";
  EXPECT_EQ(scope_import_scoping(p.root(), "p1").value(), std::nullopt);
}

// Builds two groups with their requirements and reuses them through the whole test. `ids` keeps
// the order of creation, so after a move ids[n] still names the same section but no longer its
// place.
TEST_P(Documents, RequirementSectionsNumberedByLevel) {
  Project_documents p(GetParam());
  std::vector<std::string> ids;
  std::vector<std::string> numbers;
  for (int level : {1, 2, 2, 1, 2}) {
    auto s = prd_create(p.root(), "p1",
                        parse_documents(R"({"title":" S ","fields":{"level":)" + std::to_string(level) + "}}"));
    ASSERT_TRUE(s) << s.error().diagnostic();
    ids.push_back(s->find("id")->as_string());
    numbers.push_back(s->find("index")->as_string());
  }
  // The index is worked out from the order and the levels: a level-1 section opens the next group,
  // and a level-2 one counts on within it. Levels 1, 2, 2, 1, 2 give 1, then 1.1 and 1.2, then 2,
  // where the inner count starts afresh with 2.1.
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "1.1", "1.2", "2", "2.1"}));
  if (p.plain) EXPECT_EQ(ids[0], "prd_001");
  // The level is judged by its JSON form as well as its value, so 2.0 and "2" are refused, and the
  // sentence quotes them as they were sent. Errors inside a list name the entry by its position
  // from 0.
  const struct {
    const char* fields;
    const char* sentence;
  } refused[] = {
      {R"({"level":3})", "level 3 must be 1 (a group) or 2 (a requirement) — three levels is numbering ceremony no PRD "
                         "this size needs"},
      {R"({"level":2.0})", "level 2.0 must be 1 (a group) or 2 (a requirement) — three levels is numbering ceremony no "
                           "PRD this size needs"},
      {R"({"level":"2"})", R"(level "2" must be 1 (a group) or 2 (a requirement) — three levels is numbering ceremony no PRD this size needs)"},
      {R"({"status":"done"})", R"(status "done" must be one of: draft, review, approved, rejected)"},
      {R"({"priority":"p1"})", "priority 'p1' must be one of: must, should, could (or null to clear)"},
      {R"({"acceptance":[{"text":"  "}]})", "acceptance[0] needs text — what a tester observes"},
      {R"({"acceptance":[{"text":"a","kind":"smoke"}]})",
       R"(acceptance[0].kind "smoke" must be one of: unit, component, e2e, manual)"},
      {R"({"colour":1})", "unknown field 'colour' — accepted: body, level, status, acceptance, priority"},
  };
  for (const auto& r : refused) {
    auto got = prd_create(p.root(), "p1", parse_documents(std::string(R"({"title":"X","fields":)") + r.fields + "}"));
    ASSERT_FALSE(got) << r.fields;
    EXPECT_EQ(got.error().text, r.sentence);
  }

  // An approved requirement whose text changes goes back to review; new
  // verdicts on the same criteria are no edit.
  auto approved = prd_patch(p.root(), "p1", "prd", ids[1],
                            parse_documents(R"({"fields":{"status":"approved","acceptance":[{"text":"works","kind":"e2e"}]}})"));
  ASSERT_TRUE(approved) << approved.error().diagnostic();
  EXPECT_NE(p.last_entry().find("decidedByActor"), std::string::npos) << p.last_entry();
  const std::string ac = approved->find("fields")->find("acceptance")->as_array().at(0).find("id")->as_string();
  EXPECT_EQ(ac, "ac_1");
  // The criterion is sent back without its id and is recognised by its unchanged text, so it stays
  // ac_1. The verdict says how a test went and is not content, which is why the approval survives.
  auto verdict = prd_patch(p.root(), "p1", "prd", ids[1],
                           parse_documents(R"({"fields":{"acceptance":[{"text":"works","kind":"e2e","verdict":"pass"}]}})"));
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->find("fields")->find("status")->as_string(), "approved");
  EXPECT_EQ(verdict->find("fields")->find("acceptance")->as_array().at(0).find("id")->as_string(), ac);
  // Taken after the verdict patch, which also moved updatedAt; an earlier stamp would already be
  // stale. The body edit uses it up, so the title patch sent with the same stamp is the conflict.
  const std::string u = verdict->find("updatedAt")->as_string();
  auto edited = prd_patch(p.root(), "p1", "prd", ids[1], parse_documents(R"({"body":"new text","baseUpdatedAt":")" + u + "\"}"));
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->find("fields")->find("status")->as_string(), "review");
  EXPECT_EQ(edited->find("index")->as_string(), "1.1");
  auto stale = prd_patch(p.root(), "p1", "prd", ids[1], parse_documents(R"({"title":"Y","baseUpdatedAt":")" + u + "\"}"));
  ASSERT_FALSE(stale);
  ASSERT_EQ(stale.error().kind, Kind::Conflict);
  // The record inside a conflict has its index too, worked out from its place in the document, so
  // a caller can show it just like an ordinary answer.
  EXPECT_EQ(stale.error().record.find("index")->as_string(), "1.1");
  auto nothing = prd_patch(p.root(), "p1", "prd", ids[1], parse_documents(R"({"fields":{"colour":1}})"));
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().text.starts_with("nothing recognisable to change")) << nothing.error().text;

  // A group moves with its requirements and never lands inside another group.
  auto moved = prd_move(p.root(), "p1", "prd", ids[3], 1);
  ASSERT_TRUE(moved) << moved.error().diagnostic();
  EXPECT_EQ(*moved, (Order{ids[3], ids[4], ids[0], ids[1], ids[2]}));
  // A level-2 section moves alone and may come to stand before the first group. The order is now
  // 2, 3, 4, 0, 1.
  auto lone = prd_move(p.root(), "p1", "prd", ids[2], 0);
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->front(), ids[2]);
  auto missing = prd_move(p.root(), "p1", "prd", "prd_999", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "no record 'prd_999' in prd");
  // Deleting the group ids[0] removes that one section. Its former requirement ids[1] stays and
  // now simply follows ids[4], which leaves four.
  ASSERT_TRUE(prd_delete(p.root(), "p1", ids[0]));
  auto loaded = load_prd(p.root(), "p1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->doc.sections.size(), 4u) << "its requirements stay";
  // The text is kept exactly as given: a body of two spaces stays two spaces here, while the scope
  // patch above turns such a body into null.
  auto req = prd_add_requirement(p.root(), "p1", "Export", "  ");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->find("fields")->find("level")->as_uint(), 2u);
  EXPECT_EQ(req->find("fields")->find("body")->as_string(), "  ");
}

TEST_P(Documents, BrainstormQuestions) {
  Project_documents p(GetParam());
  auto no_round = brainstorm_create(p.root(), "p1", parse_documents(R"({"title":"Who?"})"));
  ASSERT_FALSE(no_round);
  EXPECT_EQ(no_round.error().text,
            "fields.round is required — one of: users-workflows, data-state, edge-cases, success-criteria");
  // The first row has two faults and is answered for the title, so the title is checked before the
  // field names. A round sent as null gets another sentence than a round left out: it counts as a
  // bad value, not as a missing one.
  const struct {
    const char* request;
    const char* sentence;
  } refused[] = {
      {R"({"title":"  ","fields":{"colour":1}})", "title is required — the question, in one line"},
      {R"({"title":"Q","fields":{"colour":1}})",
       "unknown field 'colour' — accepted: round, body, status, deferReason, bankId"},
      {R"({"title":"Q","fields":{"round":null}})",
       "round null must be one of: users-workflows, data-state, edge-cases, success-criteria"},
      {R"({"title":"Q","fields":{"round":"data-state","status":"done"}})",
       R"(status "done" must be one of: open, resolved, deferred)"},
      {R"({"title":"Q","fields":{"round":"data-state","bankId":7}})", "bankId must be a string, got 7"},
  };
  for (const auto& r : refused) {
    auto got = brainstorm_create(p.root(), "p1", parse_documents(r.request));
    ASSERT_FALSE(got) << r.request;
    EXPECT_EQ(got.error().text, r.sentence);
  }
  // Created as resolved right away, so that the patches below can show which changes open a
  // question again and which do not.
  auto a = brainstorm_create(p.root(), "p1",
                             parse_documents(R"({"title":" Who? ","fields":{"round":"users-workflows","status":"resolved","bankId":"b1"}})"));
  ASSERT_TRUE(a) << a.error().diagnostic();
  const std::string id = a->find("id")->as_string();
  if (p.plain) EXPECT_EQ(id, "bq_001");
  EXPECT_EQ(a->find("kind")->as_string(), "brainstorm-question");
  EXPECT_EQ(p.last_entry(), R"(record_create {"collection":"brainstorm","id":")" + id + "\"}");

  auto bank = brainstorm_patch(p.root(), "p1", "brainstorm", id, parse_documents(R"({"fields":{"bankId":"b2"}})"));
  ASSERT_FALSE(bank);
  EXPECT_TRUE(bank.error().text.starts_with("bankId records which question-bank entry")) << bank.error().text;
  // Moving the question to another round leaves its wording alone, so the answer still holds and
  // the status stays resolved. Its stamp is the base for the next two patches.
  auto round_only = brainstorm_patch(p.root(), "p1", "brainstorm", id, parse_documents(R"({"fields":{"round":"edge-cases"}})"));
  ASSERT_TRUE(round_only);
  EXPECT_EQ(round_only->find("fields")->find("status")->as_string(), "resolved");
  const std::string u = round_only->find("updatedAt")->as_string();
  // The title changes and the patch names no status, so the old answer no longer fits the
  // question. The second patch on the same stamp is then refused, since this one replaced it.
  auto reopened = brainstorm_patch(p.root(), "p1", "brainstorm", id, parse_documents(R"({"title":"Who, really?","baseUpdatedAt":")" + u + "\"}"));
  ASSERT_TRUE(reopened) << reopened.error().diagnostic();
  EXPECT_EQ(reopened->find("fields")->find("status")->as_string(), "open") << "a rewritten answer is open again";
  auto stale = brainstorm_patch(p.root(), "p1", "brainstorm", id, parse_documents(R"({"title":"X","baseUpdatedAt":")" + u + "\"}"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, Kind::Conflict);

  auto b = brainstorm_create(p.root(), "p1", parse_documents(R"({"title":"What?","fields":{"round":"data-state"}})"));
  ASSERT_TRUE(b);
  auto order = brainstorm_move(p.root(), "p1", "brainstorm", b->find("id")->as_string(), 0);
  ASSERT_TRUE(order);
  EXPECT_EQ(order->front(), b->find("id")->as_string());
  ASSERT_TRUE(brainstorm_delete(p.root(), "p1", "brainstorm", id));
  auto gone = brainstorm_delete(p.root(), "p1", "brainstorm", id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "no record '" + id + "' in brainstorm");
  // The first question was bq_001 and the second bq_002, so `next` stands at 2 after the delete
  // although one question is left. Counting on from it gives bq_003; an id taken from the number
  // of questions would give bq_002 a second time.
  if (p.plain) {
    auto c = brainstorm_create(p.root(), "p1", parse_documents(R"({"title":"Why?","fields":{"round":"data-state"}})"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->find("id")->as_string(), "bq_003") << "a deleted number is not given again";
  }
}

// The lambda names the two runs, so a failure or a filter shows the layout in words instead of the
// parameter's index.
INSTANTIATE_TEST_SUITE_P(Layouts, Documents, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "plain" : "folder_store"; });

// A plain document that does not parse is never replaced by a write.
TEST(DocumentsPlain, AMalformedScopeFileIsNeverWrittenOver) {
  Project_documents p(true);
  // The stream in the next statement is a temporary. It is flushed and closed when that statement
  // ends, so the junk is on disk before the create reads the file.
  const std::string junk = "{\"cards\": [ oops";
  { std::ofstream(p.file("scope.json")) << junk; }
  auto created = scope_create(p.root(), "p1", parse_documents(R"({"title":"X"})"));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, Kind::Store);
  EXPECT_NE(created.error().text.find("does not parse"), std::string::npos) << created.error().text;
  EXPECT_NE(created.error().text.find("it is not overwritten"), std::string::npos) << created.error().text;
  // No card scope_001 needs to exist for this: the document is loaded before the change looks for
  // the record, and the fault found while loading ends the write. The file is compared once, after
  // all three attempts, so it covers the create, the move and the import.
  EXPECT_FALSE(scope_move(p.root(), "p1", "scope_001", 0));
  EXPECT_FALSE(scope_import_scoping(p.root(), "p1"));
  EXPECT_EQ(read_file_documents(p.file("scope.json")), junk);
}

// A save that fails names its step (the temporary file, or its rename over
// the document), leaves the document as it was, and is announced all the
// same so that views reload.
TEST(DocumentsPlain, AFailedSaveNamesItsStepKeepsTheFileAndIsAnnounced) {
  Project_documents p(true);
  // Both documents must exist before any fault is set. Otherwise `before` would be empty, and the
  // comparison after the failed save would not show that earlier content survived.
  ASSERT_TRUE(scope_create(p.root(), "p1", parse_documents(R"({"title":"Kept"})")));
  ASSERT_TRUE(prd_create(p.root(), "p1", parse_documents(R"({"title":"Kept"})")));
  // Pairs the failing operation with the word the error has to start from: save_plain says "write"
  // when the temporary file fails and "replace" when the rename does. With two documents this
  // makes four rounds.
  const struct {
    filesys::Op op;
    int error;
    const char* step;
  } faults[] = {{filesys::Op::Write, ENOSPC, "write"}, {filesys::Op::Rename, EIO, "replace"}};
  for (const auto& f : faults) {
    for (const std::string doc : {"scope", "prd"}) {
      SCOPED_TRACE(doc + " " + f.step);
      const std::string before = read_file_documents(p.file(doc + ".json"));
      // The position in the event stream is taken before the save, so notices from the two
      // creations or from an earlier round cannot satisfy the check below.
      const auto cursor = bus::head();
      // The lambda limits how long the fault lasts. The create runs while `installed` is alive,
      // and leaving the lambda takes the faulty file system out again, so the reads that follow go
      // to the real one.
      RecordResult<json::Value> saved = [&] {
        // Kept for the process: the service's own threads (the graph index)
        // may still be inside a call to it when it is taken out again.
        static std::deque<filesys::FaultyFileSystem> kept;
        // A deque keeps its elements where they are when another is added at the end, so
        // references to the file systems of earlier rounds stay valid. A vector could move them as
        // it grows.
        filesys::FaultyFileSystem& faulty = kept.emplace_back();
        faulty.fail_all(f.op, f.error);
        filesys::Installed installed(faulty);
        return doc == "scope" ? scope_create(p.root(), "p1", parse_documents(R"({"title":"Lost"})"))
                              : prd_create(p.root(), "p1", parse_documents(R"({"title":"Lost"})"));
      }();
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().kind, Kind::Store);
      // For the first round this is "write scope.json: " followed by the system's text for ENOSPC.
      // It is searched for within the message, so the message may have words around it.
      const std::string want = std::string(f.step) + " " + doc + ".json: " + std::strerror(f.error);
      EXPECT_NE(saved.error().text.find(want), std::string::npos) << saved.error().text;
      EXPECT_EQ(read_file_documents(p.file(doc + ".json")), before);
      bool announced = false;
      auto since = bus::events_since(cursor, 1000);
      // The answer can hold something other than a list of notices. In that case the loop is
      // skipped and `announced` stays false, which fails the test. The entity has to match too,
      // because other parts of the service may publish in the meantime.
      if (auto* list = std::get_if<std::vector<bus::ChangeNotice>>(&since))
        for (const auto& n : *list) announced = announced || (n.entity == doc && n.project == "p1");
      EXPECT_TRUE(announced);
    }
  }
}

// Sixteen writers at once: distinct ids, none lost, `next` the count.
TEST(DocumentsPlain, WritersAtOnceLoseNothing) {
  Project_documents p(true);
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i)
    ts.emplace_back([&p, i] {
      // The capture takes `i` by value, since the loop goes on changing it, and `p` by reference,
      // which holds because the threads are joined while `p` is still alive.
      auto r = scope_create(p.root(), "p1", parse_documents(R"({"title":"card )" + std::to_string(i) + "\"}"));
      EXPECT_TRUE(r) << r.error().diagnostic();
      // A failed creation is recorded above, and the thread stops here because there is no id to
      // patch. The patch names no baseUpdatedAt, so it cannot be refused as stale.
      if (!r) return;
      auto q = scope_patch_card(p.root(), "p1", "scope", r->find("id")->as_string(), parse_documents(R"({"fields":{"facet":"ux"}})"));
      EXPECT_TRUE(q) << q.error().diagnostic();
    });
  // The joins come before the load, so the document is read only after the last writer is done.
  for (auto& t : ts) t.join();
  auto loaded = load_scope(p.root(), "p1");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->doc.cards.size(), 16u);
  // The number is raised under the document's lock, once per card. Sixteen cards and a `next` of
  // 16 mean that no number was skipped or handed out twice.
  EXPECT_EQ(loaded->doc.next, 16u);
  // A lost patch would not show in the count of cards. It would show here as a card still holding
  // the default facet "other".
  for (const auto& c : loaded->doc.cards) EXPECT_EQ(c.facet, "ux") << c.id;
}

// The documents that read as empty when they do not parse are never
// written over by a write either.
TEST(DocumentsPlain, MalformedBrainstormAndEdgeFilesAreNeverWrittenOver) {
  Project_documents p(true);
  // The two tasks are written straight to disk so that the edge request is valid in itself.
  // Without them it would be refused for an unknown task and would prove nothing about the broken
  // edge file.
  std::ofstream(p.file("tasks.json")) << R"({"tasks":[{"id":"task_001","title":"a","status":"todo","kind":"task","createdAt":"C"},)"
                                         R"({"id":"task_002","title":"b","status":"todo","kind":"task","createdAt":"C"}],"next":2,"migrated":[]})";
  const std::string junk = "[oops";
  for (const char* file : {"brainstorm.json", "outline_edges.json"}) std::ofstream(p.file(file)) << junk;
  auto q = brainstorm_create(p.root(), "p1", parse_documents(R"({"title":"Q","fields":{"round":"data-state"}})"));
  ASSERT_FALSE(q);
  // rfind with position 0 is a test for a prefix: the message must begin with the full path of the
  // file. The parser's own reason between the brackets is left open, so its wording may change.
  EXPECT_EQ(q.error().text.rfind(p.file("brainstorm.json").string() + " does not parse (", 0), 0u) << q.error().text;
  EXPECT_TRUE(q.error().text.ends_with(") — fix or move the file; it is not overwritten")) << q.error().text;
  auto e = edge_create(p.root(), "p1", parse_documents(R"({"fields":{"from":"task_002","to":"task_001"}})"));
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().text.find("it is not overwritten"), std::string::npos) << e.error().text;
  // This delete would fail on an empty document too, as there is no edge_001. What proves the
  // point is the comparison of the files below.
  EXPECT_FALSE(edge_delete(p.root(), "p1", "outline_edges", "edge_001"));
  for (const char* file : {"brainstorm.json", "outline_edges.json"}) EXPECT_EQ(read_file_documents(p.file(file)), junk) << file;
}

TEST(DocumentsPlain, OutlineEdges) {
  Project_documents p(true);
  std::ofstream(p.file("tasks.json")) << R"({"tasks":[{"id":"task_001","title":"a","status":"todo","kind":"task","createdAt":"C"},)"
                                         R"({"id":"task_002","title":"b","status":"todo","kind":"task","createdAt":"C"}],"next":2,"migrated":[]})";
  // The file starts out with a layout that no edge request mentions. It is there to show that a
  // write carries the rest of the document along instead of saving the edges alone.
  std::ofstream(p.file("outline_edges.json")) << R"({"edges":[],"next":0,"layout":{"task_001":{"x":1.5,"y":2}}})";
  // `from` is the task that waits and `to` the one it waits for. The lag rows stand just outside
  // the limits or have the wrong form: 100001 is one too many, and "2" is text and not a number.
  const struct {
    const char* fields;
    const char* sentence;
  } refused[] = {
      {R"({"from":"task_001","to":"task_001"})", "a task cannot depend on itself (from == to)"},
      {R"({"from":" ","to":"task_001"})", "fields.from is required — the task id that has to wait"},
      {R"({"from":"task_002"})", "fields.to is required — the task id it is waiting on"},
      {R"({"from":"task_009","to":"task_001"})", "fields.from 'task_009' is not a task in this project"},
      {R"({"from":"task_002","to":"task_009"})", "fields.to 'task_009' is not a task in this project"},
      {R"({"from":"task_002","to":"task_001","type":"blocks"})", R"(type "blocks" must be one of: depends_on)"},
      {R"({"from":"task_002","to":"task_001","depType":"XX"})", R"(depType must be one of FS, SS, FF, SF, got "XX")"},
      {R"({"from":"task_002","to":"task_001","lag":1.5})",
       "lag must be a whole number of days, at most 100000 either way (negative for a lead), got 1.5"},
      {R"({"from":"task_002","to":"task_001","depType":3})", "depType must be one of FS, SS, FF, SF, got 3"},
      {R"({"from":"task_002","to":"task_001","lag":100001})",
       "lag must be a whole number of days, at most 100000 either way (negative for a lead), got 100001"},
      {R"({"from":"task_002","to":"task_001","lag":-100000.5})",
       "lag must be a whole number of days, at most 100000 either way (negative for a lead), got -100000.5"},
      {R"({"from":"task_002","to":"task_001","lag":"2"})",
       "lag must be a whole number of days, at most 100000 either way (negative for a lead), got \"2\""},
      // Both wrong: the type is named, not the lag.
      {R"({"from":"task_002","to":"task_001","depType":"XS","lag":"2"})",
       R"(depType must be one of FS, SS, FF, SF, got "XS")"},
      {R"({"from":"task_002","to":"task_001","toProject":"ghost"})", "fields.toProject 'ghost' is not a project"},
      {R"({"from":"task_002","to":"task_001","weight":1})",
       "unknown field 'weight' — accepted: from, to, type, toProject, depType, lag"},
  };
  for (const auto& r : refused) {
    auto got = edge_create(p.root(), "p1", parse_documents(std::string(R"({"fields":)") + r.fields + "}"));
    ASSERT_FALSE(got) << r.fields;
    EXPECT_EQ(got.error().text, r.sentence);
  }
  // The title sent is ignored: an edge is titled by its two ends. The type "sf" is stored in
  // capitals, and the missing lag is answered as 0.
  auto e = edge_create(p.root(), "p1", parse_documents(R"({"title":"ignored","fields":{"from":"task_002","to":"task_001","depType":"sf"}})"));
  ASSERT_TRUE(e) << e.error().diagnostic();
  EXPECT_EQ(e->find("id")->as_string(), "edge_001");
  EXPECT_EQ(e->find("title")->as_string(), "task_002 → task_001");
  EXPECT_EQ(json::write(*e->find("fields")),
            R"({"from":"task_002","to":"task_001","type":"depends_on","depType":"SF","lag":0})");
  EXPECT_EQ(p.last_entry(), R"(record_create {"collection":"outline_edges","id":"edge_001"})");
  const json::Value stored = parse_documents(read_file_documents(p.file("outline_edges.json")));
  const json::Value& edge = stored.find("edges")->as_array().at(0);
  // find gives a null pointer for a missing key, which is what is checked. A lag of 0 appears in
  // the answer but not on disk, so a reader of the file must take a missing lag as 0.
  EXPECT_FALSE(edge.find("lag")) << "a lag of 0 is not stored";
  EXPECT_EQ(edge.find("depType")->as_string(), "SF");
  // The refused requests above did not touch the counter, so the first stored edge brings `next`
  // from 0 to 1.
  EXPECT_EQ(stored.find("next")->as_uint(), 1u);
  EXPECT_EQ(stored.find("layout")->find("task_001")->find("x")->as_float(), 1.5) << "the layout is kept";
  EXPECT_EQ(edge_move().error().text, "edges have no order to move — nothing to do");
  ASSERT_TRUE(edge_delete(p.root(), "p1", "outline_edges", "edge_001"));
  EXPECT_EQ(edge_delete(p.root(), "p1", "outline_edges", "edge_001").error().text,
            "no record 'edge_001' in outline_edges");
  // The delete left `next` at 1, so counting on gives edge_002 although no edge is stored. The
  // negative lag is a lead of three days.
  auto again = edge_create(p.root(), "p1", parse_documents(R"({"fields":{"from":"task_002","to":"task_001","lag":-3}})"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->find("id")->as_string(), "edge_002") << "ids of deleted edges are not given again";
  EXPECT_EQ(again->find("fields")->find("lag")->as_int(), -3);
  // The bounds of a lag either way, a whole float among them; a null lag is none.
  const struct {
    const char* more;
    const char* fields;
  } accepted[] = {
      {R"("depType":"ff","lag":-100000)", R"("depType":"FF","lag":-100000)"},
      {R"("lag":100000.0)", R"("depType":"FS","lag":100000)"},
      {R"("depType":null,"lag":null)", R"("depType":"FS","lag":0)"},
  };
  // Each round first removes the edge of the round before, so one edge is stored at a time;
  // `again` carries the id from round to round. The fields are compared as text, which shows that
  // 100000.0 comes back as the whole number 100000 and a null depType as FS.
  for (const auto& a : accepted) {
    ASSERT_TRUE(edge_delete(p.root(), "p1", "outline_edges", again->find("id")->as_string()));
    again = edge_create(p.root(), "p1",
                        parse_documents(std::string(R"({"fields":{"from":"task_002","to":"task_001",)") + a.more + "}}"));
    ASSERT_TRUE(again) << a.more << " " << again.error().diagnostic();
    EXPECT_EQ(json::write(*again->find("fields")),
              std::string(R"({"from":"task_002","to":"task_001","type":"depends_on",)") + a.fields + "}")
        << a.more;
  }
}

// A plan's dependencies may not repeat a pair or close a loop.
TEST(DocumentsPlain, PlanEdgesRefuseRepeatsAndCycles) {
  Project_documents p(true);
  // The project was made as "general". It is turned into a plan through the project store, since
  // the rules on repeats and loops tested here are those of a plan.
  auto meta = project::get(p.root(), "p1");
  ASSERT_TRUE(meta);
  meta->meta.project_type = "plan";
  ASSERT_TRUE(project::save(p.root(), *meta));
  // Joins three tasks with commas, the first without one. The last character of the id gives the
  // title, task_001 becoming "T1", because the sentence about a cycle names tasks by title as well
  // as by id.
  std::string tasks;
  for (const char* id : {"task_001", "task_002", "task_003"})
    tasks += std::string(tasks.empty() ? "" : ",") + R"({"id":")" + id + R"(","title":"T)" + std::string(id).substr(7) +
             R"(","status":"todo","kind":"task","createdAt":"C"})";
  std::ofstream(p.file("tasks.json")) << R"({"tasks":[)" << tasks << R"(],"next":3,"migrated":[]})";
  auto edge = [&](const char* from, const char* to) {
    return edge_create(p.root(), "p1",
                       parse_documents(std::string(R"({"fields":{"from":")") + from + R"(","to":")" + to + "\"}}"));
  };
  // Sets up a chain in which 1 waits on 2 and 2 waits on 3. The repeat and the loop below are both
  // refused against these two edges.
  ASSERT_TRUE(edge("task_001", "task_002"));
  ASSERT_TRUE(edge("task_002", "task_003"));
  auto repeat = edge("task_001", "task_002");
  ASSERT_FALSE(repeat);
  EXPECT_EQ(repeat.error().text, "'task_001' already waits on 'task_002' (edge_001): change its type or lag with a patch");
  // The new edge would make 3 wait on 1, and 1 already reaches 3 by way of 2. The sentence starts
  // at the waiting task and follows the chain round until that task comes up again: T3, T1, T2,
  // T3.
  auto loop = edge("task_003", "task_001");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text,
            "that dependency would close a cycle: 'T3' (task_003) → 'T1' (task_001) → 'T2' (task_002) → 'T3' "
            "(task_003) — a plan's dependencies must not loop");
}

}  // namespace
}  // namespace rez::collections

namespace rez::collections {
namespace {

// The project gets one step, one block, two collections of its own and one card, so that a target
// of each form has something to find and something to miss.
TEST(CommentTargets, EachFormIsCheckedAgainstTheProject) {
  Project_documents p(true);
  auto stored = project::get(p.root(), "p1");
  ASSERT_TRUE(stored);
  project::Step step;
  step.id = "s1";
  project::Block block;
  block.id = "b1";
  step.blocks.push_back(block);
  stored->steps.push_back(step);
  // The name "risk" is also the start of "risk_log", and it is listed first. That order is
  // deliberate: a lookup that stopped at the first collection whose name fits would put risk_log_1
  // into "risk".
  project::CollectionSpec risks;
  risks.id = "risk";
  project::CollectionSpec log;
  log.id = "risk_log";
  stored->collections = {risks, log};
  ASSERT_TRUE(project::save(p.root(), *stored));
  auto card = scope_create(p.root(), "p1", parse_documents(R"({"title":"Users"})"));
  ASSERT_TRUE(card);

  // The longer name has to win for risk_log_1, while risk_9 still belongs to "risk". For a
  // built-in collection the prefix is enough, even with no number after it, and an unknown form
  // gives none instead of a guess.
  EXPECT_EQ(collection_for_record_id(stored->collections, "risk_log_1"), "risk_log");
  EXPECT_EQ(collection_for_record_id(stored->collections, "risk_9"), "risk");
  EXPECT_EQ(collection_for_record_id(stored->collections, "bq_"), "brainstorm");
  EXPECT_EQ(collection_for_record_id({}, "x"), std::nullopt);

  // A target of the right form whose object is missing gets 404; one whose form is wrong gets 400.
  // Step and block ids are matched by exact case, so "step:S1" misses s1. The sentence for a bad
  // record id lists the project's own collections.
  const struct {
    const char* target;
    std::uint16_t status;  // 0: accepted
    const char* sentence;
  } cases[] = {
      {"project", 0, ""},
      {"rec:scope_001", 0, ""},
      {"step:s1", 0, ""},
      {"blk:b1", 0, ""},
      {"rec:scope_009", 404, "no record 'scope_009' in scope"},
      {"rec:", 400,
       "'' is not a record id — records look like tech_2, task_001, scope_001, prd_001, or <collection>_NNN for this "
       "project's own: risk, risk_log"},
      {"step:S1", 404, "no step 'S1'"},
      {"blk:b2", 404, "no block 'b2'"},
      {"Project", 400, "target 'Project' must be 'project', 'rec:<recordId>', 'step:<stepId>' or 'blk:<blockId>'"},
      {"rec", 400, "target 'rec' must be 'project', 'rec:<recordId>', 'step:<stepId>' or 'blk:<blockId>'"},
  };
  for (const auto& c : cases) {
    auto got = api::check_target(p.root(), "p1", c.target);
    if (!c.status) {
      // An accepted target has no error to compare, so the loop goes on to the next case before
      // the checks below read one.
      EXPECT_TRUE(got) << c.target << ": " << got.error().message;
      continue;
    }
    ASSERT_FALSE(got) << c.target;
    EXPECT_EQ(got.error().status, c.status) << c.target;
    EXPECT_EQ(got.error().message, c.sentence) << c.target;
  }
  // The step s1 exists in p1 but the project asked for does not, so the target is not looked up
  // elsewhere and the answer is 404.
  auto ghost = api::check_target(p.root(), "ghost", "step:s1");
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().status, 404) << ghost.error().message;
}

}  // namespace
}  // namespace rez::collections

namespace rez::collections {
namespace {

// A folder store keeps each card in its own MDX file under docs/scope,
// named by its id, with its place and clock stamp in the front matter.
TEST(DocumentsFolderStore, ScopeCardFilesAndCounterIds) {
  Project_documents p(false);
  auto a = scope_create(p.root(), "p1", parse_documents(R"({"title":"Users"})"));
  ASSERT_TRUE(a) << a.error().diagnostic();
  const std::string id = a->find("id")->as_string();
  // Without the counter setting the id is the prefix "scope_" and a suffix of ten characters. The
  // length is checked and not the text, since the suffix is random.
  ASSERT_EQ(id.size(), std::string("scope_").size() + 10) << id;
  const fs::path file = p.file("docs/scope") / (id + ".mdx");
  ASSERT_TRUE(fs::exists(file)) << file;
  const std::string text = read_file_documents(file);
  EXPECT_NE(text.find("rank:"), std::string::npos) << text;
  EXPECT_NE(text.find("hlc:"), std::string::npos) << text;

  // The setting is looked at when an id is made, not when the project is, so it takes effect in
  // the middle of a test. The card already stored has no counter number, which leaves the highest
  // at 0 and makes the next id scope_001.
  rez::env::set_process("REZ_STORE_IDS", "counter");
  auto b = scope_create(p.root(), "p1", parse_documents(R"({"title":"Admins"})"));
  auto c = prd_create(p.root(), "p1", parse_documents(R"({"title":"Goals"})"));
  auto q = brainstorm_create(p.root(), "p1", parse_documents(R"({"title":"Who?","fields":{"round":"data-state"}})"));
  // Taken back before the assertions, because a failed ASSERT leaves the test at once and would
  // otherwise leave counted ids switched on for the tests after it.
  rez::env::unset_process("REZ_STORE_IDS");
  ASSERT_TRUE(b && c && q);
  EXPECT_EQ(b->find("id")->as_string(), "scope_001");
  EXPECT_EQ(c->find("id")->as_string(), "prd_001");
  EXPECT_EQ(q->find("id")->as_string(), "bq_001");
}

// A task points at a section only through its own `prd`, compared exactly.
TEST(CollectionRules, ATaskIsInTheSectionItsPrdNames) {
  // A fresh task has no `prd` at all, and that matches no section, not even one asked for with the
  // empty string.
  v2_tasks::Task t;
  EXPECT_FALSE(in_section(t, "prd_001"));
  EXPECT_FALSE(in_section(t, ""));
  t.prd = "prd_001";
  EXPECT_TRUE(in_section(t, "prd_001"));
  // Near misses that a looser comparison would let through: another number, other case, a trailing
  // space, a mere prefix and nothing at all.
  for (const char* other : {"prd_002", "PRD_001", "prd_001 ", "prd_00", ""}) EXPECT_FALSE(in_section(t, other)) << other;
  // A `prd` that is set but empty is not the same as none: it equals the empty string and so
  // matches it. Whether the value is there decides, not whether it has any text.
  t.prd = "";
  EXPECT_TRUE(in_section(t, ""));
}

}  // namespace
}  // namespace rez::collections
