// Record collections of a project kept in a real Postgres started by the
// test: cards, decisions and a declared collection written through the real
// routes land in rez.records (no records folder appears), refused input
// leaves the row as it was, a row that does not read is an error no write
// replaces, many writers at once lose nothing, and everything reads back
// after the service and the database start again.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "app/control_plane/in_process.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/collections/declared.hpp"
#include "project/collections/load.hpp"
#include "project/collections/transactions.hpp"
#include "project/project_store/project.hpp"
#include "v2/project_records/records.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "storedb/db_client/db.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
using Plane_records_db = control_plane::InProcess;

// Follows the keys one object at a time and gives null as soon as a step is missing or is not an
// object; an empty path gives v itself. The result points into v, so v has to outlive it.
const json::Value* at_records_db(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (auto k : path) {
    if (!cur || !cur->is_object()) return nullptr;
    cur = cur->find(k);
  }
  return cur;
}
std::string text_at_records_db(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* s = at_records_db(v, path);
  return s && s->is_string() ? s->as_string() : (s ? json::write(*s) : "<none>");
}

// The same declaration is saved into the project by SetUp and handed straight to the records
// functions by later tests, so both ways in work under one set of rules. New ids take the
// collection's id as prefix, as in finds_001, not the item word.
project::CollectionSpec finds_spec() {
  project::CollectionSpec finds;
  finds.id = "finds";
  finds.label = "Finds";
  finds.item = "find";
  project::FieldSpec area;
  area.name = "area";
  area.type = project::FieldType::String;
  area.required = true;
  finds.fields = {area};
  return finds;
}

// Sent with every request made through call(), so the card posted twice in the first test comes
// from the same asker both times.
const std::vector<std::pair<std::string, std::string>> kAsker = {
    {"x-rez-client", "cli"}, {"x-rez-agent", "a1"}, {"x-rez-tab", "t1"}};

// Every test gets its own database cluster and service, because gtest builds a new fixture object
// for each one. A test may therefore spoil rows or drop the table without disturbing the others.
class RecordsInPostgres : public ::testing::Test {
 protected:
  // The order matters: the cluster has to run before the connection, and the schema has to exist
  // before the service takes its first request. A failed ASSERT here ends SetUp, and gtest then
  // skips the test body but still runs TearDown.
  void SetUp() override {
    pg = std::make_unique<testing::PgCluster>();
    ASSERT_TRUE(db::connect(pg->url()));
    ASSERT_TRUE(db::bootstrap_shared());
    plane = std::make_unique<Plane_records_db>();
    auto made = plane->call("POST", "/api/projects", R"({"id":"p1","title":"P1"})");
    ASSERT_EQ(made.status, 200u) << made.body;
    auto preset = plane->call_with("POST", "/api/projects/p1/layout/preset", R"({"id":"coding","mode":"merge"})",
                                   {{"x-rez-client", "ui"}});
    ASSERT_EQ(preset.status, 200u) << preset.body;
    auto p = project::get(plane->root(), "p1");
    ASSERT_TRUE(p) << p.error().message;
    // Added to the stored project directly, not through a route, so that /c/finds is a declared
    // collection before any test writes to it.
    p->collections.push_back(finds_spec());
    ASSERT_TRUE(project::save(plane->root(), *p));
  }
  // The service goes before the connection it works over; the cluster itself ends later, with the
  // fixture's members. Resetting a plane that SetUp never reached is harmless.
  void TearDown() override {
    plane.reset();
    db::disconnect();
  }
  // The stored document of one collection as the database holds it ("" when
  // there is no row).
  std::string row(const std::string& collection) const {
    // The text is Postgres's own rendering of the document, so expected fragments have a space
    // after each colon, unlike the request bodies.
    return pg->sql("select doc::text from rez.records where project_id = 'p1' and collection = '" + collection + "'");
  }
  Plane_records_db::Answer call(std::string method, std::string target, std::string body = {}) const {
    return plane->call_with(std::move(method), std::move(target), std::move(body), kAsker);
  }
  // Declared before plane so that it is destroyed after it, as members go in reverse order.
  std::unique_ptr<testing::PgCluster> pg;
  std::unique_ptr<Plane_records_db> plane;
};

