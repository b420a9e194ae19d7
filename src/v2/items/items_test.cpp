/*
 * Runs the item folder functions against real files in temporary directories and checks what they
 * return, what the cache keeps and which files are reported unreadable. Most of the caching tests
 * use a parser that counts its calls, so a test can tell a cached answer from a fresh read.
 * Warnings are caught through the process-wide sink; a test that sets it puts it back to null
 * before its captured vector goes away. The last test races two listings against a writer.
 */
#include "v2/items/items.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/testing/testing.hpp"
#include "store/watch/watch.hpp"

using namespace rez::items;
namespace fs = std::filesystem;
using rez::testing::write_file;

namespace {

// Items are their text; a text starting with "bad" does not parse.
struct Counting {
  // Goes up for failed parses too, so it counts each text handed to the parser.
  int calls = 0;
  Parser parser() {
    // The lambda keeps a pointer to this object, so the Counting must outlive the parser made from
    // it.
    return erase<std::string>([this](std::string_view id, std::string_view text, std::string_view path)
                                  -> rez::Result<std::string, std::string> {
      ++calls;
      if (text.starts_with("bad")) return std::unexpected(std::string(path) + " does not parse (line 2: bad) — fix");
      return std::string(id) + "=" + std::string(text);
    });
  }
};

// Sorted because list() returns directory order, which differs between file systems. The cast is
// right only for items made by erase<std::string>.
std::vector<std::string> values(const Listed& l) {
  std::vector<std::string> out;
  for (const auto& [id, v] : l) out.push_back(*as<std::string>(v));
  std::sort(out.begin(), out.end());
  return out;
}

// Asks the process-wide list of unreadable files, not the cache, so it shows that a report was
// really made or cleared.
bool listed_unreadable(const fs::path& p) { return rez::store::watch::is_unreadable(p); }

// A new version of a file: a different size keeps the stamp distinct even
// when the clock's grain is coarse.
void rewrite(const fs::path& p, const std::string& text) { write_file(p, text); }

}  // namespace

// Of the ".md" names only a and y pass, with x as a lone ".mdx". Note, a.b and -x fail the id
// rule, dir.md is a directory, and link.md and out.md are links, which are skipped wherever they
// point.
TEST(ItemFolders, WhichNamesAreItems) {
  rez::testing::TempDir t;
  const fs::path d = t.path() / "notes";
  EXPECT_TRUE(scan(d, "md")->empty());  // a missing folder lists as empty
  for (auto n : {"a.md", "Note.md", "a.b.md", "-x.md", "x.mdx", "y.md", "y.mdx", "z.txt", "_doc.json", "j.json"})
    write_file(d / n, "text");
  fs::create_directories(d / "dir.md");
  fs::create_symlink(d / "a.md", d / "link.md");
  write_file(t.path() / "outside.md", "secret");
  fs::create_symlink(t.path() / "outside.md", d / "out.md");

  std::vector<std::string> got;
  const auto md = scan(d, "md");
  // Writes an entry with a twin as "y.md+mdx", so one string shows the stem, the extension shown
  // and the twin.
  for (const auto& e : *md) got.push_back(e.stem + "." + e.ext + (e.twin_ext ? "+" + *e.twin_ext : ""));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a.md", "x.mdx", "y.md+mdx"}));

  got.clear();
  const auto json = scan(d, "json");
  for (const auto& e : *json) got.push_back(e.stem);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"_doc", "j"}));
  auto listed_ids = list_ids(d, "md");
  ASSERT_TRUE(listed_ids);
  std::sort(listed_ids->begin(), listed_ids->end());
  // y has two files but appears once.
  EXPECT_EQ(*listed_ids, (std::vector<std::string>{"a", "x", "y"}));

  write_file(t.path() / "plain", "x");
  // A regular file in place of the folder is an error, unlike the missing folder at the top of
  // this test.
  auto err = scan(t.path() / "plain", "md");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "read " + (t.path() / "plain").string() + ": Not a directory");
}

