/*
 * Runs the task store against real files: each test writes `tasks/<id>.md` files under a temporary
 * project, opens a store over them, and checks its answers, the bytes it leaves on disk and the
 * quarantine report. The fixture keeps opened stores and their handles alive, so a test can
 * compare a store that already holds tasks in memory with a fresh one reading the same folder.
 * Many checks depend on order: files are put in place before the store opens, then edited behind
 * its back to see what it notices. Time and id generation are steered through a manual clock and
 * an environment variable.
 */
#include <sys/stat.h>
#include "base/env/env.hpp"
#include "v2/tasks/tasks.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <type_traits>

#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "store/handle/handle.hpp"
#include "storedb/razud/razud.hpp"
#include "v2/quarantine/quarantine.hpp"
#include "v2/tasks/task_file.hpp"

using namespace rez::v2_tasks;
namespace fs = std::filesystem;
namespace json = rez::json;
using rez::testing::read_file;
using rez::testing::write_file;

namespace {

// Leaves out `hlc` and `updatedAt`, so a file the store has rewritten can be told from one it left
// alone. An empty rank drops the key altogether, which makes the task unranked. `extra` is pasted
// in before `createdAt`, so it must hold whole lines, each with its own newline.
std::string task_text(std::string_view id, std::string_view rank, std::string_view extra = "") {
  std::string out = "---\nid: " + std::string(id) + "\ntitle: T " + std::string(id) + "\nstatus: todo\n";
  if (!rank.empty()) out += "rank: " + std::string(rank) + "\n";
  out += std::string(extra);
  out += "createdAt: 2026-01-01T00:00:00Z\n---\nbody of " + std::string(id) + "\n";
  return out;
}

// A failed result becomes a one-entry list holding the error text, so a comparison fails with the
// reason printed instead of reading a value that is not there.
template <class T>
std::vector<std::string> ids_of(const rez::Result<std::vector<T>, std::string>& r) {
  if (!r) return {"error: " + r.error()};
  std::vector<std::string> out;
  for (const auto& t : *r) {
    // The choice must be made at compile time: shared pointers and plain records need different
    // member access, and just one of the two branches compiles for a given T.
    if constexpr (std::is_same_v<T, rez::v2_tasks::TaskPtr>)
      out.push_back(t ? t->task.id : "(null)");
    else
      out.push_back(t.task.id);
  }
  return out;
}

// Gives an empty string when the text has no stamp, so two unstamped texts compare equal and an
// expected change of stamp then fails.
std::string hlc_line(const std::string& text) {
  return rez::testing::group(text, "\nhlc: ([^\n]*)\n").value_or("");
}

class TaskStoreTest : public ::testing::Test {
 protected:
  // The variable is cleared before each test as well, so a value inherited from the calling shell
  // cannot change how ids are made.
  void SetUp() override {
    write_file(t.path() / "p/rez.json", R"({"format":2,"id":"p"})");
    rez::env::unset_process("REZ_STORE_IDS");
  }
  // Runs even when an assertion ends a test early, so the counter mode set by one test does not
  // leak into the next.
  void TearDown() override { rez::env::unset_process("REZ_STORE_IDS"); }
  fs::path dir() const { return t.path() / "p/tasks"; }
  void put(std::string_view id, const std::string& text) { write_file(dir() / (std::string(id) + ".md"), text); }
  // A fresh store over the same folder, as another process would see it.
  // Earlier stores stay usable (closed handles are kept alive here).
  TaskStore& open() {
    // The first call has no handle yet, hence no registry to drop the project from.
    if (h) rez::store::forget_project(h->registry, "p");
    h = *rez::store::projects::open_store(t.path(), "p");
    kept.push_back(h);
    stores.push_back(store_of(*h));
    // The reference outlives later calls: `stores` may move its pointers as it grows, but the
    // stores they point to stay where they are.
    return *stores.back();
  }
  // Copies the tasks in stored order, so an index into the result is a place in the list. The
  // extra keys, rank and needs among them, are left behind. The listing must succeed.
  std::vector<Task> listed(TaskStore& s) {
    std::vector<Task> out;
    auto l = list(s);
    for (auto& r : *l) out.push_back(r.task);
    return out;
  }
  // Members are destroyed in reverse order: the stores go first, then the handles they refer to,
  // and the folder last, so nothing outlives what it works on.
  rez::testing::TempDir t;
  rez::store::HandlePtr h;
  std::vector<rez::store::HandlePtr> kept;
  std::vector<std::shared_ptr<TaskStore>> stores;
};

}  // namespace