// The three stages share one state: the writes build the rows, the refusals must leave them alone,
// and the restart must bring the same rows back. A changed entry in the first table also changes
// the ids and counts expected further down.
TEST_F(RecordsInPostgres, WritesGoToTheirRowsRefusalsWriteNothingAndAllReadsBackAfterARestart) {
  const std::string C = "/api/projects/p1/interactive/cards";
  const std::string D = "/api/projects/p1/decisions";
  const std::string B = "/api/projects/p1/c/finds";
  // Each write through its real route: the answer, then what the row holds.
  struct Write {
    const char* method;
    std::string target;
    const char* body;
    std::uint16_t status;
    // The list does not own its strings' array; that array lives as long as the writes table it is
    // initialised in. A Write copied out of this scope would be left with a dangling list.
    std::initializer_list<std::string_view> member;  // in the answer
    // Compared with the text form of the member, so the boolean of a reused card is written as
    // "true".
    const char* want;
    const char* collection;  // its row must contain `stored`
    const char* stored;
  } writes[] = {
      {"POST", C, R"({"kind":"confirm","props":{"prompt":"Ship it?"}})", 200, {"card", "id"}, "ic_001",
       "interactive_cards", R"("prompt": "Ship it?")"},
      {"POST", C, R"({"kind":"confirm","props":{"prompt":"Ship it?"}})", 200, {"reused"}, "true", "interactive_cards",
       R"("next": 1)"},
      {"POST", D, R"({"title":"Use Postgres","decision":"for its JSON","decidedBy":"ann"})", 200,
       {"decision", "id"}, "adr_001", "adr", R"("decision": "for its JSON")"},
      {"POST", B, R"({"title":"B1","fields":{"area":"ui"}})", 200, {"record", "id"}, "finds_001", "finds",
       R"("area": "ui")"},
      {"PATCH", B + "/finds_001", R"({"fields":{"area":"api"}})", 200, {"record", "fields", "area"}, "api", "finds",
       R"("area": "api")"},
      {"POST", B, R"({"title":"B2","fields":{"area":"db"}})", 200, {"record", "id"}, "finds_002", "finds",
       R"("title": "B2")"},
      {"DELETE", B + "/finds_002", "", 200, {}, "", "finds", R"("tombstones": ["finds_002"])"},
      // A deleted id is never handed out again.
      {"POST", B, R"({"title":"B3","fields":{"area":"db"}})", 200, {"record", "id"}, "finds_003", "finds",
       R"("title": "B3")"},
  };
  // The entries run in order and lean on each other. The repeated card is answered with the
  // existing one and its counter stays at 1; the PATCH needs finds_001 from the POST before it;
  // after finds_002 is deleted the next create gets finds_003.
  for (const auto& w : writes) {
    SCOPED_TRACE(std::string(w.method) + " " + w.target + " " + w.body);
    auto a = call(w.method, w.target, w.body);
    ASSERT_EQ(a.status, w.status) << a.body;
    // An empty path means the answer's body is not checked, as for the DELETE, where only the
    // status and the row count.
    if (w.member.size()) {
      EXPECT_EQ(text_at_records_db(a.json(), w.member), w.want) << a.body;
    }
    EXPECT_NE(row(w.collection).find(w.stored), std::string::npos) << row(w.collection);
  }
  // The card's Inbox question has its row too.
  EXPECT_NE(row("ask_questions").find(R"("source": "card:ic_001")"), std::string::npos) << row("ask_questions");
  EXPECT_FALSE(fs::exists(plane->root() / "p1" / "records")) << "nothing is kept in files";

  // Refused input: the system's sentence, and every row byte for byte as it was.
  struct Refused {
    const char* method;
    std::string target;
    const char* body;
    std::uint16_t status;
    // Null where only the status is pinned and the wording is left open.
    const char* error;
  } refused[] = {
      {"POST", C, R"({"kind":"Confirm","props":{"prompt":"x"}})", 400,
       "unknown card kind 'Confirm' (kinds: choice, confirm, form, steps, table, markdown, code, diff, files, image)"},
      {"POST", C, R"({"kind":"confirm","props":{"prompt":"x"},"v":2})", 400,
       "v must be 1 (the only version of a card there is)"},
      {"POST", D, R"({"title":"T","decision":"d","weight":3})", 400,
       "unknown field 'weight' — a decision takes id, title, question, context, options, decision, consequences, "
       "decidedBy, decidedAt, status, supersedes, links, revisit and baseUpdatedAt"},
      {"PATCH", B + "/finds_009", R"({"fields":{"area":"x"}})", 404, nullptr},
      {"POST", B, R"({"title":"B","fields":{"colour":"red","area":"x"}})", 400, nullptr},
  };
  // ask_questions is included because posting a card also writes there, so a refused card could
  // leave a stray question behind.
  const std::string before = row("interactive_cards") + row("adr") + row("finds") + row("ask_questions");
  for (const auto& r : refused) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target + " " + r.body);
    auto a = call(r.method, r.target, r.body);
    EXPECT_EQ(a.status, r.status) << a.body;
    if (r.error) {
      EXPECT_EQ(text_at_records_db(a.json(), {"error"}), r.error);
    }
  }
  EXPECT_EQ(row("interactive_cards") + row("adr") + row("finds") + row("ask_questions"), before);

  // The service and the database stop; both start again and read it all back.
  plane.reset();
  db::disconnect();
  // In Postgres an immediate shutdown stops the server without a final checkpoint, and the next
  // start recovers from the write-ahead log. What is read below must therefore have been committed
  // when the write was answered, not flushed by an orderly stop.
  pg->stop("immediate");
  pg->start();
  // The schema is not bootstrapped and the project is not created again: the requests below run on
  // what the database kept.
  ASSERT_TRUE(db::connect(pg->url()));
  plane = std::make_unique<Plane_records_db>();
  auto cards = call("GET", C + "?status=all");
  ASSERT_EQ(cards.status, 200u) << cards.body;
  // One card, although two were posted, because the second post reused the first. The size is
  // asserted before the next line indexes the array.
  ASSERT_EQ(at_records_db(cards.json(), {"cards"})->as_array().size(), 1u) << cards.body;
  EXPECT_EQ(text_at_records_db(at_records_db(cards.json(), {"cards"})->as_array()[0], {"id"}), "ic_001");
  auto decisions = call("GET", D);
  ASSERT_EQ(decisions.status, 200u) << decisions.body;
  EXPECT_EQ(text_at_records_db(decisions.json(), {"total"}), "1");
  auto listed = call("GET", B);
  ASSERT_EQ(listed.status, 200u) << listed.body;
  std::vector<std::string> ids;
  // Kept in a named value because the loop walks an array inside it; a temporary could be gone
  // before the first pass.
  const json::Value listed_json = listed.json();
  for (const auto& r : at_records_db(listed_json, {"records"})->as_array()) ids.push_back(text_at_records_db(r, {"id"}));
  // The deleted finds_002 is absent and the others keep the order they were created in.
  EXPECT_EQ(ids, (std::vector<std::string>{"finds_001", "finds_003"})) << listed.body;
  // The counters survive too: the next card and decision take the next numbers.
  auto next = plane->call_with("POST", C, R"({"kind":"confirm","props":{"prompt":"Again?"}})",
                               {{"x-rez-client", "cli"}, {"x-rez-agent", "a1"}, {"x-rez-tab", "t2"}});
  EXPECT_EQ(text_at_records_db(next.json(), {"card", "id"}), "ic_002") << next.body;
  EXPECT_EQ(text_at_records_db(call("POST", D, R"({"title":"Later","decision":"maybe"})").json(), {"decision", "id"}),
            "adr_002");
}

