#include "base/env/env.hpp"
#include "project/changelog/changelog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/time/time.hpp"
#include "base/testing/testing.hpp"
#include "project/changelog/lines.hpp"
#include "project/locks/locks.hpp"
#include "storedb/razud/razud.hpp"

namespace rez::changelog {
namespace {

namespace fs = std::filesystem;

// Reads the file without the changelog's own readers, so the tests see what was really written.
// Lines that do not parse are dropped silently, which is why callers check the number of entries
// before anything else.
std::vector<json::Value> lines_of(const fs::path& p) {
  std::vector<json::Value> out;
  const std::string all = rez::testing::read_file(p);
  for (std::size_t at = 0; at < all.size();) {
    const auto nl = all.find('\n', at);
    if (auto v = json::parse(all.substr(at, nl - at))) out.push_back(*v);
    // An unterminated last line has been taken by now, as `substr` stops at the end of the text.
    // Without the break, `npos + 1` would wrap to 0 and the loop would start over.
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

// The second append names no actor and runs outside any request or job, hence "unknown". Key order
// is part of the format, so the keys are compared as a sequence.
TEST(PlainChangelog, EntriesCountFromZeroWithTheirKeysInOrder) {
  rez::testing::TempDir t;
  ASSERT_TRUE(append_as(t.path(), "p", "step_add", json::Object{{"stepId", "stp_1"}}, "ui"));
  ASSERT_TRUE(append(t.path(), "p", "block_add", json::Object{}));
  const std::string text = rez::testing::read_file(t / "p/changelog.jsonl");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_TRUE(text.ends_with("\n"));
  auto entries = lines_of(t / "p/changelog.jsonl");
  ASSERT_EQ(entries.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : entries[0].as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "ts", "tool", "args", "actor"}));
  EXPECT_EQ(entries[0].find("seq")->as_uint(), 0u);
  EXPECT_EQ(entries[0].find("actor")->as_string(), "ui");
  EXPECT_EQ(entries[1].find("seq")->as_uint(), 1u);
  EXPECT_EQ(entries[1].find("actor")->as_string(), "unknown");
  EXPECT_EQ(entries[0].find("ts")->as_string().size(), 20u);  // YYYY-MM-DDTHH:MM:SSZ
  EXPECT_EQ(*count(t.path(), "p"), 2u);
  EXPECT_EQ(read_all(t.path(), "p")->size(), 2u);
  EXPECT_EQ(razud::file_activity(t.path(), "p"), 2u) << "each append marks the project's files changed";
  // The id is refused before a path is built from it, so nothing is written outside the root.
  EXPECT_FALSE(append(t.path(), "../p", "x", json::Object{}));
  EXPECT_EQ(razud::file_activity(t.path(), "../p"), 0u) << "a refused id is no key of the marks";
}

TEST(PlainChangelog, UnterminatedAndDamagedLines) {
  rez::testing::TempDir t;
  // Three lines, one of them not JSON, the last without its newline.
  rez::testing::write_file(t / "p/changelog.jsonl", "{\"seq\":0}\nnot json\n{\"x\":1}");
  // The count takes lines, the readers take entries: three lines here, but only two that parse.
  EXPECT_EQ(*count(t.path(), "p"), 3u);
  EXPECT_EQ(read_all(t.path(), "p")->size(), 2u);
  // The append finds no newline at the end and writes one first, which closes the old line. Its
  // seq is 3, from the three lines before it, the damaged one included.
  ASSERT_TRUE(append(t.path(), "p", "meta_update", json::Object{}));
  const std::string text = rez::testing::read_file(t / "p/changelog.jsonl");
  EXPECT_TRUE(text.find("{\"x\":1}\n{\"seq\":3,") != std::string::npos) << text;
  auto last = tail(t.path(), "p", 1);
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ((*last)[0].find("seq")->as_uint(), 3u);
  EXPECT_EQ(tail(t.path(), "p", 0)->size(), 0u);
  // Asking for more than there is gives everything: the two old entries that parse and the new
  // one.
  EXPECT_EQ(tail(t.path(), "p", 50)->size(), 3u);
  // Missing files read as empty; bad ids are the id rule's sentence.
  EXPECT_EQ(*count(t.path(), "none"), 0u);
  EXPECT_TRUE(read_all(t.path(), "none")->empty());
  for (const char* bad : {"", "..", "a/b", "Bad"}) {
    EXPECT_FALSE(append(t.path(), bad, "x", json::Value())) << bad;
    EXPECT_FALSE(count(t.path(), bad)) << bad;
  }
  EXPECT_FALSE(fs::exists(t.path().parent_path() / "b"));
}

TEST(PlainChangelog, ConcurrentAppendsGetDistinctSeqs) {
  rez::testing::TempDir t;
  std::vector<std::thread> threads;
  for (int w = 0; w < 8; ++w)
    threads.emplace_back([&, w] {
      // A failed assertion leaves only this thread's lambda; the total of 200 checked after the
      // joins would then show the missing entries.
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(append(t.path(), "p", "x", json::Object{{"w", w}, {"i", i}}));
    });
  for (auto& th : threads) th.join();
  auto all = lines_of(t / "p/changelog.jsonl");
  ASSERT_EQ(all.size(), 200u);
  // Stricter than distinct numbers: the line at position i must carry seq i, so count and write
  // have to happen under the same lock.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].find("seq")->as_uint(), i);
}

// The child side of the process test: this binary run again appends.
TEST(PlainChangelogChild, Appender) {
  // The variable is both the switch and the root to write to. In an ordinary run it is unset and
  // the test is skipped.
  const char* root = std::getenv("REZ_APPEND_CHILD");
  if (!root) GTEST_SKIP() << "runs only as the child of the process test";
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(append(root, "p", "x", json::Object{{"i", i}}));
}

// Each child is a fresh program with its own memory, so locks and counts kept inside one process
// cannot keep them apart; the lock on the file itself has to. Three children and the parent write
// 60 entries each, 240 in all.
TEST(PlainChangelog, AppendingProcessesGetDistinctSeqs) {
  rez::testing::TempDir t;
  std::vector<pid_t> kids;
  for (int k = 0; k < 3; ++k) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Set after the fork, so the parent's own environment stays as it was.
      rez::env::set_process("REZ_APPEND_CHILD", t.path().c_str());
      ::execl("/proc/self/exe", "child", "--gtest_filter=PlainChangelogChild.Appender", nullptr);
      ::_exit(127);
    }
    kids.push_back(pid);
  }
  // The parent appends while the children may still be running, so any count it remembers can be
  // outdated by their lines and must be taken again.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(append(t.path(), "p", "y", json::Object{{"i", i}}));
  for (pid_t k : kids) {
    int status = 0;
    ::waitpid(k, &status, 0);
    // A failed assertion in the child gives a non-zero status, and a failed exec gives 127; both
    // end up here.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto all = lines_of(t / "p/changelog.jsonl");
  ASSERT_EQ(all.size(), 240u);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].find("seq")->as_uint(), i);
}