// A folder of many ".mdx" items, some beside a ".md" of the same id: each
// twin pairs with its own ".md" and every lone ".mdx" is listed once.
TEST(ItemFolders, ManyMdxItemsPairWithTheirOwnTwins) {
  rez::testing::TempDir t;
  const fs::path d = t.path() / "records";
  std::vector<std::string> want;
  // Ids divisible by 3 get both files: r0 is expected as "r0.md+mdx" and r1 as "r1.mdx". That
  // makes 100 pairs and 200 lone ".mdx" files, and with the 20 plain ones below 320 entries.
  for (int i = 0; i < 300; ++i) {
    const std::string id = "r" + std::to_string(i);
    write_file(d / (id + ".mdx"), "mdx");
    if (i % 3 == 0) write_file(d / (id + ".md"), "md");
    want.push_back(i % 3 == 0 ? id + ".md+mdx" : id + ".mdx");
  }
  for (int i = 0; i < 20; ++i) {
    write_file(d / ("p" + std::to_string(i) + ".md"), "md");
    want.push_back("p" + std::to_string(i) + ".md");
  }
  std::vector<std::string> got;
  const auto listed = scan(d, "md");
  ASSERT_TRUE(listed);
  for (const auto& e : *listed) got.push_back(e.stem + "." + e.ext + (e.twin_ext ? "+" + *e.twin_ext : ""));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  // Comparing the full sorted lists also catches an id listed twice or paired with another id's
  // twin.
  EXPECT_EQ(got, want);
}

TEST(ItemFolders, ListingRereadsOnlyChangedFilesAndKeepsTheLastGoodVersion) {
  rez::testing::TempDir t;
  const fs::path d = t.path() / "q";
  ItemCache cache;
  Counting c;
  auto p = c.parser();
  std::vector<std::string> warnings;
  set_warn_sink([&](std::string_view w) { warnings.emplace_back(w); });

  write_file(d / "a.md", "one");
  write_file(d / "b.md", "bad from the start");
  auto first = list(cache, d, "md", p);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(values(*first), (std::vector<std::string>{"a=one"}));
  EXPECT_TRUE(listed_unreadable(d / "b.md"));
  // One call for each file, the broken one included.
  EXPECT_EQ(c.calls, 2);
  // b.md is still broken, but its bad stamp matches the file, so it is neither parsed nor warned
  // about again.
  ASSERT_TRUE(list(cache, d, "md", p));
  EXPECT_EQ(c.calls, 2);  // nothing changed, nothing read
  EXPECT_EQ(warnings.size(), 1u);

  // From 3 bytes to 7, so the stamp differs even if the modification time does not.
  rewrite(d / "a.md", "bad now");
  auto broken = list(cache, d, "md", p);
  EXPECT_EQ(values(*broken), (std::vector<std::string>{"a=one"}));  // its last good version
  EXPECT_TRUE(listed_unreadable(d / "a.md"));
  ASSERT_TRUE(list(cache, d, "md", p));
  EXPECT_EQ(warnings.size(), 2u);  // once per broken version
  EXPECT_EQ(warnings[1], (d / "a.md").string() + " is left out of the list: " + (d / "a.md").string() +
                             " does not parse (line 2: bad) — fix");

  rewrite(d / "a.md", "fixed!");
  fs::remove(d / "b.md");
  auto fixed = list(cache, d, "md", p);
  EXPECT_EQ(values(*fixed), (std::vector<std::string>{"a=fixed!"}));
  EXPECT_FALSE(listed_unreadable(d / "a.md"));
  EXPECT_FALSE(listed_unreadable(d / "b.md"));  // deleted behind the listing's back
  // The listing dropped the whole entry, not just the report.
  EXPECT_FALSE(cached_value(cache, d, "b"));
  set_warn_sink(nullptr);
}