TEST_F(TaskStoreTest, FilesReadIntoTasksAndRenderBack) {
  // Has every kind of field the parser must sort out: known keys, a list, a number, a dependency
  // with a lag, an unknown key (`colour`) and a stamp. `updatedAt` is left out on purpose.
  const std::string text =
      "---\nid: a\nkind: story\ntitle: Hello\nstatus: doing\nlabels:\n  - x\nestimate: 3\nrank: a0\nneeds:\n"
      "  - b (SS+2d)\ncolour: blue\ncreatedAt: 2026-01-01T00:00:00Z\nhlc: 1700000000000-0000-aaaaaaaa\n---\nThe body\n";
  auto r = rez::task_file::parse("a", text, "2026-02-02T00:00:00Z");
  ASSERT_TRUE(r) << r.error().reason;
  EXPECT_EQ(r->task.kind, "story");
  EXPECT_EQ(r->task.labels, std::vector<std::string>{"x"});
  EXPECT_EQ(r->task.estimate, 3.0);
  EXPECT_EQ(r->task.body, "The body");
  EXPECT_EQ(r->task.updated_at, "2026-02-02T00:00:00Z");  // missing stamps take the default time
  EXPECT_EQ(rez::task_file::text_key(r->extra, "rank"), "a0");
  EXPECT_EQ(rez::task_file::needs_texts(r->extra), std::vector<std::string>{"b (SS+2d)"});
  EXPECT_TRUE(r->extra.contains("colour"));
  const std::string back = rez::task_file::render(r->task, r->extra);
  // The default time differs from the one used first, so equality below also proves that the
  // filled-in `updatedAt` was written into the text; otherwise it would come back as "x".
  auto again = rez::task_file::parse("a", back, "x");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
  // Field order: id, kind, title first; needs before rank; unknown keys; the stamps last.
  EXPECT_LT(back.find("kind:"), back.find("title:"));
  EXPECT_LT(back.find("needs:"), back.find("rank:"));
  EXPECT_LT(back.find("colour:"), back.find("createdAt:"));
  EXPECT_LT(back.find("updatedAt:"), back.find("hlc:"));

  auto row = rez::task_file::index_row(*r);
  EXPECT_EQ(row.rank, "a0");
  EXPECT_EQ(row.hlc, "1700000000000-0000-aaaaaaaa");
  EXPECT_FALSE(row.x1 || row.x2 || row.x3);
  // The extra keys keep the dependency as written, "b (SS+2d)", while the index row splits it, so
  // its id is plain "b".
  ASSERT_EQ(row.needs.size(), 1u);
  EXPECT_EQ(row.needs[0].id, "b");

  // Three ways to fail: front matter that does not parse, a missing closing `---`, and a key of
  // the wrong type. Each must name a line, counted from 1, and a reason.
  for (const char* bad : {"---\ntitle: [unclosed\n---\n", "---\nid: a\ntitle: x\n", "---\nlabels: 5\n---\n"}) {
    auto f = rez::task_file::parse("a", bad, "x");
    EXPECT_FALSE(f) << bad;
    if (!f) {
      EXPECT_GE(f.error().line, 1u);
      EXPECT_FALSE(f.error().reason.empty());
    }
  }
}

TEST_F(TaskStoreTest, ListingsFollowRankThenIdWithUnrankedFirst) {
  put("task_a", task_text("task_a", "a1"));
  put("task_b", task_text("task_b", ""));
  put("task_c", task_text("task_c", "a0"));
  put("task_d", task_text("task_d", "a0", "parent: task_a\n"));
  TaskStore& s = open();
  // task_b has no rank and leads; task_c and task_d share a0 and fall back to id order; task_a
  // with a1 comes last.
  EXPECT_EQ(ids_of(list(s)), (std::vector<std::string>{"task_b", "task_c", "task_d", "task_a"}));
  EXPECT_EQ(*ordered_ids(s), (std::vector<std::string>{"task_b", "task_c", "task_d", "task_a"}));
  EXPECT_EQ(*id_page(s, 1, 2), (std::vector<std::string>{"task_c", "task_d"}));
  EXPECT_EQ(ids_of(children(s, "task_a")), std::vector<std::string>{"task_d"});
  // Asks for five rows from offset 3 of a list of four: the page is cut at the end and holds one
  // row, not an error.
  auto rows = page(s, 3, 5);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(json::parse((*rows)[0])->find("id")->as_string(), "task_a");
  // A parent that does not exist gives an empty list, not a failure.
  EXPECT_TRUE(children(s, "nobody")->empty());
  // The repeated task_a comes back once, the unknown id is dropped, and the order is that of the
  // list, not of the request.
  EXPECT_EQ(ids_of(get_many(s, {"task_a", "task_b", "task_a", "nope", "task_c"})),
            (std::vector<std::string>{"task_b", "task_c", "task_a"}));
  // The same from a store that has not loaded everything (answered through the index).
  TaskStore& fresh = open();
  // Opening a store reads no full task list by itself; without this check the next call might be
  // answered from memory and prove nothing about the index.
  EXPECT_FALSE(is_loaded(fresh));
  EXPECT_EQ(ids_of(get_many(fresh, {"task_a", "task_b", "task_a", "nope", "task_c"})),
            (std::vector<std::string>{"task_b", "task_c", "task_a"}));
  EXPECT_EQ(file_ids(t.path() / "p").size(), 4u);
  EXPECT_TRUE(file_ids(t.path() / "none").empty());
}