TEST(PlainChangelog, RefusedWhenTheLockCannotBeHad) {
  rez::testing::TempDir t;
  // Shortened so the refusal comes quickly; the earlier limit is kept because the setting holds
  // beyond this test.
  auto prev = locks::set_wait_limit(std::chrono::milliseconds(50));
  {
    auto held = locks::write_lock_waiting(t.path(), "p", "changelog");
    ASSERT_FALSE(held.refused());
    Status other;
    std::thread th([&] { other = append(t.path(), "p", "x", json::Object{}); });
    th.join();
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().message.find("changelog write lock"), std::string::npos) << other.error().message;
  }
  locks::set_wait_limit(prev);
  // The append makes the project's folder before it asks for the lock but opens the file only
  // after, so the file's absence is what proves that nothing was written.
  EXPECT_FALSE(fs::exists(t / "p/changelog.jsonl")) << "nothing is written unlocked";
  EXPECT_EQ(razud::file_activity(t.path(), "p"), 1u) << "a failed append is noted all the same";
}

TEST(FolderStoreChangelog, EntriesGoToTheMonthFile) {
  rez::testing::TempDir t;
  // This file alone makes the project a folder store; the appends are the same calls as for a
  // plain one.
  rez::testing::write_file(t / "s/rez.json", "{\"format\":2,\"id\":\"s\"}\n");
  ASSERT_TRUE(append_as(t.path(), "s", "project_create", json::Object{{"id", "s"}}, "ui"));
  ASSERT_TRUE(append_as(t.path(), "s", "repo_init", json::Object{{"onCreate", true}}, "ui"));
  EXPECT_FALSE(fs::exists(t / "s/changelog.jsonl"));
  std::vector<fs::path> months;
  for (const auto& e : fs::directory_iterator(t / "s/log")) months.push_back(e.path());
  ASSERT_EQ(months.size(), 1u);
  auto entries = lines_of(months[0]);
  ASSERT_EQ(entries.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : entries[1].as_object()) keys.push_back(k);
  // No seq is stored in this layout. The reader supplies it, so the second entry comes back with
  // seq 1.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "hlc", "ts", "tool", "actor", "args"}));
  EXPECT_TRUE(entries[0].find("id")->as_string().starts_with("ev_"));
  auto all = read_all(t.path(), "s");
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].find("seq")->as_uint(), 1u);
  EXPECT_EQ(*count(t.path(), "s"), 2u);
  // "workspace" is never a folder store, whatever it holds.
  rez::testing::write_file(t / "workspace/rez.json", "{}");
  ASSERT_TRUE(append(t.path(), "workspace", "x", json::Object{}));
  EXPECT_TRUE(fs::exists(t / "workspace/changelog.jsonl"));
}

