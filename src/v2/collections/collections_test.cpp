/*
 * Runs the record collections, the machine database's mirror of questions and the store registry
 * against real temporary folders. The collection tests write front-matter files first and then
 * call the readers, so they cover the way from file text to ordered records, to the store's clock
 * and to the question table. Errors are compared as whole sentences, so a changed wording fails
 * here too.
 */
#include "v2/collections/collections.hpp"

#include <gtest/gtest.h>

#include "base/clock/clock.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "store/handle/handle.hpp"
#include "store/machine/machine.hpp"
#include "store/text/hlc.hpp"

using namespace rez;
namespace fs = std::filesystem;
using rez::testing::write_file;

namespace {
// A failed read becomes a one-element list holding its sentence, so a comparison with the expected
// ids shows the error instead of reading an absent value.
std::vector<std::string> ids_collections(const Result<collections::Sorted, std::string>& s) {
  if (!s) return {"error: " + s.error()};
  std::vector<std::string> out;
  for (const auto& [id, r] : *s) out.push_back(id);
  return out;
}
}  // namespace

TEST(Collections, RecordsInRankThenIdOrderAndCollectionIdsChecked) {
  rez::testing::TempDir t;
  auto h = *store::projects::open_store(t.path(), "p7");
  const fs::path notes = h->folder / "records/notes";
  write_file(notes / "b.md", "---\nid: b\ntitle: B\n---\n");
  write_file(notes / "a.md", "---\ntitle: A\nfields:\n  status: open\n---\nbody\n");
  // Neither record has a rank, so the id decides, although b was written first. a.md gives no id
  // of its own and takes it from the file name.
  EXPECT_EQ(ids_collections(collections::read_sorted(*h, "notes")), (std::vector<std::string>{"a", "b"}));
  write_file(notes / "c.md", "---\ntitle: C\nrank: a0\n---\n");
  write_file(notes / "d.md", "---\ntitle: D\nrank: '!!'\n---\n");  // not a rank: with the rank-less
  write_file(notes / "e.md", "---\nid: x\n---\n");                 // named wrong: left out
  // Records without an accepted rank come first, by id: a, b, d. The ranked c follows them
  // although its id sorts before d.
  EXPECT_EQ(ids_collections(collections::read_sorted(*h, "notes")), (std::vector<std::string>{"a", "b", "d", "c"}));

  for (auto bad : {"Bad", "-x", ""}) {
    auto r = collections::read_sorted(*h, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "'" + std::string(bad) + "' is not a collection id");
  }
  // A collection whose folder was not created reads as an empty list, not as a failure.
  EXPECT_EQ(ids_collections(collections::read_sorted(*h, "empty")), std::vector<std::string>{});
}

TEST(Collections, ListingMergesRecordStampsIntoTheClock) {
  rez::testing::TempDir t;
  auto h = *store::projects::open_store(t.path(), "p");
  // One hour (3,600,000 ms) ahead of now, so the machine's own time cannot reach it during the
  // test. The last check can then hold only if the listing moved the clock.
  const std::uint64_t ahead = static_cast<std::uint64_t>(rez::clock::now_unix_ms()) + 3'600'000;
  const std::string stamp = store::hlc::format(ahead, 3, "abcdef01");
  write_file(h->folder / "records/notes/a.md", "---\ntitle: A\nhlc: " + stamp + "\n---\n");
  // An hlc that is a bare number must not make the listing fail or drop the record: two records
  // are expected below.
  write_file(h->folder / "records/notes/b.md", "---\ntitle: B\nhlc: 7\n---\n");
  auto doc = collections::list_records(*h, "notes");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_TRUE(doc->from_files);
  EXPECT_EQ(doc->records.size(), 2u);
  EXPECT_EQ(doc->next, 0u);
  EXPECT_GE(store::hlc::parse(store::store_handle::next_stamp(*h))->wall, ahead);
}

TEST(Questions, ReindexMirrorsTheAskedQuestionsOnly) {
  rez::testing::TempDir t;
  auto h = *store::projects::open_store(t.path(), "p");
  auto& db = *h->registry->machine_db;
  write_file(h->folder / "records/ask_questions/q1.md", "---\ntitle: Q1\nfields:\n  status: open\n---\n");
  write_file(h->folder / "records/ask_questions/q2.md", "---\ntitle: Q2\nfields:\n  status: open\n---\n");
  // Neither another letter case nor a shortened name counts as the questions collection, so the
  // project stays unindexed.
  questions::reindex_if_asked(*h, "Ask_questions");
  questions::reindex_if_asked(*h, "ask_question");
  EXPECT_FALSE(*store::machine::questions_indexed(db, "p"));
  questions::ensure_indexed(*h);
  EXPECT_TRUE(*store::machine::questions_indexed(db, "p"));
  EXPECT_EQ(*store::store_db::open_question_count(db, "p"), 2);
  // The files go behind the store's back. The count staying at 2 shows that ensure_indexed does
  // not read them again, while the exact collection name forces a rebuild and brings it to 0.
  fs::remove(h->folder / "records/ask_questions/q1.md");
  fs::remove(h->folder / "records/ask_questions/q2.md");
  questions::ensure_indexed(*h);  // already indexed: the table stays
  EXPECT_EQ(*store::store_db::open_question_count(db, "p"), 2);
  questions::reindex_if_asked(*h, "ask_questions");
  EXPECT_EQ(*store::store_db::open_question_count(db, "p"), 0);
}

TEST(Collections, MicrosecondTimes) {
  EXPECT_TRUE(rez::testing::matches(collections::now_rfc3339_micros(),
                                    R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)"));
}

TEST(StoreRegistry, OneRootPerFolderAndForgottenHandlesStartAgain) {
  rez::testing::TempDir t;
  auto a = store::open_cached(t.path());
  // The same folder spelled with a dot and a trailing separator must resolve to the same root.
  auto b = store::open_cached(t.path() / "." / "");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  auto h1 = store::with_project(*a, "p");
  EXPECT_EQ(store::with_project(*a, "p"), h1);
  store::with_project(*a, "q");
  EXPECT_EQ(store::open_projects(*a).size(), 2u);
  (void)store::store_handle::next_stamp(*h1);
  store::forget_project(*a, "p");
  store::forget_project(*a, "never");
  EXPECT_EQ(store::open_projects(*a).size(), 1u);
  auto h2 = store::with_project(*a, "p");
  EXPECT_NE(h2, h1);
  // The stamp drawn from h1 had moved that handle's clock, so a zero state shows that h2 did not
  // inherit it.
  EXPECT_EQ(h2->clock.state(), (std::pair<std::uint64_t, std::uint16_t>{0, 0}));
}
