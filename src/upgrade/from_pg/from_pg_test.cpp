// The reading side of the move out of the database: canonical texts and
// hashes, first differences, the collection comparison, and the snapshots of
// a project and of the workspace against a real Postgres 15 cluster.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/need.hpp"
#include "storedb/db_client/client.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "upgrade/from_pg/canonical.hpp"
#include "upgrade/from_pg/compare.hpp"
#include "upgrade/from_pg/snapshot.hpp"

namespace db = rez::db;
namespace json = rez::json;
namespace from_pg = rez::from_pg;
using rez::testing::PgCluster;

namespace {

// A parse failure is recorded against the test and a default value returned, so one bad literal
// does not stop the remaining cases.
json::Value J_from_pg(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Canonical text is what the hashes rest on, so these cases fix its form. Members sort by the
// bytes of their names: "E" (0x45) comes before "e" (0x65), and "é", which starts with 0xC3 in
// UTF-8, comes last. Array elements keep their places.
TEST(FromPgCanonical, SortsMembersAtEveryDepthAndKeepsNumbersApart) {
  struct Case {
    const char* in;
    const char* text;
  } cases[] = {
      {R"({"b":1,"a":[{"d":true,"c":null}]})", R"({"a":[{"c":null,"d":true}],"b":1})"},
      {R"([3,{"z":{"y":1,"x":2}},1])", R"([3,{"z":{"x":2,"y":1}},1])"},
      // Floats keep the one shortest form: ".0" on whole values, exponents.
      {R"({"f":1.0,"i":1,"e":0.00000015,"g":1e16,"n":-0.0})", R"({"e":1.5e-7,"f":1.0,"g":1e16,"i":1,"n":-0.0})"},
      {R"({"é":"x","e":"y","E":"z"})", R"({"E":"z","e":"y","é":"x"})"},
      {R"("a\nb")", R"("a\nb")"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_pg::canonical_text(J_from_pg(c.in)), c.text) << c.in;
  // The order of members does not reach the hash.
  EXPECT_EQ(from_pg::value_hash(J_from_pg(R"({"a":1,"b":[1,2]})")), from_pg::value_hash(J_from_pg(R"({"b":[1,2],"a":1})")));
  // A whole number and a float of the same value hash differently, because their texts "1" and
  // "1.0" differ. The search for a first difference below treats the same pair as equal.
  EXPECT_NE(from_pg::value_hash(J_from_pg(R"({"a":1})")), from_pg::value_hash(J_from_pg(R"({"a":1.0})")));
  EXPECT_NE(from_pg::value_hash(J_from_pg("[1,2]")), from_pg::value_hash(J_from_pg("[2,1]")));
  // Even an empty object gives a full hash of 64 characters.
  EXPECT_EQ(from_pg::value_hash(J_from_pg("{}")).size(), 64u);
}

// A blank, non-string or absent `ts` is filled from the given time, and a usable one is kept even
// when the times disagree. A replaced `ts` keeps its place, a new one goes to the end. An entry
// that is not an object, or an empty time, changes nothing.
TEST(FromPgCanonical, EntryTimeFillsOnlyWhatIsMissing) {
  struct Case {
    const char* entry;
    const char* time;
    const char* after;
  } cases[] = {
      {R"({"ts":"  ","tool":"t"})", "2024-01-01T00:00:00Z", R"({"ts":"2024-01-01T00:00:00Z","tool":"t"})"},
      {R"({"ts":"2023-05-05T10:00:00Z"})", "2024-01-01T00:00:00Z", R"({"ts":"2023-05-05T10:00:00Z"})"},
      {R"({"ts":5})", "2024-01-01T00:00:00Z", R"({"ts":"2024-01-01T00:00:00Z"})"},
      {R"({"a":1})", "2024-01-01T00:00:00Z", R"({"a":1,"ts":"2024-01-01T00:00:00Z"})"},
      {R"([1])", "2024-01-01T00:00:00Z", R"([1])"},
      {R"({"a":1})", "", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    auto v = J_from_pg(c.entry);
    // The entry is changed in place, so every case parses its own copy.
    from_pg::fill_entry_time(v, c.time);
    EXPECT_EQ(json::write(v), c.after) << c.entry;
  }
}

// Differences are named by a JSON pointer, in which "~" in a name is written "~0" and "/" is
// written "~1". A difference at the root is "/". Arrays of unequal length stop at the array and
// add both lengths after the path, so that answer is not a bare pointer.
TEST(FromPgCanonical, FirstDifferenceNamesAPointerThatFindsTheValue) {
  struct Case {
    const char* a;
    const char* b;
    const char* path;  // nullptr: equal
  } cases[] = {
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", nullptr},
      {R"({"n":1})", R"({"n":1.0})", nullptr},
      {R"({"t":"x"})", R"({"t":"y"})", "/t"},
      {R"({"a":1})", R"({"a":1,"z":0})", "/z"},
      {R"({"c":[1,2,3]})", R"({"c":[1,2]})", "/c (length 3 against 2)"},
      {R"([{"x":1},{"x":2}])", R"([{"x":1},{"x":3}])", "/1/x"},
      {R"(1)", R"("1")", "/"},
      {R"({"a/b":{"~k":1}})", R"({"a/b":{"~k":2}})", "/a~1b/~0k"},
  };
  for (const auto& c : cases) {
    auto d = from_pg::first_difference(J_from_pg(c.a), J_from_pg(c.b));
    // A null path means that no difference may be found, as with 1 against 1.0.
    if (!c.path) {
      EXPECT_FALSE(d) << c.a;
      continue;
    }
    ASSERT_TRUE(d) << c.a;
    EXPECT_EQ(*d, c.path);
  }
  auto v = J_from_pg(R"({"a/b":{"~k":[10,20]}})");
  // The pointer is undone step by step: member "a/b", then member "~k", then index 1 of [10,20],
  // which is 20.
  const auto* at = from_pg::at_pointer(v, "/a~1b/~0k/1");
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(json::write(*at), "20");
  // A path that leads nowhere gives a null pointer, so callers must test before they read.
  EXPECT_EQ(from_pg::at_pointer(v, "/nope"), nullptr);
}

TEST(FromPgCanonical, KeysExcerptsAndArrays) {
  EXPECT_EQ(from_pg::dependency_key(J_from_pg(R"({"from":"a","to":"b","toProject":"p"})")), "a>b@p");
  // A member that is absent or not a string counts as empty, so the key can always be built; a
  // bare number gives just the separators.
  EXPECT_EQ(from_pg::dependency_key(J_from_pg(R"({"from":"a","to":1})")), "a>@");
  EXPECT_EQ(from_pg::dependency_key(J_from_pg("7")), ">@");
  // Whatever id the object had is replaced by "document", in the same place; a value that is not
  // an object passes through.
  EXPECT_EQ(json::write(from_pg::with_document_id(J_from_pg(R"({"id":"x","a":1})"))), R"({"id":"document","a":1})");
  EXPECT_EQ(json::write(from_pg::with_document_id(J_from_pg("[1]"))), "[1]");
  std::string long_text(200, 'a');
  auto ex = from_pg::value_excerpt(json::Value(long_text));
  // The excerpt is cut from the written JSON, not from the string: one opening quote and 159
  // letters make 160 characters, then the ellipsis. The closing quote is lost in the cut.
  EXPECT_EQ(ex, "\"" + std::string(159, 'a') + "…");
  EXPECT_EQ(from_pg::array_at(J_from_pg(R"({"tasks":[1,"a"]})"), "tasks").size(), 2u);
  // Three shapes give an empty list and no error: not an object, no such member, and a member that
  // is not an array.
  for (const char* v : {R"("x")", R"({"other":[1]})", R"({"tasks":{"a":1}})"})
    EXPECT_TRUE(from_pg::array_at(J_from_pg(v), "tasks").empty()) << v;
}

// Returns a copy of the array, since the parsed value lives only until the end of the statement.
// The text must be a JSON array.
std::vector<json::Value> items(const std::string& array) { return J_from_pg(array).as_array(); }

// Follows four ids through one comparison: "a" is equal, "b" differs, "c" is only in the database
// and "z" only in the files. That gives one equal item and three differing ones.
TEST(FromPgCompare, PairsByKeyCountsAndDescribesDifferences) {
  auto c = from_pg::compare_collection(
      "tasks",
      items(R"([{"id":"a","title":"A"},{"id":"b","title":"B","checklist":[1,2,3]},{"id":"c","title":"C"},
                {"id":"a","title":"A2"}])"),
      items(R"([{"id":"a","title":"A2"},{"id":"b","title":"B","checklist":[1,2]},{"id":"z","title":"Z"}])"),
      items(R"([{"id":"a","title":"A2","legacy":"x","gone":false},{"id":"c","title":"C","old":{"k":1}}])"),
      from_pg::item_id);
  // Four items went in, but "a" occurs twice and counts once. The later one, titled "A2", is the
  // one compared, or "a" would not be equal to the file's item.
  EXPECT_EQ(c.postgres, 3u);
  EXPECT_EQ(c.files, 3u);
  EXPECT_EQ(c.equal, 1u);
  EXPECT_EQ(c.differing, 3u);
  ASSERT_EQ(c.differences.size(), 3u);
  const std::string first = json::write(c.differences[0].to_json());
  // The raw string needs the delimiter x because its text contains a bracket followed by a quote,
  // which would end a plain one. The hashes are taken from the result itself, so this checks the
  // names and order of the members and not the hash values.
  const std::string want = R"x({"id":"b","kind":"different","field":"/checklist (length 3 against 2)",)x"
                           R"("postgres":"[1,2,3]","files":"[1,2]","postgresHash":")" +
                           *c.differences[0].postgres_hash + R"(","filesHash":")" + *c.differences[0].files_hash + "\"}";
  EXPECT_EQ(first, want);
  EXPECT_EQ(c.differences[1].kind, "missing");
  EXPECT_EQ(c.differences[1].id, "c");
  // With only one side present there is no excerpt of the other and no field to name.
  EXPECT_FALSE(c.differences[1].files);
  EXPECT_FALSE(c.differences[1].field);
  EXPECT_EQ(c.differences[2].kind, "extra");
  EXPECT_FALSE(c.differences[2].postgres);
  EXPECT_FALSE(c.differences[2].postgres_hash);
  ASSERT_EQ(c.explained.size(), 1u);
  // "gone" is not listed because its value, false, counts as empty. "c" is counted although the
  // files lack it, so the raw rows are not held against the file items.
  EXPECT_EQ(c.explained[0],
            "2 record(s) of the tasks carry fields that the app's own types do not keep, so the app never showed them "
            "and they are not carried: legacy, old");

  auto empty = from_pg::compare_collection("x", {}, {}, {}, from_pg::item_id);
  // Two empty sides have the same fingerprint, so an empty collection compares as equal.
  EXPECT_EQ(empty.postgres_hash, empty.files_hash);
  EXPECT_EQ(empty.differing, 0u);

  // An extra file item leaves the two fingerprints equal.
  auto extra = from_pg::compare_collection("x", items(R"([{"id":"a"}])"), items(R"([{"id":"a"},{"id":"b"}])"), {},
                                           from_pg::item_id);
  // Equal fingerprints alone therefore do not prove equal collections; the differing count must be
  // read as well.
  EXPECT_EQ(extra.postgres_hash, extra.files_hash);
  EXPECT_EQ(extra.differing, 1u);

  // A key holding "/" still picks the excerpts of the differing values.
  auto slash = from_pg::compare_collection("x", items(R"([{"id":"a","f":{"a/b":"one"}}])"),
                                           items(R"([{"id":"a","f":{"a/b":"two"}}])"), {}, from_pg::item_id);
  ASSERT_EQ(slash.differences.size(), 1u);
  EXPECT_EQ(*slash.differences[0].field, "/f/a~1b");
  // The excerpts show the value at the differing path and not the whole item, which works only if
  // the escaped slash is undone when the path is followed.
  EXPECT_EQ(*slash.differences[0].postgres, "\"one\"");
  EXPECT_EQ(*slash.differences[0].files, "\"two\"");

  // Thirty differing keys: all counted, the first 25 described.
  json::Array pg, fs;
  // The ids run from k100 to k129, all three digits long, so text order is number order. The 25th
  // described item is then k124.
  for (int i = 0; i < 30; ++i) {
    pg.push_back(J_from_pg(R"({"id":"k)" + std::to_string(100 + i) + R"(","v":1})"));
    fs.push_back(J_from_pg(R"({"id":"k)" + std::to_string(100 + i) + R"(","v":2})"));
  }
  auto many = from_pg::compare_collection("x", pg, fs, {}, from_pg::item_id);
  EXPECT_EQ(many.differing, 30u);
  EXPECT_EQ(many.differences.size(), 25u);
  EXPECT_EQ(many.differences.back().id, "k124");

  // Array elements are paired by position, so the index 0 is part of the path.
  EXPECT_EQ(from_pg::dropped_fields(J_from_pg(R"({"checklist":[{"legacy":1}]})"), J_from_pg(R"({"checklist":[{}]})")),
            std::vector<std::string>{"/checklist/0/legacy"});
}

// A cluster with the schema and one project p9 in every table.
class FromPgSnapshot : public ::testing::Test {
 protected:
  // Googletest builds a new fixture for each test, so each has its own cluster and may change rows
  // or drop tables without touching the others.
  void SetUp() override {
    auto pool = db::open_pool(pg.url());
    ASSERT_TRUE(pool) << pool.error().message;
    pool_ = *pool;
    // The schema has to exist before the inserts below can name its tables.
    ASSERT_TRUE(db::bootstrap_pool(pool_));
    // Several rows go in out of order on purpose: project p9 before a1, changelog 2 before 1,
    // memory m2 before m1. Reads that come back sorted thus show an ordering of their own.
    // Changelog row 2 has a blank `ts` to be filled from its `at` column, and row 3 is not an
    // object.
    pg.sql(R"(insert into rez.projects (id, doc) values ('p9', '{"meta":{"id":"p9","title":"P9"}}');
insert into rez.projects (id, doc) values ('a1', '{"meta":{"id":"a1"}}');
insert into rez.project_state (project_id, doc) values ('p9', '{"phase":"x"}');
insert into rez.tasks_v2 (project_id, doc) values ('p9', '{"tasks":[{"id":"task_001"},{"id":"task_002"}],"next":3}');
insert into rez.records (project_id, collection, doc) values ('p9', 'notes', '{"records":[{"id":"n1"}],"tombstones":[]}');
insert into rez.changelog (project_id, seq, entry, at) values ('p9', 2, '{"tool":"b","ts":"  "}', '2026-01-05 10:00:00+00');
insert into rez.changelog (project_id, seq, entry, at) values ('p9', 1, '{"tool":"a","ts":"2025-01-01T00:00:00Z"}', '2026-01-05 09:00:00+00');
insert into rez.changelog (project_id, seq, entry, at) values ('p9', 3, '[1]', '2026-01-05 11:00:00+00');
insert into rez.artifacts (project_id, path, body) values ('p9', 'guide.md', '# G');
insert into rez.assets (project_id, path, bytes) values ('p9', 'logo.png', '\x000fff');
insert into rez.podcasts (project_id, id, doc) values ('p9', 'x', '{}');
insert into rez.workspace (doc) values ('{"spaces":[]}');
insert into rez.memory (id, doc) values ('m2', '{"id":"m2"}'), ('m1', '{"id":"m1"}');
insert into rez.change_rules (id, name, enabled, schema, table_name, ops, filter, target, created_at, updated_at)
  values ('r1', 'R', false, 'rez', 'tasks_v2', '{insert,update}', null, '{"url":"u"}', '2026-01-01 00:00:00+00', '2026-01-02 00:00:00+00');
insert into rez.logs (id, ts, level, source, scope, message, doc) values ('l1', now(), 'info', 's', 'x', 'm', '{}');
)");
  }
  // T has to be named at the call because it cannot be deduced from the lambda; F can.
  template <class T, class F>
  rez::Result<T> job(F f) {
    return db::on_pool<T>(pool_, [&](db::CachedClient& c) { return f(c); });
  }
  // Declared before the pool because members are destroyed in reverse order: the pool goes first,
  // while the cluster still exists.
  PgCluster pg;
  db::DbPool pool_;
};

// Reads one project in full, then changes the tables step by step to see which changes move the
// fingerprint, and last drops tables to see what a read does without them.
TEST_F(FromPgSnapshot, ProjectRowsAreOneConsistentReadOfEveryTable) {
  auto rows = job<from_pg::ProjectRows>([](db::CachedClient& c) { return from_pg::snapshot_project(c, "p9"); });
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(json::write(rows->doc), R"({"meta":{"id":"p9","title":"P9"}})");
  ASSERT_TRUE(rows->state);
  // Without a row the optional stays empty, which keeps "not stored" apart from an empty document.
  EXPECT_FALSE(rows->recipe);
  EXPECT_FALSE(rows->checks);
  // Only the tasks table has a row for p9, and parts without a row get no entry in the map.
  ASSERT_EQ(rows->parts.size(), 1u);
  EXPECT_TRUE(rows->parts.contains("tasks"));
  EXPECT_EQ(rows->records.size(), 1u);
  ASSERT_EQ(rows->changelog.size(), 3u);
  EXPECT_EQ(rows->changelog[0].first, 1);
  // The entry's own `ts` wins over the later `at` of its row. The members come back in another
  // order than they were inserted, so only the stored form decides the text here.
  EXPECT_EQ(json::write(rows->changelog[0].second), R"({"ts":"2025-01-01T00:00:00Z","tool":"a"})");
  // The blank `ts` was replaced by the row's `at`, written in UTC with a Z.
  EXPECT_EQ(json::write(rows->changelog[1].second), R"({"ts":"2026-01-05T10:00:00Z","tool":"b"})");
  EXPECT_EQ(json::write(rows->changelog[2].second), "[1]");
  EXPECT_EQ(rows->artifacts.at("guide.md"), "# G");
  // The length is given because the bytes start with a zero, at which a plain C string would end.
  EXPECT_EQ(rows->assets.at("logo.png"), std::string("\x00\x0f\xff", 3));
  EXPECT_EQ(rows->podcasts, 1);
  // documents 4 (project, state, tasks, notes) + 2 tasks + 1 record + 3 log + 1 artifact + 1 asset + 1 podcast
  EXPECT_EQ(from_pg::rows_count(*rows), 13u);

  // The fingerprint is the rows': stable across reads, moved by any change.
  auto fp = from_pg::rows_fingerprint(*rows);
  auto again = job<from_pg::ProjectRows>([](db::CachedClient& c) { return from_pg::snapshot_project(c, "p9"); });
  ASSERT_TRUE(again);
  // A second read of unchanged rows must give the same fingerprint, or a change could not be told
  // from a repeat.
  EXPECT_EQ(from_pg::rows_fingerprint(*again), fp);
  pg.sql("update rez.tasks_v2 set doc = '{\"next\":3,\"tasks\":[{\"id\":\"task_001\"},{\"id\":\"task_002\"}]}';");
  auto reordered = job<from_pg::ProjectRows>([](db::CachedClient& c) { return from_pg::snapshot_project(c, "p9"); });
  EXPECT_EQ(from_pg::rows_fingerprint(*reordered), fp) << "member order is not a change";
  pg.sql("update rez.assets set bytes = '\\x00';");
  auto changed = job<from_pg::ProjectRows>([](db::CachedClient& c) { return from_pg::snapshot_project(c, "p9"); });
  // The asset's bytes are part of the fingerprint, not only its name: the row is still there and
  // just its content changed.
  EXPECT_NE(from_pg::rows_fingerprint(*changed), fp);

  auto missing = job<from_pg::ProjectRows>([](db::CachedClient& c) { return from_pg::snapshot_project(c, "nope"); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no project 'nope' in the database");

  // An older database without most tables reads them as empty.
  pg.sql("drop table rez.records, rez.changelog, rez.artifacts, rez.assets, rez.podcasts, rez.tasks_v2;");
  auto older = job<from_pg::ProjectRows>([](db::CachedClient& c) { return from_pg::snapshot_project(c, "p9"); });
  ASSERT_TRUE(older) << older.error().message;
  // The only part came from the dropped tasks table, so none are left, while the project itself
  // still reads.
  EXPECT_TRUE(older->parts.empty());
  EXPECT_TRUE(older->changelog.empty());
  EXPECT_EQ(older->podcasts, 0);

  // The connection is back in the pool with no transaction left open.
  auto ids = job<std::vector<std::string>>([](db::CachedClient& c) { return from_pg::list_project_ids(c); });
  ASSERT_TRUE(ids);
  // The ids come back sorted, though p9 was inserted first.
  EXPECT_EQ(*ids, (std::vector<std::string>{"a1", "p9"}));
}

// Covers the rows that belong to no single project, then the reading of single documents, and last
// the access rules of the shared connection.
TEST_F(FromPgSnapshot, WorkspaceRowsRulesAndTablesLeftBehind) {
  auto s = job<from_pg::RootSnapshot>([](db::CachedClient& c) { return from_pg::snapshot_workspace(c); });
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(s->workspace);
  // The session table has no row, which is an empty optional and no error.
  EXPECT_FALSE(s->session);
  ASSERT_EQ(s->memory.size(), 2u);
  EXPECT_EQ(json::write(s->memory[0]), R"({"id":"m1"})");
  ASSERT_EQ(s->rules.size(), 1u);
  // The rule's columns are renamed on the way: `table_name` becomes "table", and `created_at` and
  // `updated_at` take camel case. A null filter is kept as a member and not left out.
  EXPECT_EQ(json::write(s->rules[0]),
            R"({"id":"r1","name":"R","enabled":false,"schema":"rez","table":"tasks_v2","ops":["insert","update"],)"
            R"("filter":null,"target":{"url":"u"},"createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-02T00:00:00Z"})");
  EXPECT_EQ(s->left.at("logs"), 1);
  EXPECT_EQ(s->left.at("kg_nodes"), 0);
  // Every table to be left behind has an entry, also one with no rows such as kg_nodes, so a count
  // of 0 differs from a table that was not looked at.
  EXPECT_EQ(s->left.size(), from_pg::left_tables().size());

  // A single-document table is read only when the old store has it: a name
  // missing from the set answers nothing without a query, even when the
  // table is there; a name in the set that the database lacks fails.
  struct Single {
    // The names the caller says exist; the second case leaves it empty although the workspace
    // table is there.
    std::set<std::string> tables;
    std::string table;
    std::string answer;  // the document, "none", or the start of the error
  } singles[] = {{{"workspace"}, "workspace", R"({"spaces":[]})"},
                 {{}, "workspace", "none"},
                 {{"session"}, "session", "none"},
                 {{"nope"}, "nope", "read rez.nope: "}};
  for (const auto& c : singles) {
    auto got = job<std::optional<json::Value>>(
        [&](db::CachedClient& cl) { return from_pg::read_singleton_doc(cl, c.tables, c.table); });
    // Three outcomes are folded into one string: a failed read gives its message, a read without a
    // document gives "none", and otherwise the document is written out.
    const std::string seen = !got ? got.error().message : *got ? json::write(**got) : "none";
    // Only the start is compared, because the error goes on with the text of the database.
    EXPECT_TRUE(seen.starts_with(c.answer)) << c.table << ": " << seen;
  }

  // Through the shared connection, refused to other threads during a move.
  ASSERT_TRUE(db::connect(pg.url()));
  auto ids = db::pg_project_ids();
  ASSERT_TRUE(ids) << ids.error().message;
  EXPECT_EQ(ids->size(), 2u);
  {
    // The refusal lasts as long as this object, so the inner block ends it before the disconnect.
    db::MigrationGuard guard;
    EXPECT_TRUE(db::pg_root_snapshot()) << "the mover's own thread is let through";
    std::string other;
    // The thread is joined at once, so it runs while the guard still holds, and `other` is read
    // only after it has been written.
    std::thread([&] {
      auto r = db::pg_project_rows("p9");
      other = r ? "read" : r.error().message;
    }).join();
    EXPECT_EQ(other, "the database is being migrated — retry in a moment");
  }
  db::disconnect();
  // With the shared connection closed, the read fails with a message of its own even though the
  // cluster still runs.
  auto none = from_pg::read_project("p9");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no database connected");
}

// Runs the command line tool and holds its output against the library's own results, so the two
// cannot drift apart unnoticed.
TEST_F(FromPgSnapshot, RezdevPrintsRowsAndCanonicalText) {
  REZ_NEED_REZDEV();
  auto canon = rez::testing::rezdev("from-pg canonical", R"({"b":1.0,"a":[{"d":1,"c":2}]})");
  ASSERT_EQ(canon.code, 0) << canon.err;
  auto out = J_from_pg(canon.out);
  EXPECT_EQ(out.find("text")->as_string(), R"({"a":[{"c":2,"d":1}],"b":1.0})");
  // The hash is computed from the sorted text, while the tool was given the members unsorted; both
  // must give the same value.
  EXPECT_EQ(out.find("hash")->as_string(), from_pg::value_hash(J_from_pg(R"({"a":[{"c":2,"d":1}],"b":1.0})")));
  auto snap = rez::testing::rezdev("from-pg snapshot '" + pg.url() + "' p9");
  ASSERT_EQ(snap.code, 0) << snap.err;
  auto rows = J_from_pg(snap.out);
  EXPECT_EQ(rows.find("id")->as_string(), "p9");
  // The same 13 rows as counted in the snapshot test, since both start from the same inserts.
  EXPECT_EQ(rows.find("rows")->as_uint(), 13u);
  auto bad = rez::testing::rezdev("from-pg snapshot '" + pg.url() + "' nope");
  // A failed read must show in the exit code as well as in the error output, so that scripts can
  // detect it.
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("no project 'nope' in the database"), std::string::npos) << bad.err;
}

}  // namespace
