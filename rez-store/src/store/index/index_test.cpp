/*
 * Exercises the record index's database functions, plus the text form of needs and the content
 * hash, without running a refresh. Rows come from hand-built upserts that go in through apply and
 * are read back through the query functions or raw SQL, so no record files are needed. Each
 * database test opens its index under a temporary folder of its own, so no state passes from one
 * test to another. Where a test reopens an index, it first drops the earlier handle by closing a
 * scope.
 */
#include "store/index/index.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/testing/testing.hpp"

using namespace rez::store;
using namespace rez::store::index;
namespace fs = std::filesystem;

namespace {
// Runs a statement and returns the first column of its first row. The negative results tell two
// cases apart: -1 means the statement gave no row, -2 means the read itself failed, which is also
// recorded as a test failure.
std::int64_t scalar_index(const RecordIndex& idx, const std::string& sql) {
  auto r = store_db::read(idx.db(), [&](store_db::Conn& c) -> DbResult<std::int64_t> {
    auto s = c.prepare(sql);
    if (!s) return store_db::db_fail(s.error());
    auto row = s->step();
    if (!row) return store_db::db_fail(row.error());
    return *row ? s->int64(0) : -1;
  });
  EXPECT_TRUE(r);
  return r ? *r : -2;
}
// Builds an upsert from the few fields a test cares about. Needs are given in their text form and
// go through parse_needs_ref; the stamp and hash are the same for every row, since no check here
// looks at them.
IndexUpsert upsert(std::string id, std::vector<std::string> needs = {}, OptText rank = {}, OptText row = {},
                   OptText status = {}) {
  IndexUpsert u;
  u.row.id = std::move(id);
  for (auto& n : needs) u.row.needs.push_back(parse_needs_ref(n));
  u.row.rank = std::move(rank);
  u.row.row = std::move(row);
  u.row.status = std::move(status);
  u.stamp = FileStamp{1, 2, 0};
  u.hash = "h";
  return u;
}
}  // namespace