TEST_F(TaskStoreTest, ParallelAndSerialLoadsFillTheSameCache) {
  // An unknown thread count (0) falls back to 4 workers, a small one is used as it is, and a large
  // one is capped at 8.
  EXPECT_EQ(load_workers(0), 4u);
  EXPECT_EQ(load_workers(3), 3u);
  EXPECT_EQ(load_workers(64), 8u);
  // With broken.md added, the folder holds 64, 65 and 201 files.
  for (int n : {63, 64, 200}) {
    fs::remove_all(dir());
    for (int i = 0; i < n; ++i) {
      char id[16];
      // The zero padding makes byte order match number order, so t000 is the front of the unranked
      // list; unpadded, t10 would sort before t2.
      std::snprintf(id, sizeof id, "t%03d", i);
      put(id, task_text(id, ""));
    }
    put("broken", "---\ntitle: x\n");  // left out, listed as unreadable
    TaskStore& s = open();
    auto l = list(s);
    ASSERT_TRUE(l) << l.error();
    // The unreadable file lowers neither the count of good tasks nor the success of the load.
    ASSERT_EQ(l->size(), static_cast<std::size_t>(n)) << n;
    EXPECT_EQ(l->front().task.id, "t000");
    // Ties a body to its own id, which would fail if workers mixed up their results.
    EXPECT_EQ(l->back().task.body, "body of " + l->back().task.id);
    auto q = rez::quarantine::files_report(t.path() / "p");
    EXPECT_NE(json::write(q).find("tasks/broken.md"), std::string::npos) << n;
  }
}

TEST_F(TaskStoreTest, BrokenFileServesTheLastGoodVersionAndDeletedFileIsGone) {
  put("a", task_text("a", ""));
  TaskStore& s = open();
  auto first = get(s, "a");
  ASSERT_TRUE(first && *first);
  // The front matter is never closed, so the file no longer reads; the title expected below comes
  // from the version the first read cached.
  put("a", "---\ntitle: broken\n");
  auto again = get(s, "a");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->task.title, "T a");
  EXPECT_NE(json::write(rez::quarantine::files_report(t.path() / "p")).find("tasks/a.md"), std::string::npos);
  put("a", task_text("a", "", "") + "");
  write_file(dir() / "a.md", "---\ntitle: mended\n---\n");
  auto mended = get(s, "a");
  ASSERT_TRUE(mended && *mended);
  EXPECT_EQ((*mended)->task.title, "mended");
  // Reading the mended file takes its entry off the unreadable list, leaving the report empty.
  EXPECT_EQ(json::write(rez::quarantine::files_report(t.path() / "p")), R"({"files":[]})");
  fs::remove(dir() / "a.md");
  auto gone = get(s, "a");
  ASSERT_TRUE(gone);
  // A deleted file is a success with a null task. The last good version stands in for a broken
  // file, not for a missing one.
  EXPECT_FALSE(*gone);
  // Ids that are not task ids never reach the disk; without a good version a broken file is an error.
  for (const char* id : {"A", "a.b", "../x", ""}) EXPECT_FALSE(*get(s, id)) << id;
  // b has never been read in good form, so there is nothing to serve in its place and the read
  // fails.
  put("b", "---\ntitle: [\n---\n");
  auto b = get(s, "b");
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().find("b.md does not read as a task (line "), std::string::npos) << b.error();
  EXPECT_NE(b.error().find("until then REZ shows its last good version"), std::string::npos);
}