TEST_F(RecordsInPostgres, ARowThatDoesNotReadIsAnErrorNoWriteReplaces) {
  // Creates the row first, since the update in the loop can only spoil a row that exists.
  ASSERT_EQ(call("POST", "/api/projects/p1/c/finds", R"({"title":"B1","fields":{"area":"ui"}})").status, 200u);
  struct Case {
    const char* doc;
    const char* why;
  } cases[] = {
      {R"({"next":1,"records":5})", "records must be an array"},
      {R"([1,2])", "the records document is not a JSON object"},
      {R"({"next":-1,"records":[]})", "next must be a non-negative integer"},
      {R"({"records":["x"]})", "a record is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    // Goes around the service to store valid JSON of the wrong shape. The documents hold no single
    // quotes, so they fit into the SQL literal as they are.
    pg->sql(std::string("update rez.records set doc = '") + c.doc + "' where project_id = 'p1' and collection = 'finds'");
    // Read back instead of using c.doc, because the database may space the text differently from
    // the way it was given.
    const std::string stored = row("finds");
    const std::string sentence = std::string("stored document is not readable: ") + c.why;
    auto loaded = collections::load_records(plane->root(), "p1", "finds");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), sentence);
    auto read = call("GET", "/api/projects/p1/c/finds");
    EXPECT_GE(read.status, 400u) << read.body;
    EXPECT_NE(read.body.find("stored document is not readable"), std::string::npos) << read.body;
    // The body is valid for finds, so only the unreadable row can be the cause of the refusal.
    auto write = call("POST", "/api/projects/p1/c/finds", R"({"title":"B2","fields":{"area":"db"}})");
    EXPECT_GE(write.status, 400u) << write.body;
    EXPECT_EQ(row("finds"), stored) << "the unreadable row was written over";
  }
  // Names that no row could be keyed by are refused before any statement.
  auto bad = collections::load_records(plane->root(), "p1", "Finds; drop table rez.records");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "'Finds; drop table rez.records' is not a collection id");
  // The stray quote in the collection name must stop a save just as the longer name stops a load;
  // the next line does the same for a project id that is a path.
  EXPECT_FALSE(records::save_records(plane->root(), "p1", "Finds'", collections::DeclaredDoc{}, false));
  EXPECT_FALSE(collections::load_records(plane->root(), "../p1", "finds"));
  // A collection with no row is empty, not an error.
  auto none = collections::load_records(plane->root(), "p1", "risks");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->doc.records.empty());
  // Loading must not create the row it failed to find.
  EXPECT_EQ(row("risks"), "");
}

