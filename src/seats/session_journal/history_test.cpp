/*
 * Checks the saved history files from both sides: what write leaves on disk is unpacked with zlib
 * directly, and files made by hand are given to read. Most tests work in temporary folders of
 * their own, with the helpers building snapshots and gzip files. They cover the exact file form,
 * the size budgets, refusal of foreign or linked files, pruning, and the text shown on restore.
 */
#include "seats/session_journal/history.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/testing/testing.hpp"

namespace rez::session_history {
namespace {

namespace fs = std::filesystem;

// A file of the history's form with any content, as another writer (or a
// planted file) would leave it.
void gz_file(const fs::path& p, const std::string& plain) {
  // gzopen creates the file but not its parent folders.
  fs::create_directories(p.parent_path());
  gzFile f = gzopen(p.c_str(), "wb6");
  ASSERT_NE(f, nullptr);
  // The content is written as given, so a caller that wants a valid history supplies the marker
  // and header itself.
  if (!plain.empty()) ASSERT_EQ(gzwrite(f, plain.data(), static_cast<unsigned>(plain.size())), static_cast<int>(plain.size()));
  gzclose(f);
}

// Unpacks without going through read, so a mistake shared by write and read would still show.
std::string gunzip_file(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  std::string out;
  char buf[65536];
  // gzread gives 0 at the end and -1 on an error; both end the loop.
  for (int n; (n = gzread(f, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

HistorySnapshot snapshot_history(std::string text, std::uint16_t cols = 100, std::uint16_t rows = 30) {
  HistorySnapshot s;
  s.lines = 0;
  // The count must be taken before the text is moved away below.
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++s.lines;
  s.text = std::move(text);
  s.cols = cols;
  s.rows = rows;
  return s;
}

// The escape sequences in the text must come back byte for byte, and the file must hold exactly
// the marker, header line and text.
TEST(ScreenHistory, WrittenInItsFormAndReadBack) {
  rez::testing::TempDir d;
  auto wrote = write(d.path(), "p1-1a2b3c4d", "seat-w1", snapshot_history("one\r\n\x1b[1mtwo\x1b[0m\r\n"), 1234);
  ASSERT_TRUE(wrote) << wrote.error().message;
  const fs::path file = d.path() / "p1-1a2b3c4d.history" / "seat-w1.gz";
  EXPECT_EQ(*wrote, fs::file_size(file));
  EXPECT_EQ(gunzip_file(file), "ZORUZOR1 {\"savedAt\":1234,\"cols\":100,\"rows\":30,\"lines\":2}\none\r\n\x1b[1mtwo\x1b[0m\r\n");
  auto back = read(d.path(), "p1-1a2b3c4d", "seat-w1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, "one\r\n\x1b[1mtwo\x1b[0m\r\n");
  EXPECT_EQ(back->saved_at, 1234);
  EXPECT_EQ(back->lines, 2u);
  EXPECT_EQ(back->cols, 100);
  EXPECT_EQ(back->rows, 30);
  EXPECT_EQ(folder_size(d.path(), "p1-1a2b3c4d"), *wrote);

  // Nothing to keep removes what was kept.
  auto none = write(d.path(), "p1-1a2b3c4d", "seat-w1", HistorySnapshot{}, 5);
  // Having nothing to keep is a success with 0 bytes, not an error.
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_FALSE(fs::exists(file));
}

TEST(ScreenHistory, AnOversizedHistoryLosesItsOldestLinesAndAFullFolderTakesNothing) {
  rez::testing::TempDir d;
  // Random hex does not compress below half: 6 MiB of it cannot fit 2 MiB.
  std::mt19937_64 rng(7);
  std::string text;
  // Each line is 57 bytes, 48 of them hex digits carrying 24 random bytes, so 6 MiB cannot pack
  // below about 2.5 MiB and write has to cut at least once.
  for (int i = 0; text.size() < (6u << 20); ++i) {
    char line[80];
    std::snprintf(line, sizeof line, "%06d %016llx%016llx%016llx\r\n", i, static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng()), static_cast<unsigned long long>(rng()));
    text += line;
  }
  auto wrote = write(d.path(), "s", "k", snapshot_history(text), 1);
  ASSERT_TRUE(wrote);
  EXPECT_GT(*wrote, 0u);
  EXPECT_LE(*wrote, kFileCap);
  auto back = read(d.path(), "s", "k");
  ASSERT_TRUE(back);
  EXPECT_LT(back->text.size(), text.size());
  EXPECT_TRUE(text.ends_with(back->text));  // the newest output stays, cut at a line end
  // The byte just before the kept tail ends the last dropped line, so no line was split.
  EXPECT_EQ(text[text.size() - back->text.size() - 1], '\n');
  // Every line here ends with CR LF, so counting LF alone gives the number the header must hold
  // after the cut.
  EXPECT_EQ(back->lines, static_cast<std::uint64_t>(std::count(back->text.begin(), back->text.end(), '\n')));

  // A folder with less than 4 KiB of its budget left keeps no history.
  rez::testing::TempDir full;
  fs::create_directories(full / "s.history");
  {
    std::ofstream filler(full / "s.history" / "other.bin", std::ios::binary);
    // This leaves 4000 bytes of the budget, just under the 4096 that write asks for; the old k.gz
    // is not counted, as it would be replaced.
    filler << std::string(kFolderBudget - 4000, 'x');
  }
  gz_file(full / "s.history" / "k.gz", "old");
  auto refused = write(full.path(), "s", "k", snapshot_history("new\r\n"), 1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, 0u);
  // The refused write also removes the pane's earlier history.
  EXPECT_FALSE(fs::exists(full / "s.history" / "k.gz"));
}

// Each case breaks one thing, such as the marker, the line end after the header, or the type of a
// header field, so that a single check in read has to catch it.
TEST(ScreenHistory, ReadingRefusesWhatIsNotAHistory) {
  rez::testing::TempDir d;
  const fs::path dir = d / "s.history";
  struct Case {
    std::string key, plain;
  } cases[] = {
      {"no-marker", "ZORUZOR2 {\"savedAt\":1,\"cols\":80,\"rows\":24}\ntext"},
      {"no-line", "ZORUZOR1 {\"savedAt\":1,\"cols\":80,\"rows\":24}"},
      {"not-object", "ZORUZOR1 [1]\ntext"},
      {"float-time", "ZORUZOR1 {\"savedAt\":1.5,\"cols\":80,\"rows\":24}\ntext"},
      {"negative-cols", "ZORUZOR1 {\"savedAt\":1,\"cols\":-1,\"rows\":24}\ntext"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    gz_file(dir / (c.key + ".gz"), c.plain);
    EXPECT_FALSE(read(d.path(), "s", c.key)) << c.key;
  }
  std::ofstream(dir / "raw.gz") << "not gzip at all";
  EXPECT_FALSE(read(d.path(), "s", "raw"));
  // Opening a FIFO for reading normally blocks until a writer comes, so a reader that did not
  // guard against it would hang the test here.
  ASSERT_EQ(::mkfifo((dir / "fifo.gz").c_str(), 0600), 0);  // never waited on
  EXPECT_FALSE(read(d.path(), "s", "fifo"));
  // The link's target is a valid history, so only its being a link can make read refuse it.
  gz_file(d / "elsewhere.gz", "ZORUZOR1 {\"savedAt\":1,\"cols\":80,\"rows\":24}\nsecret");
  fs::create_symlink(d / "elsewhere.gz", dir / "link.gz");
  EXPECT_FALSE(read(d.path(), "s", "link"));

  // Sizes are clamped; a missing or odd line count reads as 0.
  gz_file(dir / "big.gz", "ZORUZOR1 {\"savedAt\":-5,\"cols\":5000,\"rows\":1,\"lines\":\"x\"}\nt");
  auto big = read(d.path(), "s", "big");
  ASSERT_TRUE(big);
  // A negative time is valid, as times before 1970 are; only the sizes are forced into range.
  EXPECT_EQ(big->saved_at, -5);
  EXPECT_EQ(big->cols, 1024);
  EXPECT_EQ(big->rows, 2);
  EXPECT_EQ(big->lines, 0u);
  EXPECT_EQ(big->text, "t");

  // A history folder planted as a link is neither read nor written through.
  rez::testing::TempDir other;
  gz_file(other / "k.gz", "ZORUZOR1 {\"savedAt\":1,\"cols\":80,\"rows\":24}\nt");
  fs::create_symlink(other.path(), d / "l.history");
  EXPECT_FALSE(read(d.path(), "l", "k"));
  // The result must be an error; a successful 0 would count as true and fail this check.
  EXPECT_FALSE(write(d.path(), "l", "new", snapshot_history("x\r\n"), 1));
  EXPECT_FALSE(fs::exists(other / "new.gz"));
}

TEST(ScreenHistory, PruningASessionRemovesOnlyItsGonePanes) {
  rez::testing::TempDir d;
  gz_file(d / "a.history" / "keep.gz", "x");
  gz_file(d / "a.history" / "gone.gz", "x");
  // A file without the ".gz" ending is not pruning's to remove, and it would keep the folder alive
  // even without keep.gz.
  std::ofstream(d / "a.history" / "note.txt") << "other";
  prune_session(d.path(), "a", {"keep"});
  EXPECT_TRUE(fs::exists(d / "a.history" / "keep.gz"));
  EXPECT_FALSE(fs::exists(d / "a.history" / "gone.gz"));
  EXPECT_TRUE(fs::exists(d / "a.history" / "note.txt"));
  gz_file(d / "b.history" / "old.gz", "x");
  // With no keys to keep, every ".gz" file goes.
  prune_session(d.path(), "b", {});
  EXPECT_FALSE(fs::exists(d / "b.history"));  // emptied, then removed

}

// The times cover the epoch, one millisecond before it, the last millisecond of 2023, which must
// not round up into 2024, and the leap day of 2000.
TEST(ScreenHistory, TheRestoredPreambleAndItsTime) {
  struct Case {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01 00:00 UTC"},
      {-1, "1969-12-31 23:59 UTC"},
      {1704067199999, "2023-12-31 23:59 UTC"},
      {951782400000, "2000-02-29 00:00 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_minute_text(c.ms), c.text) << c.ms;
  EXPECT_EQ(restored_preamble(std::nullopt), "");
  SavedHistory empty;
  // A saved history with no text still gets the resets and the dated line; only a missing one
  // gives an empty string.
  EXPECT_EQ(restored_preamble(empty), "\x1b[0m\x1b[0m\x1b[2m-- restored from 1970-01-01 00:00 UTC --\x1b[0m\r\n");
  SavedHistory some;
  some.text = "a\r\nb";
  // No line break is added after text that lacks one, so the dated line follows "b" directly.
  EXPECT_EQ(restored_preamble(some), "\x1b[0ma\r\nb\x1b[0m\x1b[2m-- restored from 1970-01-01 00:00 UTC --\x1b[0m\r\n");
}

}  // namespace
}  // namespace rez::session_history