TEST_F(TaskStoreTest, CounterIdsTakeTheNextFreeNumber) {
  rez::env::set_process("REZ_STORE_IDS", "counter");
  struct Case {
    std::vector<std::string> files;
    std::string next;
  };
  // The next number is one above the highest, so the gap between 001 and 009 stays unused. Names
  // whose tail is not all digits (task_x, task_12a) do not count, and the padding to three digits
  // grows when needed: 999 is followed by 1000.
  const std::vector<Case> cases = {
      {{}, "task_001"},
      {{"task_001", "task_009", "task_x"}, "task_010"},
      {{"task_999"}, "task_1000"},
      {{"task_041", "task_007", "task_12a"}, "task_042"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir());
    fs::create_directories(dir());
    for (const auto& f : c.files) put(f, task_text(f, ""));
    EXPECT_EQ(*new_id(open()), c.next);
  }
  // A file on disk that the cache has not read yet is skipped.
  fs::remove_all(dir());
  for (const char* f : {"task_001", "task_009"}) put(f, task_text(f, ""));
  TaskStore& s = open();
  ASSERT_TRUE(load_all(s));
  // Written after the load, so the store still knows 009 as its highest number. The next would be
  // 010, but that file exists, hence 011.
  put("task_010", task_text("task_010", ""));
  EXPECT_EQ(*new_id(s), "task_011");
  rez::env::unset_process("REZ_STORE_IDS");
  // The same store changes mode without being reopened, so the variable is looked up when an id is
  // made. The ten characters leave out i, l, o and u.
  EXPECT_TRUE(rez::testing::matches(*new_id(s), "task_[0-9a-hjkmnp-tv-z]{10}"));
}

TEST_F(TaskStoreTest, SavingTheListWritesOnlyWhatChanged) {
  put("t1", task_text("t1", "a0"));
  put("t2", task_text("t2", "a1"));
  put("t3", task_text("t3", "a2"));
  TaskStore& s = open();
  auto tasks = listed(s);
  const std::string t1 = read_file(dir() / "t1.md"), t2 = read_file(dir() / "t2.md");
  // Moves t3 to the front. Only t3 needs a new rank, one below a0: "Zz" fits because 'Z' sorts
  // before 'a' byte by byte. t1 and t2 keep their ranks and must stay byte for byte as they were,
  // without even a new stamp.
  ASSERT_TRUE(save_all(s, {tasks[2], tasks[0], tasks[1]}, {}));
  EXPECT_EQ(read_file(dir() / "t1.md"), t1);
  EXPECT_EQ(read_file(dir() / "t2.md"), t2);
  const std::string t3 = read_file(dir() / "t3.md");
  EXPECT_NE(t3.find("\nrank: Zz\n"), std::string::npos) << t3;
  EXPECT_TRUE(rez::testing::matches(hlc_line(t3), "[0-9]{13}-[0-9a-f]{4}-[0-9a-f]{8}"));
  EXPECT_FALSE(fs::exists(t.path() / "p/migrated.json"));  // the migrated list did not change
  // The same list again changes nothing, from this store or a fresh one.
  auto again = listed(s);
  ASSERT_TRUE(save_all(s, again, {}));
  EXPECT_EQ(read_file(dir() / "t3.md"), t3);
  ASSERT_TRUE(save_all(open(), again, {}));
  EXPECT_EQ(read_file(dir() / "t3.md"), t3);

  // A list leaving t2 out deletes its file; a new task gets createdAt; the migrated list is written.
  TaskStore& s2 = open();
  Task fresh;
  fresh.id = "t4";
  fresh.title = "new";
  // `again` holds t3, t1, t2, so its first two entries leave t2 out.
  ASSERT_TRUE(save_all(s2, {again[0], again[1], fresh}, {"blk1"}));
  EXPECT_FALSE(fs::exists(dir() / "t2.md"));
  // The default time "x" would fail the date pattern below, so a match shows that `createdAt`
  // really is in the file.
  auto t4 = rez::task_file::parse("t4", read_file(dir() / "t4.md"), "x");
  ASSERT_TRUE(t4);
  EXPECT_TRUE(rez::testing::matches(t4->task.created_at, "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"));
  EXPECT_EQ(read_file(t.path() / "p/migrated.json"), "{\n  \"blocks\": [\n    \"blk1\"\n  ]\n}\n");
  EXPECT_EQ(blocks(open()), std::vector<std::string>{"blk1"});
  EXPECT_EQ(ids_of(list(open())), (std::vector<std::string>{"t3", "t1", "t4"}));
  // The index follows the files.
  EXPECT_EQ(*ordered_ids(s2), (std::vector<std::string>{"t3", "t1", "t4"}));

  // An id with a capital letter is refused with an error naming it.
  auto bad = save_all(s2, {Task{.id = "Bad"}}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "'Bad' is not a task id");
}