TEST_F(RecordsInPostgres, ManyWritersAtOnceLoseNoChange) {
  const project::CollectionSpec spec = finds_spec();
  constexpr int kWriters = 6, kEach = 8;
  std::vector<std::thread> writers;
  // Sized before the threads start, and each thread appends only to its own entry, so no lock is
  // needed here.
  std::vector<std::vector<std::string>> made(kWriters);
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        json::Object fields{{"area", json::Value("w" + std::to_string(w))}};
        auto r = records::create_record(plane->root(), "p1", spec, "r" + std::to_string(i), std::nullopt, fields);
        // A failed create is not recorded, so it shows up after the join as a writer with fewer
        // than 8 ids.
        if (r) made[w].push_back(text_at_records_db(*r, {"id"}));
      }
    });
  // A write through the route races them.
  ASSERT_EQ(call("POST", "/api/projects/p1/c/finds", R"({"title":"shared","fields":{"area":"x"}})").status, 200u);
  for (auto& t : writers) t.join();
  std::set<std::string> ids;
  for (const auto& m : made) {
    EXPECT_EQ(m.size(), static_cast<std::size_t>(kEach));
    ids.insert(m.begin(), m.end());
  }
  // The set drops duplicates, so 6 writers with 8 creates each give 48 only if every id is
  // different.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kWriters * kEach)) << "two writers took one id";
  auto loaded = collections::load_records(plane->root(), "p1", "finds");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->doc.records.size(), static_cast<std::size_t>(kWriters * kEach + 1)) << "a create was lost";
  // The 48 creates and the one through the route take one number each, so the counter ends at 49
  // with none skipped or reused.
  EXPECT_EQ(loaded->doc.next, static_cast<std::uint64_t>(kWriters * kEach + 1));
}