// Follows one id through three states: both files, only the ".md", only the ".mdx".
TEST(ItemFolders, TwoFilesOfOneIdAreNotedOnceAndReleasedWhenOneGoes) {
  rez::testing::TempDir t;
  const fs::path d = t.path() / "c";
  ItemCache cache;
  Counting c;
  auto p = c.parser();
  write_file(d / "x.md", "md text");
  write_file(d / "x.mdx", "mdx text");
  auto l = list(cache, d, "md", p);
  EXPECT_EQ(values(*l), (std::vector<std::string>{"x=md text"}));
  auto noted = rez::store::watch::list_unreadable();
  auto it = std::find_if(noted.begin(), noted.end(), [&](const auto& u) { return u.path == d / "x.mdx"; });
  ASSERT_NE(it, noted.end());
  EXPECT_EQ(it->reason, "x has two files, x.md and x.mdx; REZ shows the first and does not merge them");
  EXPECT_EQ(cached_extension(cache, d, "x"), "md");
  // x.md has not changed, so this listing clears the report without reading it again.
  fs::remove(d / "x.mdx");
  ASSERT_TRUE(list(cache, d, "md", p));
  EXPECT_FALSE(listed_unreadable(d / "x.mdx"));

  // The id stays and its file changes from ".md" to ".mdx"; the different extension alone makes
  // the cached entry stale.
  fs::remove(d / "x.md");
  write_file(d / "x.mdx", "only mdx");
  EXPECT_EQ(values(*list(cache, d, "md", p)), (std::vector<std::string>{"x=only mdx"}));
  EXPECT_EQ(cached_extension(cache, d, "x"), "mdx");
  EXPECT_EQ(cached_ids_with_extension(cache, d, "mdx"), (std::vector<std::string>{"x"}));
  EXPECT_EQ(md_path(d, "x"), d / "x.mdx");
}

TEST(ItemFolders, ReadAlwaysGoesToTheDisk) {
  rez::testing::TempDir t;
  const fs::path d = t.path() / "r";
  ItemCache cache;
  Counting c;
  auto p = c.parser();
  EXPECT_EQ(read(cache, d, "json", "a", p).kind, ReadOutcome::Kind::NotFound);
  write_file(t.path() / "up.json", "{}");
  // The id rule refuses this before a path is built, although up.json exists one level higher. The
  // count of 0 below covers this read and the one before it.
  EXPECT_EQ(read(cache, d, "json", "../up", p).kind, ReadOutcome::Kind::NotFound);  // never a path
  EXPECT_EQ(c.calls, 0);
  write_file(d / "a.json", "{}");
  auto found = read(cache, d, "json", "a", p);
  ASSERT_EQ(found.kind, ReadOutcome::Kind::Found);
  // The earlier miss left no entry for a, so there is no previous value.
  EXPECT_FALSE(found.previous);
  // The bytes ff and fe occur nowhere in UTF-8, so the read is refused before the parser sees the
  // text.
  write_file(d / "a.json", std::string("\xff\xfe", 2));
  auto bad = read(cache, d, "json", "a", p);
  EXPECT_EQ(bad.kind, ReadOutcome::Kind::Unreadable);
  EXPECT_EQ(bad.reason, "read " + (d / "a.json").string() + ": Invalid or incomplete multibyte or wide character");
  EXPECT_TRUE(listed_unreadable(d / "a.json"));
  fs::remove(d / "a.json");
  auto gone = read(cache, d, "json", "a", p);
  EXPECT_EQ(gone.kind, ReadOutcome::Kind::NotFound);
  // The unreadable version did not replace the cached value, and read() takes the previous value
  // before it erases the entry.
  EXPECT_EQ(*as<std::string>(gone.previous), "a={}");
  EXPECT_FALSE(listed_unreadable(d / "a.json"));
  EXPECT_FALSE(cached_value(cache, d, "a"));

  fs::create_directories(d);
  write_file(t.path() / "secret", "{}");
  fs::create_symlink(t.path() / "secret", d / "l.json");
  // The target holds text this parser would accept, so the failure comes from the link alone.
  EXPECT_EQ(read(cache, d, "json", "l", p).kind, ReadOutcome::Kind::Failed);
}

TEST(ItemFolders, RememberForgetAndForgetUnder) {
  rez::testing::TempDir t;
  const fs::path records = t.path() / "p/records";
  ItemCache cache;
  write_file(records / "notes/a.md", "x");
  remember(cache, records / "notes", "md", "a", Value(std::make_shared<const std::string>("A")));
  // Without a file and without a stamp this call does nothing, which is why only "A" is cached
  // below.
  remember(cache, records / "notes", "md", "missing", Value(std::make_shared<const std::string>("M")));
  // Here the stamp is passed in, so no file has to exist.
  remember(cache, t.path() / "p/recordsx", "md", "b", Value(std::make_shared<const std::string>("B")),
           FileStamp{1, 1, 0});
  EXPECT_EQ(values(*cached_items(cache, records / "notes")), (std::vector<std::string>{"A"}));
  forget_under(cache, records);
  EXPECT_FALSE(cached_items(cache, records / "notes"));
  EXPECT_TRUE(cached_items(cache, t.path() / "p/recordsx"));  // component by component
  forget(cache, t.path() / "p/recordsx", "b");
  // Forgetting the last item leaves an empty list for the folder; only forget_folder below turns
  // it into nullopt.
  EXPECT_TRUE(cached_items(cache, t.path() / "p/recordsx")->empty());
  forget_folder(cache, t.path() / "p/recordsx");
  EXPECT_FALSE(cached_items(cache, t.path() / "p/recordsx"));
}