TEST_F(TaskStoreTest, AWholeListSaveNeverDeletesAFileWrittenSinceItWasRead) {
  put("a", task_text("a", "a0"));
  put("b", task_text("b", "a1"));
  TaskStore& mine = open();
  auto tasks = listed(mine);
  // Another writer (another process: another store) changes b meanwhile.
  rez::store::HandlePtr other = *rez::store::projects::open_store(t.path(), "p");
  (void)other;
  // The added line also changes the file's size, so the two versions differ even if their times
  // are equal.
  write_file(dir() / "b.md", task_text("b", "a1", "priority: high\n"));
  // b is missing from the list, but its file is no longer the version this store read, so the save
  // must leave it in place.
  ASSERT_TRUE(save_all(mine, {tasks[0]}, {}));
  EXPECT_TRUE(fs::exists(dir() / "b.md"));
  ASSERT_TRUE(save_all(mine, {tasks[0]}, {}));
  // Once this store has read the new version, leaving it out deletes it.
  ASSERT_TRUE(get(mine, "b"));
  ASSERT_TRUE(save_all(mine, {tasks[0]}, {}));
  EXPECT_FALSE(fs::exists(dir() / "b.md"));
}

TEST_F(TaskStoreTest, NeedsMovesDoneAndProgress) {
  put("a", task_text("a", "a0"));
  put("b", task_text("b", "a1"));
  put("c", task_text("c", "a2"));
  put("q", task_text("q", "a3", "kind: question\n"));
  TaskStore& s = open();
  // zz is no task: its entry is passed over and the call still succeeds.
  ASSERT_TRUE(set_needs(s, {{"b", {"a (SS+2d)"}}, {"c", {"a", "p2:x"}}, {"zz", {"a"}}}, true));
  // a and q have no needs and are left out; the dependency texts come back as given, lag and
  // foreign project prefix included.
  EXPECT_EQ(*dependencies(s), (std::vector<TaskDependency>{{"b", {"a (SS+2d)"}}, {"c", {"a", "p2:x"}}}));
  // The outer `*` opens the result, the inner one the optional: a task without needs has an empty
  // list, while an unknown id, as on the next line, has no list at all.
  EXPECT_EQ(**needs_of(s, "a"), std::vector<std::string>{});
  EXPECT_FALSE(*needs_of(s, "zz"));
  EXPECT_EQ(rez::task_file::needs_texts(rez::task_file::parse("b", read_file(dir() / "b.md"), "x")->extra),
            std::vector<std::string>{"a (SS+2d)"});
  EXPECT_EQ(read_file(dir() / "b.md").find("kind:"), std::string::npos);  // no key the file did not have
  // With `touch` true the write also sets `updatedAt`, down to the microsecond.
  EXPECT_TRUE(rez::testing::finds(read_file(dir() / "b.md"), "updatedAt: [^\n]*\\.\\d{6}Z"));
  const std::string a = read_file(dir() / "a.md");
  // An empty list removes the `needs` key instead of leaving it blank, and a, absent from the map,
  // is not rewritten.
  ASSERT_TRUE(set_needs(s, {{"b", {}}}, false));
  EXPECT_EQ(read_file(dir() / "b.md").find("needs:"), std::string::npos);
  EXPECT_EQ(read_file(dir() / "a.md"), a);
  // Dependencies as a fresh store reads them from the files.
  EXPECT_EQ(*dependencies(open()), (std::vector<TaskDependency>{{"c", {"a", "p2:x"}}}));

  TaskStore& m = open();
  struct Move {
    std::string id;
    std::uint64_t to;
    std::vector<std::string> order;
  };
  // The moves build on one another. The position counts in the finished order: taking a out of a,
  // b, q, c and putting it back at 1 gives b, a, q, c. A position past the end, such as 99, means
  // last.
  const std::vector<Move> moves = {{"c", 0, {"c", "a", "b", "q"}},
                                   {"c", 99, {"a", "b", "q", "c"}},
                                   {"a", 1, {"b", "a", "q", "c"}}};
  for (const auto& mv : moves) {
    auto r = move_to(m, mv.id, mv.to);
    ASSERT_TRUE(r && *r) << mv.id;
    EXPECT_EQ(**r, mv.order) << mv.id << " to " << mv.to;
  }
  // A fresh store must see the same order, which shows that the moves reached the files.
  EXPECT_EQ(ids_of(list(open())), (std::vector<std::string>{"b", "a", "q", "c"}));
  EXPECT_EQ(move_to(m, "nope", 0).error(), "no such task: nope");

  TaskStore& d = open();
  auto p0 = *progress(d);
  // Four files but a total of 3: the question q is not counted. The first open task is b, at
  // position 0.
  EXPECT_EQ(p0, (TaskProgress{3, 0, "b", 0}));
  ASSERT_TRUE(set_done(d, "b", true));
  EXPECT_EQ(*progress(d), (TaskProgress{3, 1, "a", 1}));
  const std::string before = read_file(dir() / "b.md");
  auto redone = set_done(d, "b", true);
  ASSERT_TRUE(redone);
  EXPECT_EQ(redone->task.status, "done");
  // Marking a finished task done again is still a write, so the file gets a new stamp.
  EXPECT_NE(hlc_line(read_file(dir() / "b.md")), hlc_line(before));
  for (const char* id : {"a", "c"}) ASSERT_TRUE(set_done(d, id, true));
  EXPECT_EQ(*progress(open()), (TaskProgress{3, 3, std::nullopt, std::nullopt}));
  EXPECT_EQ(set_done(d, "nope", true).error(), "no such task: nope");
}

