/*
 * Checks the watcher's rules and the known-file registry through their free functions. The rule
 * tests compare results for given paths and hand-made time points, so nothing has to wait. The
 * registry tests put files in temporary folders or record them directly, then ask what is
 * remembered. The registry, its capacity, its overflow flag and the list of unreadable files
 * belong to the process, not to one test, so entries can outlive the test that made them. That is
 * why the tests work on paths below their own temporary folder, and the overflow test measures the
 * current count first and restores the capacity last.
 */
#include "store/watch/watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/clock/clock.hpp"
#include "base/testing/testing.hpp"
#include "store/digest/digest.hpp"

using namespace rez::store::watch;
using K = PathKind::Kind;
using namespace std::chrono_literals;

TEST(WatchRules, ClassifiesStorePaths) {
  struct Case {
    const char* path;
    std::optional<PathKind> want;
  };
  // Near misses stand beside accepted paths: an upper-case id, a wrong extension, a folder level
  // too many. con.md is refused under docs/text because con is a reserved device name on Windows.
  const Case cases[] = {
      {"tasks/a.md", PathKind{K::Task, "a", ""}},
      {"./tasks/a.mdx", PathKind{K::Task, "a", ""}},
      {"tasks/A.md", std::nullopt},
      {"tasks/a.txt", std::nullopt},
      {"tasks/x/a.md", std::nullopt},
      {"docs/prd/_doc.json", PathKind{K::Document, "prd", ""}},
      {"docs/prd/p1.mdx", PathKind{K::Prd, "p1", ""}},
      {"records/ideas/r1.md", PathKind{K::Record, "ideas", "r1"}},
      {"records/Ideas/r1.md", std::nullopt},
      {"records/ideas/r1.json", std::nullopt},
      {"records/ideas/sub/r1.md", std::nullopt},
      {"rez.json", PathKind{K::RootDocument, "rez", ""}},
      {"sub/rez.json", std::nullopt},
      {"log/changelog-2026-01.jsonl", PathKind{K::Changelog, "", ""}},
      {"log/errors.jsonl", PathKind{K::Log, "", ""}},
      {"log/errors.json", std::nullopt},
      {".git/HEAD", std::nullopt},
      {"repo/x.md", std::nullopt},
      {"node_modules/a.json", std::nullopt},
      {".local/lock", std::nullopt},
      {"tasks/a.md.tmp.12.3", std::nullopt},
      {"tasks/a.md~", std::nullopt},
      {"tasks/.#a.md", std::nullopt},
      {"docs/text", std::nullopt},
      {"docs/text/a/b.md", PathKind{K::Text, "", ""}},
      {"docs/text/a/con.md", std::nullopt},
      {"attachments/a1.json", PathKind{K::AttachmentFile, "a1", ""}},
      {"attachments/a1.png", std::nullopt},
      {"artifacts/a/b/c.html", PathKind{K::Artifact, "", ""}},
      {"conflicts/x.md", PathKind{K::ConflictNote, "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.path), c.want) << c.path;
  EXPECT_FALSE(is_ignored_name(""));
  // Vim creates a file called 4913 to probe whether a folder is writable; the -wal name is
  // SQLite's write-ahead log. An empty name does not count as ignored.
  EXPECT_TRUE(is_ignored_name("4913"));
  EXPECT_TRUE(is_ignored_name("index.sqlite-wal"));
}

TEST(WatchRules, WatchedFoldersAndFolderRules) {
  rez::testing::TempDir t;
  // records/Bad exists on disk but is missing from the expected list, as its upper-case letter
  // makes it no valid collection name.
  for (auto d : {"tasks", "docs/text", "records/ideas", "records/Bad", "assets"})
    std::filesystem::create_directories(t / d);
  auto got = watched_folders(t.path());
  // The order matters, since vectors are compared: the collections below records come after the
  // fixed folders. Folders that do not exist, such as artifacts, are not listed.
  std::vector<WatchedFolder> want = {{t.path(), false},         {t / "tasks", false},  {t / "docs", false},
                                     {t / "docs/text", true},   {t / "records", false}, {t / "assets", true},
                                     {t / "records/ideas", false}};
  EXPECT_EQ(got, want);
  // The root is in the watched list, yet folder_rule gives no rule for it. For other folders the
  // value tells whether the watch is recursive, and none means the folder is not watched.
  EXPECT_EQ(folder_rule(t.path(), t.path()), std::nullopt);
  EXPECT_EQ(folder_rule(t.path(), t / "docs/text"), true);
  EXPECT_EQ(folder_rule(t.path(), t / "records/ideas"), false);
  EXPECT_EQ(folder_rule(t.path(), t / "records/ideas/x"), std::nullopt);
}

TEST(WatchRules, DebounceAndRateLimit) {
  Clock::time_point t0{};
  Debounce d;
  EXPECT_EQ(d.deadline(t0), std::nullopt);
  // Each add moves the quiet period of 60 ms, but the first add caps the wait at 250 ms. At 200 ms
  // the quiet period would end at 260 and the cap at 250, so 50 ms remain. Without the cap, steady
  // writes could postpone the batch for ever.
  for (int ms : {0, 50, 100, 150, 200}) d.add("a", t0 + std::chrono::milliseconds(ms));
  EXPECT_EQ(d.deadline(t0 + 200ms), Clock::duration(50ms));  // first + 250 ms
  d.add("b", t0 + 200ms);
  // Repeated adds of one path collapse into a single entry, and the paths come out sorted because
  // they are held in a set.
  EXPECT_EQ(d.take(), (std::vector<std::filesystem::path>{"a", "b"}));
  d.add("c", t0);
  EXPECT_EQ(d.deadline(t0), Clock::duration(60ms));
  // An overdue deadline is clamped to zero, never negative.
  EXPECT_EQ(d.deadline(t0 + 1s), Clock::duration::zero());

  RateLimiter r(20s, 3);
  EXPECT_TRUE(r.allow("k", t0));
  EXPECT_TRUE(r.allow("k", t0 + 1s));
  EXPECT_TRUE(r.allow("k", t0 + 2s));
  EXPECT_FALSE(r.allow("k", t0 + 3s));
  // The oldest pass, at 0 s, leaves the 20 s window at 20 s, so a caller at 3 s waits 17 s.
  EXPECT_EQ(r.wait_time("k", t0 + 3s), Clock::duration(17s));
  EXPECT_EQ(r.take_held(), std::set<std::filesystem::path>{"k"});
  // The window's end is exclusive: at exactly 20 s the pass from 0 s no longer counts, which
  // leaves those at 1 s and 2 s and room for a third.
  EXPECT_TRUE(r.allow("k", t0 + 20s));
}

namespace {
// Sets access and modification time to a whole second, so that two different writes can be given
// the same time. ASSERT_EQ needs a void function and returns only from this helper, not from the
// calling test.
void set_mtime(const std::filesystem::path& p, std::int64_t sec) {
  timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}
}  // namespace

TEST(KnownFiles, ObserveTellsRealChangesFromTouches) {
  rez::testing::TempDir t;
  auto p = t / "tasks/a.md";
  rez::testing::write_file(p, "---\nid: a\nhlc: 1735787045000-0000-abcd1234\n---\nBody\n");
  // A file the registry has not met counts as Changed. observe also stores what it saw, so each
  // later call here is compared with the one before it.
  auto first = observe(p);
  EXPECT_EQ(first.kind, Observation::Kind::Changed);
  EXPECT_EQ(first.hlc, "1735787045000-0000-abcd1234");
  // Same text with CR LF line ends and a byte order mark: not a change.
  rez::testing::write_file(p, "\xEF\xBB\xBF---\r\nid: a\r\nhlc: 1735787045000-0000-abcd1234\r\n---\r\nBody\r\n\r\n");
  EXPECT_EQ(observe(p).kind, Observation::Kind::Unchanged);

  // Equal stamps are trusted only once the write is two seconds old.
  const std::int64_t sec = 1'700'000'000;
  rez::testing::write_file(p, "one");
  set_mtime(p, sec);
  EXPECT_EQ(observe(p).kind, Observation::Kind::Changed);
  rez::testing::write_file(p, "two");  // same size, same time: only a read can tell
  set_mtime(p, sec);
  {
    // The write is 1999 ms old by this clock, so the equal stamp is not trusted; the file is read
    // and "two" is found to differ from "one".
    rez::clock::ManualClock clock(sec * 1000 + 1999);
    EXPECT_EQ(observe(p).kind, Observation::Kind::Changed);
    rez::testing::write_file(p, "six");
    set_mtime(p, sec);
    clock.set(sec * 1000 + 2000);
    // At exactly 2000 ms the stamp is trusted. The content really is "six", so Unchanged proves
    // that the file was not read.
    EXPECT_EQ(observe(p).kind, Observation::Kind::Unchanged);
  }

  std::filesystem::remove(p);
  // Removed is told once: that call updates the registry, and the next one finds nothing known and
  // nothing on disk. A folder also counts as Absent.
  EXPECT_EQ(observe(p).kind, Observation::Kind::Removed);
  EXPECT_EQ(observe(p).kind, Observation::Kind::Absent);
  EXPECT_EQ(observe(t / "tasks").kind, Observation::Kind::Absent);

  auto big = t / "big.bin";
  // One byte over the limit, so the content is not handed back. With no content to compare, a new
  // time alone makes the file Changed again.
  rez::testing::write_file(big, std::string(kFingerprintLimit + 1, 'x'));
  auto o = observe(big);
  EXPECT_EQ(o.kind, Observation::Kind::Changed);
  EXPECT_FALSE(o.content);
  set_mtime(big, sec);
  EXPECT_EQ(observe(big).kind, Observation::Kind::Changed);
}

TEST(KnownFiles, KeysAreCaseSensitiveOnLinuxAndFoldedOnWindows) {
  rez::testing::TempDir t;
  rez::store::FileStamp s{1, 1, 0};
  // Neither file is on disk: record_written works from the content and stamp it is given. Both
  // share one stamp, so the fingerprints are what tells the entries apart.
  record_written(t / "a.md", "a", s);
  record_written(t / "A.md", "A", s);
  auto names = known_in_folder(t.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A.md", "a.md"}));
  EXPECT_NE(known_state(t / "a.md")->fingerprint, known_state(t / "A.md")->fingerprint);
  record_removed(t / "a.md");
  EXPECT_EQ(known_in_folder(t.path()), std::vector<std::string>{"A.md"});
  // The Windows rules are chosen by the flag, not by the platform, so they can be tested here. The
  // UNC form must keep its two leading backslashes when the prefix goes.
  EXPECT_EQ(folder_key("\\\\?\\C:\\Data\\Proj", true), "c:\\data\\proj");
  EXPECT_EQ(folder_key("\\\\?\\UNC\\Srv\\Share", true), "\\\\srv\\share");
  EXPECT_EQ(name_key("Ä.MD", true), "ä.md");
  EXPECT_EQ(name_key("Ä.MD", false), "Ä.MD");
  forget_folder(t.path());
  EXPECT_TRUE(known_in_folder(t.path()).empty());
}

TEST(KnownFiles, HlcInContentAndStampMatches) {
  const std::string s = "1735787045000-0001-abcd1234";
  EXPECT_EQ(hlc_in_content("---\nid: a\nhlc: " + s + "\n---\n"), s);
  EXPECT_EQ(hlc_in_content("hlc: " + s + "\n{\"hlc\": \"" + s + "\"}"), s);  // first line: JSON form found
  EXPECT_EQ(hlc_in_content("hlc: " + s), std::nullopt);
  EXPECT_EQ(hlc_in_content("\nhlc: 17357870"), std::nullopt);
  EXPECT_TRUE(stamp_matches(std::nullopt, std::nullopt));
  // An expected value that is no valid stamp is treated like none, so it matches a file without a
  // stamp.
  EXPECT_TRUE(stamp_matches(std::string("junk"), std::nullopt));
  EXPECT_FALSE(stamp_matches(s, std::nullopt));
  EXPECT_TRUE(stamp_matches(s, s));
}

TEST(KnownFiles, UnreadableListAndKeepAside) {
  rez::testing::TempDir t;
  auto p = t / "tasks/bad.md";
  rez::testing::write_file(p, "broken");
  EXPECT_TRUE(mark_unreadable(p, t.path(), 3, "bad"));
  // Marking again with the same reason reports no news; a new reason does, while the time of the
  // first failure is kept.
  EXPECT_FALSE(mark_unreadable(p, t.path(), 3, "bad"));
  auto first = list_unreadable().at(0).first_ms;
  EXPECT_TRUE(mark_unreadable(p, t.path(), 3, "worse"));
  EXPECT_EQ(list_unreadable().at(0).first_ms, first);
  EXPECT_EQ(list_unreadable().at(0).rel, "tasks/bad.md");
  auto copy = keep_aside(p);
  // Two layers are checked: the call succeeded, and it holds a path. After the entry is cleared
  // below, the call still succeeds but holds none, although the file is still there.
  ASSERT_TRUE(copy && *copy);
  EXPECT_EQ((*copy)->parent_path(), t / ".local/quarantine");
  EXPECT_EQ(rez::testing::read_file(**copy), "broken");
  EXPECT_TRUE(clear_unreadable(p));
  EXPECT_FALSE(is_unreadable(p));
  EXPECT_EQ(*keep_aside(p), std::nullopt);
}

TEST(KnownFiles, BaselineFoldersAndOverflow) {
  rez::testing::TempDir t;
  const std::string stamp = "1735787045000-0002-abcd1234";
  rez::testing::write_file(t / "p/tasks/a.md", "---\nid: a\nhlc: " + stamp + "\n---\n");
  rez::testing::write_file(t / "p/tasks/a.md~", "editor backup");
  // One byte more than 256 KiB, too large for the stamp baseline but not for the full one.
  rez::testing::write_file(t / "p/tasks/big.md", std::string(262145, 'x'));
  std::filesystem::create_directories(t / "p/tasks/sub");
  EXPECT_EQ(baseline_folder_stamps(t / "p/tasks"), 1u);  // big.md is left out, the backup is ignored
  EXPECT_EQ(known_state(t / "p/tasks/a.md")->hlc, stamp);
  EXPECT_EQ(baseline_folder(t / "p/tasks"), 1u);  // a.md is known already: only big.md
  EXPECT_EQ(baseline_folder(t / "missing"), 0u);
  EXPECT_EQ(known_folders_under(t / "p"), std::vector<std::string>{(t / "p/tasks").string()});

  forget_folder(t / "p/tasks");
  // Leaves room for exactly two more files, whatever earlier tests left behind. The overflow flag
  // is then read once to clear it.
  rez::store::watch::set_registry_capacity(known_count() + 2);
  take_overflow();
  record_written(t / "x/1", "1", {});
  record_written(t / "x/2", "2", {});
  EXPECT_FALSE(take_overflow());
  record_written(t / "x/2", "2 again", {});  // a known file is no new entry
  EXPECT_FALSE(take_overflow());
  record_written(t / "x/3", "3", {});
  EXPECT_TRUE(take_overflow());
  // Overflow drops the whole registry and then stores the new file, so x/3 alone remains.
  EXPECT_EQ(known_count(), 1u);
  EXPECT_TRUE(known_state(t / "x/3"));
  EXPECT_FALSE(known_state(t / "x/1"));
  // The capacity is process-wide, so tests that run later need the default back.
  rez::store::watch::set_registry_capacity(0);
}

TEST(WatchRegistry, FingerprintOfATextIsTheDigestOfItsCanonicalForm) {
  // Texts already in normal form are hashed in place; the others through
  // their normalised copy: both must give the digest of canonical_text.
  const std::string cases[] = {
      "",
      "\n\n",
      "one line",
      "one line\n",
      "lines\n\n\n",
      "{\n  \"a\": 1\n}\n",
      "crlf\r\nline\r\n",
      "lone\rcr",
      "\xEF\xBB\xBF" "bom first\n",
      "caf\xC3\xA9 composed\n",
      "cafe\xCC\x81 decomposed\n",
  };
  for (const auto& c : cases) {
    const auto want = rez::store::digest::sha256(canonical_text(c));
    const auto got = fingerprint("doc.json", c);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << c;
  }
  // Bytes that are not UTF-8, and files of raw kinds, hash as they are.
  const std::string raw = "\xFF\xFE raw\r\n";
  const auto want = rez::store::digest::sha256(raw);
  // The bytes end in CR LF, so normalising them would change the digest. Invalid UTF-8 prevents
  // that even for a .json name; below, the .png name prevents it for valid text.
  for (const char* name : {"doc.json", "image.png"}) {
    const auto got = fingerprint(name, raw);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << name;
  }
  const auto plain = rez::store::digest::sha256("text\r\n");
  const auto as_png = fingerprint("image.png", "text\r\n");
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), as_png.begin()));
}