// A batch is its entries, each its own, in order, in both layouts: the
// count moves on by their number and the entry after the batch numbers on
// from it; an empty batch writes nothing.
TEST(ChangelogBatch, EachEntryItsOwnInOrderInBothLayouts) {
  struct Case {
    const char* layout;
    bool folder_store;
  } cases[] = {{"plain", false}, {"folder store", true}};
  for (const auto& c : cases) {
    rez::testing::TempDir t;
    if (c.folder_store) rez::testing::write_file(t / "s/rez.json", "{\"format\":2,\"id\":\"s\"}\n");
    ASSERT_TRUE(append_as(t.path(), "s", "first", json::Object{}, "ui")) << c.layout;
    // Returns before any lock or file is touched, so the count below stays at 1.
    ASSERT_TRUE(append_many(t.path(), "s", {})) << c.layout;
    EXPECT_EQ(*count(t.path(), "s"), 1u) << c.layout;
    std::vector<Entry> batch;
    for (int i = 0; i < 5; ++i) batch.push_back({"record_create", json::Object{{"collection", "x"}, {"id", "x_" + std::to_string(i)}}});
    ASSERT_TRUE(append_many(t.path(), "s", batch)) << c.layout;
    EXPECT_EQ(*count(t.path(), "s"), 6u) << c.layout;
    ASSERT_TRUE(append_as(t.path(), "s", "last", json::Object{}, "ui")) << c.layout;
    EXPECT_EQ(*count(t.path(), "s"), 7u) << c.layout;
    auto all = read_all(t.path(), "s");
    ASSERT_TRUE(all) << c.layout;
    ASSERT_EQ(all->size(), 7u) << c.layout;
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < all->size(); ++i) {
      const json::Value& e = (*all)[i];
      EXPECT_EQ(e.find("seq")->as_uint(), i) << c.layout;
      // Only the batch entries carry an id in their arguments; for "first" and "last" this is null
      // and the tool's name stands alone.
      const json::Value* id = e.find("args")->find("id");
      seen.push_back(e.find("tool")->as_string() + (id ? " " + id->as_string() : ""));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "record_create x_0", "record_create x_1", "record_create x_2",
                                              "record_create x_3", "record_create x_4", "last"}))
        << c.layout;
    // The newest two are x_4 and "last", given oldest first, so the front one is x_4.
    EXPECT_EQ(tail(t.path(), "s", 2)->front().find("args")->find("id")->as_string(), "x_4") << c.layout;
  }
}