// Every write through the store raises the project's write count under the
// projects root, so what was cached from its files is read again; reads
// leave it as it is.
TEST_F(TaskStoreTest, WritesRaiseTheProjectsWriteCount) {
  put("a", task_text("a", ""));
  put("b", task_text("b", ""));
  TaskStore& s = open();
  // `h` is set by open(), so this must come after it.
  const fs::path root = h->registry->root;
  auto count = [&] { return rez::razud::file_activity(root, "p"); };
  // Taken after opening, so the checks below count from here whatever the number was.
  const auto start = count();
  ASSERT_TRUE(list(s));
  ASSERT_TRUE(get(s, "a"));
  EXPECT_EQ(count(), start) << "reads";
  ASSERT_TRUE(set_done(s, "a", true));
  EXPECT_EQ(count(), start + 1) << "set_done";
  auto b = get_copy(s, "b");
  ASSERT_TRUE(b && *b);
  // Works on a copy: records handed out by `get` are shared with the cache and must not be edited.
  Task changed = (*b)->task;
  changed.title = "renamed";
  ASSERT_TRUE(write_one(s, "b", changed));
  EXPECT_EQ(count(), start + 2) << "write_one";
  ASSERT_TRUE(set_needs(s, {{"a", {"b"}}}, false));
  EXPECT_EQ(count(), start + 3) << "set_needs";
  // The task does not exist, so nothing is written and the count must stay still.
  EXPECT_FALSE(set_done(s, "nope", true));
  EXPECT_EQ(count(), start + 3) << "a refused write";
  EXPECT_EQ(rez::razud::file_activity(root, "q"), 0u) << "another project";
}