TEST(RecordIndex, OpensCreatesAndReplacesForeignOrNewerDatabases) {
  rez::testing::TempDir t;
  {
    auto idx = open(t.path(), "p1");
    ASSERT_TRUE(idx) << store_db::error_display(idx.error());
    EXPECT_TRUE(fs::exists(t / ".rez/index/p1/index.sqlite"));
    EXPECT_EQ(scalar_index(**idx, "PRAGMA user_version"), 1);
    EXPECT_EQ(scalar_index(**idx, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 4);
    // SQLite names the indexes it makes for key constraints with the sqlite_ prefix, so the filter
    // leaves only those the schema declares.
    EXPECT_EQ(scalar_index(**idx, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"),
              6);
    ASSERT_TRUE(apply(**idx, "tasks", {upsert("a")}, {}));
  }
  {
    auto idx = open(t.path(), "p1");
    ASSERT_TRUE(idx);
    EXPECT_EQ(*count(**idx, "tasks"), 1);  // kept
    // One above the version that open creates, so the next open meets a database from a newer
    // schema.
    ASSERT_TRUE(store_db::write((*idx)->db(), [](store_db::Conn& c) { return store_db::set_user_version(c, 2); }));
  }
  {
    auto idx = open(t.path(), "p1");
    ASSERT_TRUE(idx);
    EXPECT_EQ(*count(**idx, "tasks"), 0);  // a newer version is discarded
    EXPECT_EQ(scalar_index(**idx, "PRAGMA user_version"), 1);
  }
  fs::path p = t / ".rez/index/p2/index.sqlite";
  // These bytes do not start with SQLite's file header, so the file cannot be opened as a database
  // and has to be replaced.
  rez::testing::write_file(p, std::string(2048, 'z'));
  // A rollback journal belongs to the database it was written for; left in place, SQLite could try
  // to apply it to the new file of the same name.
  rez::testing::write_file(p.string() + "-journal", "j");
  auto idx = open(t.path(), "p2");
  ASSERT_TRUE(idx) << store_db::error_display(idx.error());
  EXPECT_EQ(*count(**idx, "tasks"), 0);
  EXPECT_FALSE(fs::exists(p.string() + "-journal"));
}

TEST(RecordIndex, OpeningAnIndexAlreadyInShapeWritesNothing) {
  rez::testing::TempDir t;
  {
    auto idx = open(t.path(), "p1");
    ASSERT_TRUE(idx);
    ASSERT_TRUE(apply(**idx, "tasks", {upsert("a")}, {}));
  }  // the last connection folds the log back into the file
  const fs::path wal = t / ".rez/index/p1/index.sqlite-wal";
  // This handle stays open over the size check: closing the last connection would fold the log
  // back and hide a write.
  auto idx = open(t.path(), "p1");
  ASSERT_TRUE(idx);
  // A write at opening would have left its pages in the log (and a sync to
  // disk on every open of a project).
  EXPECT_EQ(fs::exists(wal) ? fs::file_size(wal) : 0u, 0u);
  EXPECT_EQ(scalar_index(**idx, "PRAGMA user_version"), 1);
  EXPECT_EQ(*count(**idx, "tasks"), 1);
}

TEST(RecordIndex, ApplyKeepsEdgesAndQuarantineInStep) {
  rez::testing::TempDir t;
  auto idx = *open(t.path(), "p");
  // Puts x in quarantine by hand, so that the upsert of x below has an entry to clear.
  ASSERT_TRUE(store_db::write(idx->db(), [](store_db::Conn& c) {
    return c.exec("INSERT INTO quarantine VALUES ('tasks', 'x', 'p', 1, 'm', 0, 0, 0)");
  }));
  // The repeated "a" becomes one edge, and "p:b (why)" is stored as id b in project p; its note
  // reads back empty because notes are not stored.
  ASSERT_TRUE(apply(*idx, "tasks", {upsert("x", {"a", "a", "p:b (why)"}), upsert("y", {"x"})}, {}));
  auto item = *get_item(*idx, "tasks", "x");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->needs, (std::vector<NeedsRef>{{"a", "", ""}, {"b", "p", ""}}));
  EXPECT_TRUE(quarantine_list(*idx, "tasks")->empty());
  // An upsert replaces the edges of its row: a and p:b are gone, not joined by c.
  ASSERT_TRUE(apply(*idx, "tasks", {upsert("x", {"c"})}, {}));
  EXPECT_EQ((*get_item(*idx, "tasks", "x"))->needs, (std::vector<NeedsRef>{{"c", "", ""}}));

  // Deleting an id that has no row is not an error.
  ASSERT_TRUE(apply(*idx, "tasks", {}, {"x", "never-there"}));
  EXPECT_EQ(*get_item(*idx, "tasks", "x"), std::nullopt);
  // Edges belong to the row that needs, not to the one needed, so only those with x as source go
  // with it.
  EXPECT_EQ(scalar_index(*idx, "SELECT count(*) FROM edges WHERE src = 'x'"), 0);
  EXPECT_EQ(scalar_index(*idx, "SELECT count(*) FROM edges WHERE dst = 'x'"), 1);  // y still needs x
}

TEST(RecordIndex, ListsCountsAndStamps) {
  rez::testing::TempDir t;
  auto idx = *open(t.path(), "p");
  EXPECT_EQ(*max_hlc(*idx), std::nullopt);
  ASSERT_TRUE(apply(*idx, "tasks",
                    {upsert("b", {}, "a0", R"({"b":1})", "open"), upsert("a", {}, "a0", std::nullopt, "open"),
                     upsert("z", {}, std::nullopt, R"({"z":1})"), upsert("c", {}, "Z", R"({"c":1})", "done")},
                    {}));
  // A row without a rank comes first, then ranks in byte order ("Z" is 0x5A, "a" is 0x61). The tie
  // at "a0" is settled by id, so a precedes b although b was inserted first.
  EXPECT_EQ(*ids_by_rank(*idx, "tasks"), (std::vector<std::string>{"z", "c", "a", "b"}));
  // Row a has no stored text and is left out before the limit and offset count: of z, c, b,
  // skipping one and taking two gives c and b.
  EXPECT_EQ(*rows_page(*idx, "tasks", 2, 1), (std::vector<std::string>{R"({"c":1})", R"({"b":1})"}));
  auto by = count_by(*idx, "tasks", "status");
  ASSERT_TRUE(by);
  EXPECT_EQ(*by, (std::vector<std::pair<OptText, std::int64_t>>{{std::nullopt, 1}, {"done", 1}, {"open", 2}}));
  // A title is stored for items too, but it is not a column that count_by accepts.
  auto bad = count_by(*idx, "tasks", "title");
  ASSERT_FALSE(bad);
  EXPECT_EQ(store_db::error_display(bad.error()), "cannot count by title");

  auto s1 = upsert("s1");
  s1.row.hlc = "1735787045000-0000-abcd1234";
  auto s2 = upsert("s2");
  s2.row.hlc = "1735787045001-0000-abcd1234";
  ASSERT_TRUE(apply(*idx, "tasks", {s1}, {}));
  ASSERT_TRUE(apply(*idx, "records/notes", {s2}, {}));
  // The maximum spans all groups; here it comes from records/notes.
  EXPECT_EQ(**max_hlc(*idx), "1735787045001-0000-abcd1234");
  // Rows without an hlc are left out, so of the five rows in tasks only s1 is listed.
  EXPECT_EQ(hlc_pairs(*idx, "tasks")->size(), 1u);
  ASSERT_TRUE(clear_group(*idx, "records/notes"));
  EXPECT_EQ(**max_hlc(*idx), "1735787045000-0000-abcd1234");
}

TEST(RecordIndex, CountsByAColumnAtEveryMixOfLargeAndSmallValues) {
  // Each case is one group's values in order, with their row counts; a
  // missing value is NULL. Values of many rows are counted each on its own,
  // the rest once a value of a few rows comes up; both forms and the switch
  // between them must give what one grouping pass gives.
  using Counts = std::vector<std::pair<OptText, std::int64_t>>;
  struct Case {
    const char* what;
    Counts values;
  };
  Counts singles;
  for (int i = 0; i < 300; ++i) singles.emplace_back("v" + std::to_string(1000 + i), 1);
  // Each list is also the expected result, so its values must stand in the order count_by returns
  // them: NULL, then empty text, then byte order, with "a" before "a\x01".
  const Case cases[] = {
      {"no rows", {}},
      {"only NULL", {{std::nullopt, 5}}},
      {"large values only", {{"done", 100}, {"open", 200}}},
      {"large, small, large", {{std::nullopt, 70}, {"a", 100}, {"b", 3}, {"c", 150}}},
      {"small first", {{"a", 1}, {"b", 500}, {"c", 2}}},
      {"many single rows", singles},
      {"empty text and byte order", {{"", 70}, {"B", 64}, {"a", 63}, {"a\x01", 65}, {"b", 1}}},
  };
  rez::testing::TempDir t;
  auto idx = *open(t.path(), "p");
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const std::string group = "g" + std::to_string(k);
    std::vector<IndexUpsert> rows;
    for (const auto& [value, n] : cases[k].values)
      for (std::int64_t i = 0; i < n; ++i) {
        auto u = upsert(group + "-" + std::to_string(rows.size()));
        // The same value in all three columns lets one expected list serve each of them.
        u.row.status = u.row.kind = u.row.parent = value;
        rows.push_back(std::move(u));
      }
    ASSERT_TRUE(apply(*idx, group, rows, {}));
  }
  // Counting starts once every group is stored, so a count that took in rows of another group
  // would show.
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const std::string group = "g" + std::to_string(k);
    for (const char* column : {"status", "kind", "parent"}) {
      auto by = count_by(*idx, group, column);
      ASSERT_TRUE(by) << store_db::error_display(by.error());
      EXPECT_EQ(*by, cases[k].values) << cases[k].what << ", " << column;
    }
  }
}