TEST(LineCounter, CountsCachesAndForgets) {
  rez::testing::TempDir t;
  const fs::path p = t / "c.jsonl";
  // A missing file counts as properly ended, like an empty one, so the first append does not begin
  // with a blank line.
  EXPECT_EQ(line_count(p), (LineCount{0, true}));
  rez::testing::write_file(p, "");
  EXPECT_EQ(line_count(p), (LineCount{0, true}));
  rez::testing::write_file(p, "a\nb");
  EXPECT_EQ(line_count(p), (LineCount{2, false}));
  rez::testing::write_file(p, "a\nb\n");
  EXPECT_EQ(line_count(p), (LineCount{2, true})) << "another program's change is recounted";
  // An append that does not match the file's growth is forgotten, not guessed.
  rez::testing::write_file(p, "a\nb\nc\nd\n");
  // The file grew from 4 bytes to 8, but the note speaks of 2 bytes and 3 lines. The sizes
  // disagree, so the lines are counted afresh and give 4.
  note_appended(p, 2, 3);
  EXPECT_EQ(line_count(p), (LineCount{4, true}));
  // A matching append carries the count forward (the file is not reread: a
  // count made stale by hand with the same size and time would show it).
  std::string text = rez::testing::read_file(p) + "e\n";
  rez::testing::write_file(p, text);
  (void)line_count(p);  // 5
  { std::FILE* f = std::fopen(p.c_str(), "ab"); std::fputs("f\n", f); std::fclose(f); }
  // Here the note fits: 10 bytes with 5 lines, plus the 2 bytes just written, make 12 bytes with 6
  // lines.
  note_appended(p, 2, 6);
  EXPECT_EQ(line_count(p), (LineCount{6, true}));
}

TEST(LastChange, TheNewestEntrysTimeOrTheFreshMark) {
  rez::testing::TempDir t;
  // An entry written by another process is read from the file.
  fs::create_directories(t / "p");
  rez::testing::write_file(t / "p/changelog.jsonl",
                           "{\"seq\":0,\"ts\":\"2026-01-01T00:00:00Z\",\"tool\":\"x\",\"args\":{},\"actor\":\"ui\"}\n"
                           "{\"seq\":1,\"ts\":\"2026-01-02T00:00:00Z\",\"tool\":\"x\",\"args\":{},\"actor\":\"ui\"}\n");
  // The file was written directly, so no mark exists yet for this root and the time comes from the
  // last line.
  EXPECT_EQ(last_activity_ms(t.path(), "p"), rez::time::parse_rfc3339("2026-01-02T00:00:00Z"));
  // An append here raises the mark at once.
  ASSERT_TRUE(append(t.path(), "p", "x", json::Object{}));
  const auto after = last_activity_ms(t.path(), "p");
  ASSERT_TRUE(after);
  // The mark is kept in whole seconds, and time passes between the append and this check, so five
  // seconds of slack are allowed.
  EXPECT_GE(*after, rez::clock::now_unix_secs() * 1000 - 5000);
  // A project without entries has none.
  EXPECT_EQ(last_activity_ms(t.path(), "empty"), std::nullopt);
}

// The call returns the mark that is kept, not the one offered: 1000 after 2000 still gives 2000.
// Marks belong to root and id together, so the same id under another root starts on its own.
TEST(LastChange, NeverGoesBack) {
  EXPECT_EQ(project::note_activity("/r", "p", 2000), 2000);
  EXPECT_EQ(project::note_activity("/r", "p", 1000), 2000);
  EXPECT_EQ(project::note_activity("/r", "p", 3000), 3000);
  EXPECT_EQ(project::note_activity("/other", "p", 10), 10);
  project::Activity a;
  ASSERT_TRUE(project::last_activity("/r", "p", a));
  EXPECT_EQ(a.unix_ms, 3000);
  EXPECT_FALSE(project::last_activity("/r", "q", a));
}

}  // namespace
}  // namespace rez::changelog