TEST_F(TaskStoreTest, RevalidationRestampsHandEditsAndKeepsComments) {
  const std::string old = "1700000000000-0000-aaaaaaaa";
  struct Case {
    std::string name, text;
    std::optional<std::string> previous;
    bool restamped;
    std::vector<std::string> kept;  // lines that must survive
  };
  // What decides is the file's `hlc` against the one last known. Equal means the text was edited
  // without a new stamp, so it gets one; a different one means the file came with its own stamp
  // and is left alone; a file with none is stamped. The last case also turns CRLF line ends into
  // plain newlines.
  const std::vector<Case> cases = {
      {"comment", "---\nid: task_a\n# keep me\ntitle: edited\ncreatedAt: 2026-01-01T00:00:00Z\nhlc: " + old + "\n---\nB\n",
       old, true, {"# keep me", "title: edited"}},
      {"checkout", "---\nid: task_a\ntitle: theirs\nhlc: 1800000000000-0000-bbbbbbbb\n---\n", old, false, {"title: theirs"}},
      {"no stamp", "---\ntitle: plain\ncreatedAt: \"\"\n---\n", std::nullopt, true, {"title: plain"}},
      {"crlf comment", "---\r\nid: task_a\r\n# keep me too\r\ntitle: w\r\nhlc: " + old + "\r\n---\r\nB\r\n", old, true,
       {"# keep me too", "title: w"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir());
    put("task_a", c.text);
    TaskStore& s = open();
    // Must be taken after the file is written, since revalidation compares it with the file on
    // disk.
    auto stamp = file_stamp(s, "task_a");
    ASSERT_TRUE(stamp);
    auto r = revalidate(s, {{"task_a", c.text, *stamp, c.previous}}, {}, [](const fs::path&) { return true; });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->seen, std::vector<std::string>{"task_a"}) << c.name;
    EXPECT_EQ(r->restamped.size(), c.restamped ? 1u : 0u) << c.name;
    const std::string now = read_file(dir() / "task_a.md");
    // Looks for the whole line between plain newlines, so a leftover carriage return would fail
    // here too.
    for (const auto& line : c.kept) EXPECT_NE(now.find("\n" + line + "\n"), std::string::npos) << c.name << ":\n" << now;
    if (c.restamped) {
      EXPECT_NE(hlc_line(now), c.previous.value_or("")) << c.name;
      EXPECT_TRUE(rez::testing::matches(hlc_line(now), "[0-9]{13}-[0-9a-f]{4}-[0-9a-f]{8}")) << now;
      EXPECT_EQ(now.find('\r'), std::string::npos) << c.name;
      EXPECT_TRUE(rez::testing::finds(now, "updatedAt: [^\n]*\\.\\d{6}Z")) << now;
    } else {
      EXPECT_EQ(now, c.text);
    }
    auto cached = get(s, "task_a");
    ASSERT_TRUE(cached && *cached);
    EXPECT_NE((*cached)->task.title, "");
    // Holds for the checkout case as well, whose file has no `createdAt` and is not rewritten: the
    // value is filled in when the task is read.
    EXPECT_FALSE((*cached)->task.created_at.empty()) << c.name;
  }
  // The policy saying no, and a file changed again since it was read, leave the file alone.
  fs::remove_all(dir());
  const std::string text = "---\ntitle: x\n---\n";
  put("task_a", text);
  TaskStore& s = open();
  auto stamp = *file_stamp(s, "task_a");
  EXPECT_TRUE(revalidate(s, {{"task_a", text, stamp, {}}}, {}, [](const fs::path&) { return false; })->restamped.empty());
  auto stale = stamp;
  // Stands for a file that changed between being read and being revalidated. The entry is skipped
  // altogether, so it does not even appear in `seen`.
  stale.size += 1;
  EXPECT_TRUE(revalidate(s, {{"task_a", text, stale, {}}}, {}, [](const fs::path&) { return true; })->seen.empty());
  EXPECT_EQ(read_file(dir() / "task_a.md"), text);
}

TEST_F(TaskStoreTest, RevalidationQuarantinesRemovesAndTellsOfDependencies) {
  put("a", task_text("a", ""));
  put("b", task_text("b", "", "needs:\n  - a\n"));
  // The invalid bytes sit on the third line of the file, the line number expected in the report
  // below.
  put("bad", "---\ntitle: x\n\xff\xfe\n---\n");
  put("broken", "---\ntitle: [\n---\n");
  TaskStore& s = open();
  ASSERT_TRUE(load_all(s));
  auto changed = [&](std::string_view id) {
    return ChangedTaskFile{std::string(id), read_file(dir() / (std::string(id) + ".md")), *file_stamp(s, id), {}};
  };
  auto none = [](const fs::path&) { return false; };
  auto r = revalidate(s, {changed("a")}, {}, none);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->dependencies_touched);
  // b has needs, and that is enough to set the flag even though its text is the one already
  // loaded.
  r = revalidate(s, {changed("b")}, {}, none);
  EXPECT_TRUE(r->dependencies_touched);

  r = revalidate(s, {changed("bad"), changed("broken")}, {}, none);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->quarantined.size(), 2u);
  EXPECT_EQ(r->quarantined[0], (QuarantinedTask{"bad", 3, "the file is not valid UTF-8"}));
  EXPECT_EQ(r->quarantined[1].id, "broken");
  const std::string listed = json::write(rez::quarantine::files_report(t.path() / "p"));
  EXPECT_NE(listed.find("tasks/bad.md"), std::string::npos) << listed;

  fs::remove(dir() / "a.md");
  fs::remove(dir() / "bad.md");
  r = revalidate(s, {}, {"a", "b", "bad"}, none);  // b's file is still there: not removed
  ASSERT_TRUE(r);
  // A reported removal is checked against the disk. `bad` counts as removed although it never read
  // as a task, and its quarantine entry goes with it.
  EXPECT_EQ(r->removed, (std::vector<std::string>{"a", "bad"}));
  EXPECT_EQ(ids_of(list(s)), std::vector<std::string>{"b"});
  EXPECT_EQ(*ordered_ids(s), std::vector<std::string>{"b"});
  EXPECT_EQ(json::write(rez::quarantine::files_report(t.path() / "p")).find("tasks/bad.md"), std::string::npos);
}