TEST(RecordIndex, CountsByAColumnReadOneSnapshotWhileRowsMove) {
  // A writer moves rows between two values of many rows each; every count
  // read meanwhile adds up to the same total.
  rez::testing::TempDir t;
  auto idx = *open(t.path(), "p");
  constexpr int kRows = 400;
  std::vector<IndexUpsert> rows;
  for (int i = 0; i < kRows; ++i) rows.push_back(upsert("t" + std::to_string(i), {}, {}, {}, i < kRows / 2 ? "done" : "open"));
  ASSERT_TRUE(apply(*idx, "tasks", rows, {}));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int round = 0; !stop.load(); ++round) {
      std::vector<IndexUpsert> moved;
      for (int i = 0; i < 100; ++i)
        moved.push_back(upsert("t" + std::to_string((round * 100 + i) % kRows), {}, {}, {}, round % 2 ? "done" : "open"));
      if (!apply(*idx, "tasks", moved, {})) return;
    }
  });
  // Failures are tallied and checked after the join: an ASSERT that returned from inside the loop
  // would destroy a thread still joinable, which terminates the program.
  int torn = 0, failed = 0;
  for (int r = 0; r < 1000; ++r) {
    auto by = count_by(*idx, "tasks", "status");
    if (!by) {
      ++failed;
      continue;
    }
    std::int64_t sum = 0;
    for (const auto& [value, n] : *by) sum += n;
    // The writer only upserts the ids t0 to t399, which exist already, so the total stays at 400;
    // another sum would mean that one count mixed two states of the table.
    if (sum != kRows) ++torn;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(torn, 0);
}