// The set of keys belongs to the process, so earlier tests may have left some in it; the
// expectations hold either way.
TEST(ItemFolders, LeftOutWarningsComeOncePerVersionUntilTheSetFillsUp) {
  std::vector<std::string> warnings;
  set_warn_sink([&](std::string_view w) { warnings.emplace_back(w); });
  const fs::path p = "/nowhere/a.md";
  warn_left_out(p, FileStamp{1, 10, 0}, "bad");
  warn_left_out(p, FileStamp{1, 10, 0}, "bad");
  // Only the time differs from the calls above, which is enough for a new version.
  warn_left_out(p, FileStamp{2, 10, 0}, "bad");
  EXPECT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "/nowhere/a.md is left out of the list: bad");
  // Starting from the two keys above, x0 to x1022 bring the set to 1,025; the call for x1023
  // empties it, and the key of the first version goes with the rest.
  for (int i = 0; i < 1100; ++i) warn_left_out("/nowhere/x" + std::to_string(i) + ".md", FileStamp{1, 1, 0}, "x");
  warnings.clear();
  warn_left_out(p, FileStamp{1, 10, 0}, "bad");  // the set was emptied once it passed 1,024 keys
  EXPECT_EQ(warnings.size(), 1u);
  set_warn_sink(nullptr);
}

// Listings that race a writer: whatever order they take the cache in, the
// stamp an entry keeps is that of the text it keeps, never of a version the
// file had before it (a write that checks the stamp would then be refused
// for good, though nothing changed the file since it was read).
TEST(ItemFolders, ARacingListingKeepsTheStampOfTheTextItRead) {
  rez::testing::TempDir t;
  const fs::path d = t.path() / "notes";
  const fs::path f = d / "a.md";
  write_file(f, std::string(20, 'v'));
  ItemCache cache;
  // A slow parser widens the window between a listing's look at the folder
  // and its turn at the cache. Each version has a size of its own, so a
  // stamp's size tells which version it is of.
  const Parser slow = erase<std::string>(
      [](std::string_view, std::string_view text, std::string_view) -> rez::Result<std::string, std::string> {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        return std::string(text);
      });
  int mismatched = 0;
  // Each round races two listings against one write in place, starting from the entry the round
  // before left.
  for (int round = 0; round < 200; ++round) {
    // Both threads and the test itself count up and wait for 3, so the listings and the write
    // start close together.
    std::atomic<int> ready{0};
    auto lister = [&] {
      ++ready;
      while (ready.load() < 3) std::this_thread::yield();
      (void)list(cache, d, "md", slow);
    };
    std::thread a(lister), b(lister);
    ++ready;
    while (ready.load() < 3) std::this_thread::yield();
    // Ten rounds give the sizes 1, 4, 5, 8, 9, 2, 3, 6, 7, 10, then the cycle repeats. No two
    // versions in a row share a size, and none is empty.
    rewrite(f, std::string(static_cast<std::size_t>(round % 2 + 1 + (round % 5) * 2), 'x'));
    a.join();
    b.join();
    auto cached = cached_value(cache, d, "a");
    ASSERT_TRUE(cached);
    // Counted rather than asserted, so all rounds run and the total shows how often the stamp and
    // the text disagreed.
    if (cached->second.size != as<std::string>(cached->first)->size()) ++mismatched;
    // The next listing ends any staleness a race left.
    (void)list(cache, d, "md", slow);
    // With the writer finished, one quiet listing has to bring the entry to the stamp now on the
    // disk.
    ASSERT_EQ(cached_value(cache, d, "a")->second, *stamp_of(f));
  }
  EXPECT_EQ(mismatched, 0);
}