TEST_F(TaskStoreTest, WarmUpStartsOnceASecondAfterOpeningOrWritingAndLeavesTheSameAnswers) {
  // Replaces the monotonic clock and must exist before the store is opened, because opening sets
  // the earliest warm-up time.
  rez::clock::ManualMonotonic mono;
  for (int i = 0; i < 70; ++i) put("t" + std::to_string(100 + i), task_text("t" + std::to_string(100 + i), ""));
  const auto cold = ids_of(list(open()));
  // The listing above opened this store and loaded it, which meets the condition that there is
  // something to warm.
  TaskStore& s = *stores.back();
  ASSERT_TRUE(s.warm_up);
  ASSERT_TRUE(is_loaded(s));
  EXPECT_FALSE(warm_up_started(s));  // opened less than a second ago

  // A write pushes it back by another second.
  mono.advance(900);
  ASSERT_TRUE(write_one(s, "t100", Task{.id = "t100", .title = "changed"}));
  // The clock now stands at 1800 ms: past the second after opening, but short of 1900, a second
  // after the write at 900. The next 100 ms reach that limit exactly, and the read that follows
  // starts the warm-up.
  mono.advance(900);
  (void)get(s, "t101");
  EXPECT_FALSE(warm_up_started(s));
  mono.advance(100);
  (void)get(s, "t101");
  ASSERT_TRUE(warm_up_started(s));
  // Waits for the background work before comparing. It also leaves the thread not joinable, so the
  // check further down would notice a second start.
  s.warm.join();
  EXPECT_EQ(ids_of(list(s)), cold);
  EXPECT_EQ((*get(s, "t100"))->task.title, "changed");

  // Started at most once; a store opened without warm-up never starts one;
  // one never loaded or indexed has nothing to warm.
  (void)get(s, "t102");
  EXPECT_FALSE(s.warm.joinable());
  // The setting is copied into a store when it is made, so switching it back on right after
  // opening does not reach `off`, which is then loaded and old enough but still must not start.
  set_warm_up(false);
  TaskStore& off = open();
  set_warm_up(true);
  ASSERT_TRUE(load_all(off));
  mono.advance(5000);
  (void)get(off, "t101");
  EXPECT_FALSE(warm_up_started(off));
  TaskStore& idle = open();
  mono.advance(5000);
  (void)get(idle, "t101");
  // Reading a single task neither loads nor indexes the store, so no amount of waiting starts the
  // warm-up.
  EXPECT_FALSE(warm_up_started(idle));
}

TEST_F(TaskStoreTest, LinksAndFoldersInTheTasksFolderAreNeverFollowed) {
  put("task_a", task_text("task_a", "a0"));
  // A valid task file outside the folder: if the link were followed, task_l would show up in the
  // list and be found by id.
  write_file(t.path() / "outside.md", task_text("task_l", "a1"));
  fs::create_symlink(t.path() / "outside.md", dir() / "task_l.md");
  fs::create_directories(dir() / "task_d.md");
  // A pipe of a task's name is no file either: the load neither reads nor waits on it.
  ASSERT_EQ(::mkfifo((dir() / "task_f.md").c_str(), 0600), 0);
  // `n` is the number of real tasks: task_a plus n - 1 files from t101 on, ranked b0 so that
  // task_a stays at the front. The link, the folder and the pipe must not add to it.
  for (std::size_t n : {std::size_t{1}, std::size_t{70}}) {  // read on the calling thread, then in parallel
    for (std::size_t i = 1; i < n; ++i) put("t" + std::to_string(100 + i), task_text("t" + std::to_string(100 + i), "b0"));
    TaskStore& s = open();
    auto l = list(s);
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ(l->size(), n);
    EXPECT_EQ(l->front().task.id, "task_a");
    // The load kept each file's stamp: a read after it answers from the
    // cache (the same record), not from a second parse.
    auto sorted = sorted_list(s);
    ASSERT_TRUE(sorted) << sorted.error();
    auto again = get(s, "task_a");
    ASSERT_TRUE(again && *again);
    // Compares addresses, not contents: an equal task from a second parse would be a different
    // object.
    EXPECT_EQ(again->get(), sorted->get()->front().get()) << n;
    for (const char* id : {"task_l", "task_d", "task_f"}) {
      auto g = get(s, id);
      ASSERT_TRUE(g) << g.error();
      // Asked for by id, such an entry is simply no task: a null result, not an error.
      EXPECT_FALSE(*g) << id;
    }
  }
}
