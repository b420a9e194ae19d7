/*
 * Checks that refreshing an index brings a group's rows in line with the record files of a folder.
 * Each test works in temporary folders and calls refresh repeatedly on one index, so a later call
 * is judged against the rows, stamps and quarantine entries left by the earlier ones. The returned
 * report says which ids were added, updated, removed, touched or quarantined. A row builder passed
 * in by the test shows from outside how often, and on which threads, file texts were turned into
 * rows.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/testing/testing.hpp"
#include "store/index/index.hpp"

using namespace rez::store;
using namespace rez::store::index;
namespace fs = std::filesystem;
using rez::testing::write_file;

namespace {
// The id written here need not match the file name: refresh takes a row's id from the name, so
// some tests give many files the same text.
std::string rec(const std::string& id, const std::string& title) {
  return "---\nid: " + id + "\nkind: task\ntitle: " + title + "\nstatus: open\n---\nBody.\n";
}
// Drops order and repeats, for reports whose order the tests do not rely on.
std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Wraps the real row builder and counts its calls. The counter is atomic because refresh may call
// the builder from several threads. The function from fn() holds a pointer to this object, so the
// object must stay in place and outlive it.
struct Counting {
  std::atomic<int> calls{0};
  RowBuilder inner = record_row_builder();
  RowBuilder fn() {
    return [this](std::string_view id, std::string_view text) {
      ++calls;
      return inner(id, text);
    };
  }
};

}  // namespace

TEST(IndexRefresh, IndexesQuarantinesAndSkipsUnchangedFiles) {
  rez::testing::TempDir t;
  auto idx = *open(t.path(), "p");
  auto mode = store_db::read(idx->db(), [](store_db::Conn& c) -> DbResult<std::string> {
    auto s = c.prepare("PRAGMA journal_mode");
    (void)s->step();
    return s->text(0);
  });
  EXPECT_EQ(*mode, "wal");

  fs::path dir = t / "p/tasks";
  for (int i = 0; i < 5; ++i) write_file(dir / ("t" + std::to_string(i) + ".md"), rec("t" + std::to_string(i), "T"));
  // The bytes ff and fe never occur in UTF-8. They stand on the third line of the file, hence the
  // 3 in the entry expected below.
  write_file(dir / "bad.md", "---\nid: bad\ntitle: \xff\xfe\n---\n");
  Counting b;
  auto r1 = refresh(*idx, "tasks", dir, "md", std::nullopt, b.fn(), 4, false);
  ASSERT_TRUE(r1) << store_db::error_display(r1.error());
  EXPECT_EQ(as_set(r1->added), (std::set<std::string>{"t0", "t1", "t2", "t3", "t4"}));
  ASSERT_EQ(r1->quarantined.size(), 1u);
  EXPECT_EQ(r1->quarantined[0],
            (QuarantineEntry{"bad", (dir / "bad.md").string(), 3, "the file is not valid UTF-8"}));
  EXPECT_EQ(r1->files.size(), 6u);
  EXPECT_EQ((*get_item(*idx, "tasks", "t1"))->title, "T");

  rez::clock::ManualClock later(rez::clock::now_unix_ms() + 3000);
  int before = b.calls;
  auto r2 = refresh(*idx, "tasks", dir, "md", std::nullopt, b.fn(), 4, false);
  ASSERT_TRUE(r2);
  // Only the five good files count as unchanged; the bad one is reported through its quarantine
  // entry again.
  EXPECT_EQ(r2->unchanged, 5u);
  EXPECT_EQ(r2->touched, 0u);
  EXPECT_TRUE(r2->added.empty() && r2->updated.empty() && r2->removed.empty());
  EXPECT_EQ(r2->quarantined.size(), 1u);
  EXPECT_EQ(b.calls, before);

  // A forced refresh reads every file again, the quarantined one included.
  auto forced = refresh(*idx, "tasks", dir, "md", std::nullopt, b.fn(), 4, true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->unchanged, 0u);
  EXPECT_EQ(forced->touched, 5u);
  EXPECT_EQ(forced->quarantined.size(), 1u);
  EXPECT_EQ(b.calls, before);  // same content: no row is rebuilt

  // Fixing the quarantined file gives it its row and clears the quarantine.
  write_file(dir / "bad.md", rec("bad", "Fixed"));
  auto r3 = refresh(*idx, "tasks", dir, "md", std::nullopt, b.fn(), 4, false);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->added, std::vector<std::string>{"bad"});
  EXPECT_TRUE(r3->quarantined.empty());
}

TEST(IndexRefresh, TouchedFilesKeepTheirRowAndUnreadableOnesKeepTheLastGoodRow) {
  rez::testing::TempDir t;
  auto idx = *open(t.path(), "p");
  fs::path dir = t / "tasks";
  write_file(dir / "a.md", rec("a", "A"));
  write_file(dir / "b.md", rec("b", "B"));
  Counting b;
  ASSERT_TRUE(refresh(*idx, "tasks", dir, "md", std::nullopt, b.fn(), 1, false));
  int before = b.calls;

  std::string crlf = rec("a", "A");
  // Stepping by 2 passes both characters just written. For the first line the newline at 3 becomes
  // a pair at 3 and 4, and the search goes on at 5; a step of 1 would find the same newline again
  // and never end.
  for (std::size_t p = 0; (p = crlf.find('\n', p)) != std::string::npos; p += 2) crlf.replace(p, 1, "\r\n");
  // The bytes and the size differ now, yet the file must count as touched: line endings alone do
  // not make a text a new one.
  write_file(dir / "a.md", crlf);
  // The unclosed bracket makes the front matter fail to parse, so the builder is called for b but
  // yields no row.
  write_file(dir / "b.md", "---\nid: b\ntitle: [unclosed\n---\n");
  auto r = refresh(*idx, "tasks", dir, "md", std::nullopt, b.fn(), 1, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->touched, 1u);
  EXPECT_EQ(b.calls, before + 1);  // only b reached the builder
  ASSERT_EQ(r->quarantined.size(), 1u);
  EXPECT_EQ(r->quarantined[0].id, "b");
  EXPECT_EQ((*get_item(*idx, "tasks", "b"))->title, "B");  // last good row stays

  // A targeted refresh of a deleted id removes only that row.
  fs::remove(dir / "a.md");
  auto tr = refresh(*idx, "tasks", dir, "md", std::vector<std::string>{"a"}, b.fn(), 1, false);
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->removed, std::vector<std::string>{"a"});
  // The row left is b's last good one, which the targeted refresh did not look at.
  EXPECT_EQ(*count(*idx, "tasks"), 1);

  // The folder gone: every row and quarantine row of the group goes.
  fs::remove_all(dir);
  auto gone = refresh(*idx, "tasks", dir, "md", std::nullopt, b.fn(), 1, false);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->removed, std::vector<std::string>{"b"});
  EXPECT_TRUE(gone->files.empty());
  EXPECT_TRUE(gone->quarantined.empty());
}

// Files written again with the same text are restamped, never rebuilt,
// whether few change (each stored hash looked up) or many (the group's
// hashes read at once); a changed text among them is rebuilt.
TEST(IndexRefresh, RewrittenFilesWithTheSameTextAreRestampedHoweverManyChange) {
  for (int n : {3, 64, 65, 150}) {
    rez::testing::TempDir t;
    auto idx = *open(t.path(), "p");
    fs::path dir = t / "tasks";
    // Starting at 1000 keeps every id at four digits, from r1000 to r1149 at most.
    auto id_of = [](int i) { return "r" + std::to_string(1000 + i); };
    for (int i = 0; i < n; ++i) write_file(dir / (id_of(i) + ".md"), rec(id_of(i), "T" + std::to_string(i)));
    Counting b;
    ASSERT_TRUE(refresh(*idx, "tasks", dir, "md", std::nullopt, b.fn(), 4, false));
    const int before = b.calls;
    // The files are rewritten: new stamps, the same texts but the last.
    for (int i = 0; i < n; ++i) {
      const fs::path f = dir / (id_of(i) + ".md");
      // With n = 3, files 0 and 1 get their old text back and file 2 becomes "Changed", so 2 are
      // touched, 1 is updated and the builder runs once more.
      write_file(f, rec(id_of(i), i == n - 1 ? "Changed" : "T" + std::to_string(i)));
      // Sets an explicit time about an hour back, one second apart per file, so the stamp surely
      // differs from the first write's even where file times are coarse.
      fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(1) + std::chrono::seconds(i));
    }
    auto r = refresh(*idx, "tasks", dir, "md", std::nullopt, b.fn(), 4, false);
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(r->touched, static_cast<std::uint64_t>(n - 1)) << n;
    EXPECT_EQ(r->updated, std::vector<std::string>{id_of(n - 1)}) << n;
    EXPECT_EQ(b.calls, before + 1) << n;
    EXPECT_EQ((*get_item(*idx, "tasks", id_of(n - 1)))->title, "Changed") << n;
    // Restamped rows are unchanged the next time.
    auto again = refresh(*idx, "tasks", dir, "md", std::nullopt, b.fn(), 4, false);
    ASSERT_TRUE(again) << n;
    EXPECT_EQ(again->unchanged, static_cast<std::uint64_t>(n)) << n;
    EXPECT_EQ(again->touched, 0u) << n;
  }
}

TEST(IndexRefresh, ListingRules) {
  rez::testing::TempDir t;
  auto idx = *open(t.path(), "p");
  fs::path dir = t / "tasks";
  // t1 has two files and must give one row plus a duplicate report, while t2.mdx alone is enough
  // for a row. The other five names must give no record.
  for (auto name : {"t1.md", "t1.mdx", "t2.mdx", "Readme.md", "a.b.md", "-x.md", "con.md", "note.txt"})
    write_file(dir / name, rec("x", "X"));
  // A folder is not a record either, even when its name ends in the right extension.
  fs::create_directories(dir / "sub.md");
  // A pipe with a record's name is no record: neither listed nor opened
  // (an open of it would wait for a writer that never comes).
  ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0600), 0);
  auto r = refresh(*idx, "tasks", dir, "md", std::nullopt, record_row_builder(), 1, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(as_set(r->added), (std::set<std::string>{"t1", "t2"}));
  EXPECT_EQ(r->duplicates, std::vector<std::string>{"t1"});
  // Asking for an id by name does not get round the listing rules: the pipe is still left out.
  auto named = refresh(*idx, "tasks", dir, "md", std::vector<std::string>{"pipe", "t2"}, record_row_builder(), 1, false);
  ASSERT_TRUE(named);
  ASSERT_EQ(named->files.size(), 1u);
  EXPECT_EQ(named->files[0].id, "t2");
  // The same folder seen through another extension has no records, whatever else lies in it.
  auto j = refresh(*idx, "json", dir, "json", std::nullopt, record_row_builder(), 1, false);
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->files.empty());
}

TEST(IndexRefresh, ManyCandidatesAreReadOnSeveralThreadsAndAFailingBuilderCommitsNothing) {
  rez::testing::TempDir t;
  auto idx = *open(t.path(), "p");
  fs::path dir = t / "tasks";
  for (int i = 0; i < 200; ++i) write_file(dir / ("r" + std::to_string(i) + ".md"), rec("r", "R"));
  std::mutex m;
  std::set<std::thread::id> seen;
  auto base = record_row_builder();
  RowBuilder crashing = [&](std::string_view id, std::string_view text) -> rez::Result<IndexRow, yaml::ParseError> {
    // One failure among 200 files must come back as an error result, not as an exception, and must
    // leave no row of the other 199 behind.
    if (id == "r150") throw std::runtime_error("boom");
    return base(id, text);
  };
  auto bad = refresh(*idx, "tasks", dir, "md", std::nullopt, crashing, 8, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(*count(*idx, "tasks"), 0);

  RowBuilder tracking = [&](std::string_view id, std::string_view text) {
    {
      // Guards only the set. The lock is let go before the row is built, so the builders can still
      // run side by side.
      std::lock_guard lk(m);
      seen.insert(std::this_thread::get_id());
    }
    return base(id, text);
  };
  auto r = refresh(*idx, "tasks", dir, "md", std::nullopt, tracking, 8, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->added.size(), 200u);
  EXPECT_GT(seen.size(), 1u);
  // With this many candidates the calling thread builds no row itself.
  EXPECT_FALSE(seen.contains(std::this_thread::get_id()));
  EXPECT_EQ(*count(*idx, "tasks"), 200);

  // 127 candidates stay on the calling thread.
  fs::path few = t / "few";
  for (int i = 0; i < 127; ++i) write_file(few / ("f" + std::to_string(i) + ".md"), rec("f", "F"));
  // Forgets the worker threads of the refresh above, which would otherwise fail the exact
  // comparison below.
  seen.clear();
  auto small = refresh(*idx, "few", few, "md", std::nullopt, tracking, 8, false);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->added.size(), 127u);
  EXPECT_EQ(seen, std::set<std::thread::id>{std::this_thread::get_id()});
}