// The whole-collection transactions on the row: replace-all counts on from
// the highest number, the owners updates touch only what they name, a move
// keeps its order, and each leaves one row per collection.
TEST_F(RecordsInPostgres, WholeCollectionTransactionsKeepTheirRow) {
  auto rec = [](std::string id) {
    return json::Value(json::Object{{"id", id}, {"title", "t"}, {"fields", json::Value(json::Object{})}});
  };
  struct Case {
    std::vector<std::string> ids;
    // plan_007 sets the counter to 7 although only two records are given; a, b and c carry no
    // number and give 3, as many as there are records; an empty list takes the counter back to 0.
    std::uint64_t next;
  } cases[] = {{{"plan_007", "x"}, 7}, {{"a", "b", "c"}, 3}, {{}, 0}};
  for (const auto& c : cases) {
    std::vector<json::Value> given;
    for (const auto& id : c.ids) given.push_back(rec(id));
    ASSERT_TRUE(records::replace_records(plane->root(), "p1", "plan_items", given));
    auto loaded = collections::load_records(plane->root(), "p1", "plan_items");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->doc.next, c.next);
    EXPECT_EQ(loaded->doc.records.size(), c.ids.size());
  }
  ASSERT_TRUE(records::replace_records(plane->root(), "p1", "features", {rec("f_1"), rec("f_2")}));
  // An id with no record, like "nope" here and "missing" below, is passed over: the call still
  // succeeds and no record is made for it.
  ASSERT_TRUE(records::set_owners_all(plane->root(), "p1", {{"f_2", json::Value("ann")}, {"nope", json::Value("x")}}));
  ASSERT_TRUE(records::set_owners(plane->root(), "p1", "f_1", json::Value(json::Array{json::Value("bo")})));
  ASSERT_TRUE(records::set_owners(plane->root(), "p1", "missing", json::Value("zed")));
  auto features = collections::load_records(plane->root(), "p1", "features");
  ASSERT_TRUE(features) << features.error();
  ASSERT_EQ(features->doc.records.size(), 2u);
  // Owners are stored in the shape they were given, an array here and a plain string for f_2. The
  // whole text is compared, so the later update of f_1 must not have touched f_2, nor added other
  // fields.
  EXPECT_EQ(json::write(*features->doc.records[0].find("fields")), R"({"owners":["bo"]})");
  EXPECT_EQ(json::write(*features->doc.records[1].find("fields")), R"({"owners":"ann"})");

  const project::CollectionSpec spec = finds_spec();
  for (const char* t : {"A", "B", "C"})
    ASSERT_TRUE(records::create_record(plane->root(), "p1", spec, std::string(t), std::nullopt,
                                       json::Object{{"area", json::Value("x")}}));
  // Position 0 is the front, and the answer lists every id in the new order.
  auto moved = records::move_record(plane->root(), "p1", spec, "finds_003", 0);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, (std::vector<std::string>{"finds_003", "finds_001", "finds_002"}));
  // Deletes the record with the highest number, the case where counting the two left or taking
  // their highest number would hand out finds_003 again.
  ASSERT_TRUE(records::delete_record(plane->root(), "p1", spec, "finds_003"));
  auto made = records::create_record(plane->root(), "p1", spec, std::string("D"), std::nullopt,
                                     json::Object{{"area", json::Value("x")}});
  ASSERT_TRUE(made);
  EXPECT_EQ(text_at_records_db(*made, {"id"}), "finds_004") << "a tombstoned id is never given again";
  // Exactly one row for each collection written here, however many transactions ran on it; the
  // sort makes the text comparable.
  EXPECT_EQ(pg->sql("select collection from rez.records where project_id = 'p1' order by collection"),
            "features\nfinds\nplan_items");
  EXPECT_FALSE(fs::exists(plane->root() / "p1" / "records"));
}

// A database whose schema lacks rez.records: reads find empty collections,
// and a write is refused with the sentence that says how to set the schema
// up rather than answered as stored.
TEST_F(RecordsInPostgres, WithoutTheTableReadsAreEmptyAndWritesAreRefused) {
  // Dropped only after SetUp, so the project and its declarations are in place and just the
  // records table is missing.
  pg->sql("drop table rez.records");
  auto loaded = collections::load_records(plane->root(), "p1", "finds");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->doc.records.empty());
  const std::string sentence = db::missing_schema_sentence("rez.records");
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"POST", "/api/projects/p1/c/finds", R"({"title":"B1","fields":{"area":"ui"}})"},
      {"POST", "/api/projects/p1/interactive/cards", R"({"kind":"confirm","props":{"prompt":"Ship it?"}})"},
      {"POST", "/api/projects/p1/decisions", R"({"title":"Use Postgres","decision":"for its JSON"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto a = call(c.method, c.target, c.body);
    EXPECT_GE(a.status, 400u) << a.body;
    // The sentence only has to occur in the error, so a route may put words around it.
    EXPECT_NE(text_at_records_db(a.json(), {"error"}).find(sentence), std::string::npos) << a.body;
  }
  // to_regclass gives null for a relation that does not exist, so "t" shows that no refused write
  // created the table on its own.
  EXPECT_EQ(pg->sql("select to_regclass('rez.records') is null"), "t");
  EXPECT_FALSE(fs::exists(plane->root() / "p1" / "records")) << "a refused write went to files instead";
  EXPECT_FALSE(records::save_records(plane->root(), "p1", "finds", collections::DeclaredDoc{}, false));
}

}  // namespace
}  // namespace rez