TEST(RecordIndex, NeedsRefTextFormAndContentHash) {
  struct Case {
    const char* text;
    NeedsRef want;
  };
  // The first colon splits off the project only if both sides have text, so ":t1" and "p:" stay
  // whole ids. A note is the last bracketed part and needs a space before it: "t1 (x) (y)" keeps
  // "(x)" in the id, and "t1(x)" has no note.
  const Case cases[] = {
      {"t1", {"t1", "", ""}},
      {"other:t1 (blocked on review)", {"t1", "other", "blocked on review"}},
      {":t1", {":t1", "", ""}},
      {"p:", {"p:", "", ""}},
      {"a:b:c", {"b:c", "a", ""}},
      {"t1 (x) (y)", {"t1 (x)", "", "y"}},
      {"t1(x)", {"t1(x)", "", ""}},
      {"t1  ", {"t1", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_needs_ref(c.text), c.want) << c.text;
  EXPECT_EQ(render_needs_ref({"t1", "p", "n"}), "p:t1 (n)");
  EXPECT_EQ(render_needs_ref({"t1", "", ""}), "t1");

  const auto h = content_hash("abc");
  // SHA-256 gives 32 bytes, two hex digits each.
  EXPECT_EQ(h.size(), 64u);
  // Trailing line ends, in either style, and a leading byte order mark do not change the hash, so
  // a refresh of a file that differs only in these restamps its row without parsing it again. The
  // literal is split because "\xBF" followed directly by "abc" would be read as one longer hex
  // escape.
  for (auto s : {"abc\n", "abc\r\n\r\n", "\xEF\xBB\xBF" "abc"}) EXPECT_EQ(content_hash(s), h) << s;
  EXPECT_EQ(content_hash("\n\n"), content_hash(""));
  EXPECT_NE(content_hash("abd"), h);
}
