#include "base/filesys/filesys.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/filesys/faulty.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/filesys/replace.hpp"
#include "base/filesys/swap_writer.hpp"
#include "base/testing/testing.hpp"

namespace rez::filesys {
namespace {

using rez::testing::read_file;
using rez::testing::TempDir;
using rez::testing::write_file;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(FaultyFileSystem, FailsTheNthCallOfItsKindOnlyAndCountsEveryCall) {
  TempDir t;
  FaultyFileSystem faulty;
  Installed in(faulty);
  faulty.fail(Op::Write, 2, ENOSPC);
  faulty.fail(Op::MakeDir, 1, EROFS);
  std::vector<int> results;
  for (const char* name : {"a", "b", "c"}) {
    auto fd = current().open(t / name, O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(fd) << name;
    results.push_back(current().write_all(*fd, "bytes"));
    current().close(*fd);
  }
  EXPECT_EQ(results, (std::vector<int>{0, ENOSPC, 0}));
  EXPECT_EQ(read_file(t / "a"), "bytes");
  EXPECT_EQ(read_file(t / "b"), "") << "a failed call touches nothing";
  EXPECT_EQ(faulty.calls(Op::Write), 3u);
  EXPECT_EQ(faulty.calls(Op::Open), 3u);
  EXPECT_EQ(make_dirs(t / "x/y"), EROFS);
  EXPECT_FALSE(fs::exists(t / "x"));
  EXPECT_EQ(make_dirs(t / "x/y"), 0) << "only the first call of the kind was to fail";
  EXPECT_TRUE(fs::is_directory(t / "x/y"));

  faulty.fail_all(Op::Lock, EWOULDBLOCK);
  auto fd = current().open(t / "a", O_RDONLY, 0);
  ASSERT_TRUE(fd);
  EXPECT_EQ(current().lock(*fd, LOCK_EX | LOCK_NB), EWOULDBLOCK);
  EXPECT_EQ(current().lock(*fd, LOCK_EX | LOCK_NB), EWOULDBLOCK);
  current().close(*fd);
  EXPECT_EQ(faulty.log().front(), "open " + (t / "a").string());
}

TEST(FaultyFileSystem, GoesAwayWithItsScope) {
  FaultyFileSystem faulty;
  {
    Installed in(faulty);
    EXPECT_EQ(&current(), &faulty);
  }
  EXPECT_EQ(&current(), &real());
}

TEST(Replace, AFailureAtAnyStepKeepsTheOldFileAndLeavesNoStagingFile) {
  using Step = ReplaceError::Step;
  struct Case {
    Op op;
    int error;
    Step step;
  } cases[] = {
      {Op::Open, EACCES, Step::Open},    {Op::Write, ENOSPC, Step::Write}, {Op::Fsync, EIO, Step::Write},
      {Op::Stat, EIO, Step::Write},      {Op::Rename, EXDEV, Step::Replace},
  };
  for (const auto& c : cases) {
    TempDir t;
    write_file(t / "doc.json", "old");
    FaultyFileSystem faulty;
    Installed in(faulty);
    faulty.fail(c.op, 1, c.error);
    auto r = replace(t / "doc.json.tmp", t / "doc.json", "new and longer");
    ASSERT_FALSE(r) << op_name(c.op);
    EXPECT_EQ(r.error().step, c.step) << op_name(c.op);
    EXPECT_EQ(r.error().error, c.error) << op_name(c.op);
    EXPECT_EQ(read_file(t / "doc.json"), "old") << op_name(c.op);
    EXPECT_EQ(names_in(t.path()), std::set<std::string>{"doc.json"}) << op_name(c.op);
  }
}

// Bytes given in parts land joined; a write failing part-way (not only the
// first) still keeps the old file and leaves no staging file.
TEST(Replace, PartsAreWrittenInOrderAndAFailedPartKeepsTheOldFile) {
  const std::string_view parts[] = {"{", "", "\"a\":", std::string_view("1}")};
  {
    TempDir t;
    write_file(t / "doc.json", "old");
    ASSERT_TRUE(replace(t / "doc.json.tmp", t / "doc.json", parts));
    EXPECT_EQ(read_file(t / "doc.json"), "{\"a\":1}");
  }
  for (unsigned nth : {1u, 3u, 4u}) {
    TempDir t;
    write_file(t / "doc.json", "old");
    FaultyFileSystem faulty;
    Installed in(faulty);
    faulty.fail(Op::Write, nth, ENOSPC);
    auto r = replace(t / "doc.json.tmp", t / "doc.json", parts);
    ASSERT_FALSE(r) << nth;
    EXPECT_EQ(r.error().step, ReplaceError::Step::Write) << nth;
    EXPECT_EQ(read_file(t / "doc.json"), "old") << nth;
    EXPECT_EQ(names_in(t.path()), std::set<std::string>{"doc.json"}) << nth;
  }
}

// An unflushed replace, whose file gets its blocks before its bytes, holds
// exactly its bytes (no more, however large the file it replaced), and a
// failed write still keeps the old file.
TEST(Replace, AnUnflushedReplaceHoldsExactlyItsBytes) {
  const StageOptions unflushed{0600, true, false};
  for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(4096), std::size_t(57'001)}) {
    TempDir t;
    write_file(t / "book.json", std::string(200'000, 'o'));
    const std::string bytes(size, 'n');
    const std::string_view parts[] = {std::string_view(bytes).substr(0, size / 2), std::string_view(bytes).substr(size / 2)};
    ASSERT_TRUE(replace(t / "book.json.tmp", t / "book.json", parts, unflushed)) << size;
    EXPECT_EQ(read_file(t / "book.json"), bytes) << size;
    EXPECT_EQ(fs::file_size(t / "book.json"), size) << size;
  }
  TempDir t;
  write_file(t / "book.json", "old");
  FaultyFileSystem faulty;
  Installed in(faulty);
  faulty.fail(Op::Write, 1, ENOSPC);
  ASSERT_FALSE(replace(t / "book.json.tmp", t / "book.json", std::string(57'001, 'n'), unflushed));
  EXPECT_EQ(read_file(t / "book.json"), "old");
  EXPECT_EQ(names_in(t.path()), std::set<std::string>{"book.json"});
}

// A file of many parts (more than one gathered write takes, empty ones
// among them, and one larger than the rest together) holds them in order.
TEST(Replace, ManyPartsGatheredIntoFewWritesKeepTheirOrder) {
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) texts.push_back(i % 7 == 0 ? std::string() : "line " + std::to_string(i) + "\n");
  texts.insert(texts.begin() + 1500, std::string(3 << 20, 'x'));
  std::string whole;
  for (const auto& t : texts) whole += t;
  const std::vector<std::string_view> parts(texts.begin(), texts.end());
  TempDir t;
  ASSERT_TRUE(stage(t / "many.tmp", parts));
  EXPECT_EQ(read_file(t / "many.tmp"), whole);
  auto open = stage_open(t / "open.tmp", parts);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->st.st_size, static_cast<off_t>(whole.size()));
  current().close(open->fd);
  EXPECT_EQ(read_file(t / "open.tmp"), whole);
}

TEST(Replace, ATakenStagingNameIsNeverRemovedAndABusyRenameIsTriedAgain) {
  TempDir t;
  write_file(t / "doc.tmp", "someone else's");
  auto r = replace(t / "doc.tmp", t / "doc", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error, EEXIST);
  EXPECT_EQ(read_file(t / "doc.tmp"), "someone else's");

  FaultyFileSystem faulty;
  Installed in(faulty);
  ASSERT_TRUE(stage(t / "b.tmp", "staged"));
  faulty.fail(Op::Rename, 1, EBUSY);
  faulty.fail(Op::Rename, 2, EACCES);
  EXPECT_TRUE(commit(t / "b.tmp", t / "b", /*retry_busy=*/true));
  EXPECT_EQ(read_file(t / "b"), "staged");
  EXPECT_EQ(faulty.calls(Op::Rename), 3u);

  ASSERT_TRUE(stage(t / "c.tmp", "staged"));
  faulty.fail(Op::Rename, 1, EBUSY);
  EXPECT_FALSE(commit(t / "c.tmp", t / "c")) << "no retry unless asked";
  EXPECT_FALSE(fs::exists(t / "c.tmp"));
}

// A staged file swapped in takes a regular file's place and leaves no other
// name; where the target is missing, a link or a folder, or the file system
// has no swap (a test's), it goes as commit's rename goes.
TEST(Replace, ASwappedInFileTakesARegularFilesPlaceAndOthersGoAsARename) {
  enum class Target { File, Missing, Link, Folder };
  struct Case {
    Target target;
    bool faulty;
    bool ok;
  } cases[] = {{Target::File, false, true},
               {Target::Missing, false, true},
               {Target::Link, false, true},
               {Target::Folder, false, false},
               {Target::File, true, true}};
  for (const auto& c : cases) {
    const std::string label = std::to_string(static_cast<int>(c.target)) + (c.faulty ? " on a test's file system" : "");
    TempDir t;
    const fs::path doc = t / "doc.json";
    if (c.target == Target::File) write_file(doc, "old and longer than the new");
    if (c.target == Target::Link) {
      write_file(t / "elsewhere", "linked");
      fs::create_symlink(t / "elsewhere", doc);
    }
    if (c.target == Target::Folder) write_file(doc / "inside", "kept");
    // A reader that opened the old file keeps reading it whole.
    const int reader = c.target == Target::File ? ::open(doc.c_str(), O_RDONLY) : -1;
    FaultyFileSystem faulty;
    std::optional<Installed> in;
    if (c.faulty) in.emplace(faulty);
    ASSERT_TRUE(stage(t / "doc.json.tmp", "new", StageOptions{0600, true, false})) << label;
    auto r = commit_swapped(t / "doc.json.tmp", doc);
    in.reset();
    EXPECT_EQ(r.has_value(), c.ok) << label;
    std::set<std::string> names{"doc.json"};
    if (c.target == Target::Link) names.insert("elsewhere");
    EXPECT_EQ(names_in(t.path()), names) << label;
    if (c.ok) {
      EXPECT_EQ(read_file(doc), "new") << label;
      EXPECT_FALSE(fs::is_symlink(doc)) << label;
    } else {
      EXPECT_EQ(r.error().step, ReplaceError::Step::Replace) << label;
      EXPECT_EQ(read_file(doc / "inside"), "kept") << label;
    }
    if (c.target == Target::Link) EXPECT_EQ(read_file(t / "elsewhere"), "linked");
    if (reader >= 0) {
      char buf[64] = {};
      EXPECT_EQ(::pread(reader, buf, sizeof buf, 0), static_cast<ssize_t>(27)) << label;
      EXPECT_EQ(std::string(buf), "old and longer than the new") << label;
      ::close(reader);
    }
  }
}

// Readers on threads of their own while `write(i)` puts version i % 3 of
// the book in place, for i up to 1,500: the reads made, and those that
// found no book or not one whole version of it, read as the swap's own
// test below reads.
struct WholeReads {
  int reads = 0, wrong = 0;
};
WholeReads read_while_written(const fs::path& doc, const std::string (&versions)[3], int readers,
                              const std::function<void(int)>& write) {
  std::atomic<bool> writing{true};
  std::atomic<int> wrong{0}, reads{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r)
    threads.emplace_back([&] {
      while (writing) {
        const int fd = ::open(doc.c_str(), O_RDONLY);
        if (fd < 0) {
          ++wrong;
          continue;
        }
        std::string text;
        char buf[8192];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        if (std::find(std::begin(versions), std::end(versions), text) == std::end(versions)) ++wrong;
        ++reads;
      }
    });
  for (int i = 0; i < 1500 && !::testing::Test::HasFatalFailure(); ++i) write(i);
  writing = false;
  for (auto& t : threads) t.join();
  return {reads.load(), wrong.load()};
}

// Readers of a file swapped in again and again, from threads of their own,
// always find it, and always whole: one of the versions written, never a
// part of one nor none.
TEST(Replace, ReadersOfAFileSwappedInOverAndOverFindAWholeVersionEveryTime) {
  TempDir t;
  const fs::path doc = t / "book.json";
  const std::string versions[] = {std::string(100, 'a'), std::string(70'000, 'b'), std::string(3, 'c')};
  write_file(doc, versions[0]);
  std::atomic<bool> writing{true};
  std::atomic<int> wrong{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      while (writing) {
        const int fd = ::open(doc.c_str(), O_RDONLY);
        if (fd < 0) {
          ++wrong;
          continue;
        }
        std::string text;
        char buf[8192];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        if (std::find(std::begin(versions), std::end(versions), text) == std::end(versions)) ++wrong;
        ++reads;
      }
    });
  for (int i = 0; i < 1500; ++i) {
    const fs::path tmp = t / ("book.json.tmp-" + std::to_string(i));
    ASSERT_TRUE(stage(tmp, versions[i % 3], StageOptions{0600, true, false}));
    ASSERT_TRUE(commit_swapped(tmp, doc));
  }
  writing = false;
  for (auto& r : readers) r.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(names_in(t.path()), std::set<std::string>{"book.json"});
}

// Readers of a book the writer that makes each next staging file ahead
// swaps in again and again always find it whole, its
// tidying (the removal of what each write swapped out, the next staging
// file) on a thread of its own; once closed, the folder holds the book
// alone, the last version, with its mode.
TEST(SwapWriter, ReadersFindAWholeVersionWhileTheTidyingRunsBeside) {
  TempDir t;
  const fs::path doc = t / "book.json";
  const std::string versions[] = {std::string(100, 'a'), std::string(70'000, 'b'), std::string(3, 'c')};
  write_file(doc, versions[0]);
  SwapWriter w(0600);
  std::atomic<bool> writing{true};
  std::thread tidier([&] {
    while (writing) w.tidy();
  });
  const auto seen = read_while_written(doc, versions, 3, [&](int i) { ASSERT_TRUE(w.write(doc, versions[i % 3])) << i; });
  writing = false;
  tidier.join();
  w.close();
  EXPECT_GT(seen.reads, 0);
  EXPECT_EQ(seen.wrong, 0);
  EXPECT_EQ(names_in(t.path()), std::set<std::string>{"book.json"});
  EXPECT_EQ(read_file(doc), versions[1499 % 3]);
  EXPECT_EQ(fs::status(doc).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// What each write leaves beside its target, in the cases around the swap:
// the first write (nothing to swap with), a target in another folder, a
// staging file made ahead and removed from outside, a write after close,
// a folder that is not there.
TEST(SwapWriter, EachWriteLeavesTheTargetAndOnlyTheStagingFileMadeAhead) {
  TempDir t;
  fs::create_directories(t / "a");
  fs::create_directories(t / "b");
  const fs::path a = t / "a/book.json", b = t / "b/book.json";
  SwapWriter w(0640);

  ASSERT_TRUE(w.write(a, "first"));  // no book yet: renamed in
  EXPECT_EQ(read_file(a), "first");
  EXPECT_EQ(fs::status(a).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(names_in(t / "a"), std::set<std::string>{"book.json"});

  w.tidy();  // the next write's staging file, made ahead
  EXPECT_EQ(names_in(t / "a").size(), 2u);
  ASSERT_TRUE(w.write(a, "second"));
  EXPECT_EQ(read_file(a), "second");
  EXPECT_EQ(names_in(t / "a").size(), 2u);  // "first", swapped out, waits
  w.tidy();
  EXPECT_EQ(names_in(t / "a").size(), 2u);  // gone, and a new one ahead

  ASSERT_TRUE(w.write(b, "other folder"));  // the one made beside a goes
  EXPECT_EQ(names_in(t / "a"), std::set<std::string>{"book.json"});
  EXPECT_EQ(names_in(t / "b"), std::set<std::string>{"book.json"});
  EXPECT_EQ(read_file(a), "second");

  w.tidy();
  for (const auto& name : names_in(t / "b"))
    if (name != "book.json") fs::remove(t / "b" / name);  // a sweep of the folder
  ASSERT_TRUE(w.write(b, "made again"));
  EXPECT_EQ(read_file(b), "made again");

  w.close();
  EXPECT_EQ(names_in(t / "b"), std::set<std::string>{"book.json"});
  ASSERT_TRUE(w.write(b, "after close"));
  w.tidy();  // nothing made ahead any more
  EXPECT_EQ(read_file(b), "after close");
  EXPECT_EQ(names_in(t / "b"), std::set<std::string>{"book.json"});

  auto missing = w.write(t / "no/such/book.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, ReplaceError::Step::Open);
  EXPECT_EQ(missing.error().error, ENOENT);
}

TEST(Replace, StagedFilesTakeTheModeAskedOrTheUmasksShare) {
  TempDir t;
  const mode_t old = ::umask(077);
  auto exact = stage(t / "exact", "x", StageOptions{0644, true, false});
  auto masked = stage(t / "masked", "x", StageOptions{0644, false, false});
  ::umask(old);
  ASSERT_TRUE(exact);
  ASSERT_TRUE(masked);
  EXPECT_EQ(exact->st_mode & 0777, 0644u);
  EXPECT_EQ(masked->st_mode & 0777, 0600u);
  EXPECT_EQ(exact->st_size, 1);
}

// Files staged open are flushed together, a few on a thread each and many
// on a few threads: every descriptor is closed whatever happens, and the
// answer is the error of the first file in order that could not be flushed.
TEST(Replace, FlushedFilesAreAllClosedAndTheFirstFailureInOrderIsTheAnswer) {
  struct Case {
    std::size_t files;
    std::vector<std::size_t> unflushable;  // a pipe's end stands in for these
  };
  const Case cases[] = {{1, {}},  {2, {}},     {3, {}},      {5, {}},      {15, {}},     {16, {}},
                        {40, {}}, {1, {0}},    {2, {1}},     {3, {0, 2}},  {5, {4}},     {15, {7}},
                        {16, {0}}, {40, {39}}, {40, {5, 30}}};
  for (const Case& c : cases) {
    TempDir t;
    std::vector<int> fds;
    std::vector<int> pipe_ends;
    for (std::size_t i = 0; i < c.files; ++i) {
      if (std::find(c.unflushable.begin(), c.unflushable.end(), i) != c.unflushable.end()) {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        ::close(p[1]);
        fds.push_back(p[0]);
        continue;
      }
      auto staged = stage_open(t / ("f" + std::to_string(i)), "bytes " + std::to_string(i), StageOptions{0644, false, false});
      ASSERT_TRUE(staged);
      fds.push_back(staged->fd);
    }
    const int got = flush_files(fds);
    EXPECT_EQ(got, c.unflushable.empty() ? 0 : EINVAL) << c.files << " files";
    for (int fd : fds) EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " of " << c.files << " left open";
    for (std::size_t i = 0; i < c.files; ++i)
      if (std::find(c.unflushable.begin(), c.unflushable.end(), i) == c.unflushable.end())
        EXPECT_EQ(read_file(t / ("f" + std::to_string(i))), "bytes " + std::to_string(i));
  }
}

// The shared reader for files something else may stand in for: a FIFO must
// never hold the caller, a link is refused when asked, and the caps hold.
TEST(RegularFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir t;
  const fs::path file = t.path() / "f.txt";
  write_file(file, "one\ntwo\nthree\n");
  ASSERT_EQ(::mkfifo((t.path() / "fifo").c_str(), 0600), 0);  // nobody writes: a blocking open would hang
  fs::create_symlink(file, t.path() / "link");
  fs::create_directory(t.path() / "dir");

  struct Case {
    const char* name;
    std::uint64_t max;
    bool no_links;
    int error;  // 0: read whole
  } cases[] = {
      {"f.txt", 64, true, 0},    {"f.txt", 14, true, 0},    {"f.txt", 13, true, EFBIG},
      {"fifo", 64, false, EINVAL}, {"dir", 64, false, EINVAL}, {"link", 64, true, EINVAL},
      {"link", 64, false, 0},    {"none", 64, false, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " max " + std::to_string(c.max));
    const auto r = read_regular(t.path() / c.name, c.max, c.no_links);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.bytes.has_value(), c.error == 0);
    if (r.bytes) {
      EXPECT_EQ(*r.bytes, "one\ntwo\nthree\n");
    }
  }
  auto opened = RegularFile::open(t.path() / "link", true);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), ELOOP);
}

// With no link anywhere on the way, a link to a folder on the path is
// refused as much as a link in the file's place; a FIFO still never holds
// the caller. A kernel that cannot refuse links in the open says ENOSYS.
TEST(RegularFile, OpenWithoutLinksRefusesALinkAnywhereOnTheWay) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  write_file(root / "real/f.txt", "one\n");
  ASSERT_EQ(::mkfifo((root / "real/fifo").c_str(), 0600), 0);
  fs::create_directory_symlink(root / "real", root / "via");
  fs::create_symlink(root / "real/f.txt", root / "real/link");
  struct Case {
    const char* path;
    int error;  // 0: opened
  } cases[] = {
      {"real/f.txt", 0},      {"via/f.txt", ELOOP}, {"real/link", ELOOP},
      {"real/fifo", EINVAL},  {"real", EINVAL},     {"real/none", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto f = RegularFile::open_without_links(root / c.path);
    if (!f && f.error() == ENOSYS) GTEST_SKIP() << "no openat2 here";
    EXPECT_EQ(f ? 0 : f.error(), c.error);
    if (f) {
      EXPECT_EQ(f->size(), 4u);
      EXPECT_EQ(f->read_at(0, 100).value_or(""), "one\n");
    }
  }
}

TEST(RegularFile, TailDropsTheCutLineAndReadsFromAnOffset) {
  TempDir t;
  const fs::path file = t.path() / "log";
  write_file(file, "first line\nsecond\nthird\n");
  EXPECT_EQ(read_tail_lines(file, 1000, true), "first line\nsecond\nthird\n");
  EXPECT_EQ(read_tail_lines(file, 12, true), "third\n");  // "econd\nthird\n" less its cut first line
  EXPECT_EQ(read_tail_lines(file, 3, true), "");
  EXPECT_EQ(read_tail_lines(t.path() / "none", 3, true), std::nullopt);
  EXPECT_EQ(read_from(file, 18), "third\n");
  auto f = RegularFile::open(file, true);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->size(), 24u);
  const auto part = f->read_at(11, 6);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(*part, "second");
}

// The modification time comes from the opened file's own fstat, to the
// nanosecond, and agrees with the millisecond one; links and FIFOs are
// refused by the retrying open as by the plain one.
TEST(RegularFile, GivesTheModificationTimeInNanoseconds) {
  TempDir t;
  const fs::path file = t.path() / "task.md";
  write_file(file, "# a task\n");
  ASSERT_EQ(::mkfifo((t.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(file, t.path() / "link");

  struct Case {
    std::int64_t sec, nsec;
    std::int64_t ns, ms;
  } cases[] = {
      {1'700'000'000, 123'456'789, 1'700'000'000'123'456'789, 1'700'000'000'123},
      {0, 1, 1, 0},
      {-1, 500'000'000, -500'000'000, -500},  // before 1970
      {-2, 999'999'999, -1'000'000'001, -1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sec) + " s " + std::to_string(c.nsec) + " ns");
    const struct timespec times[2] = {{c.sec, c.nsec}, {c.sec, c.nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    for (const bool retrying : {false, true}) {
      auto f = retrying ? RegularFile::open_retrying(file, true, std::array{10, 20}) : RegularFile::open(file, true);
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->mtime_ns(), c.ns);
      EXPECT_EQ(f->mtime_ms(), c.ms);
      EXPECT_EQ(f->size(), 9u);
      // A moved file keeps what its open saw.
      RegularFile moved = std::move(*f);
      EXPECT_EQ(moved.mtime_ns(), c.ns);
      EXPECT_EQ(moved.read_rest(0).value_or(""), "# a task\n");
    }
  }

  struct Refusal {
    const char* name;
    bool no_links;
    int error;
  } refusals[] = {{"link", true, ELOOP}, {"fifo", false, EINVAL}, {"fifo", true, EINVAL}, {"none", true, ENOENT}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto f = RegularFile::open_retrying(t.path() / r.name, r.no_links, std::array{10, 20});
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error(), r.error);
  }
}

// An open that finds the process out of descriptors waits and tries again;
// one out of waits, or with none, reports EMFILE.
TEST(RegularFile, TheRetryingOpenWaitsWhileTheProcessIsOutOfDescriptors) {
  TempDir t;
  const fs::path file = t.path() / "task.md";
  write_file(file, "body\n");
  EXPECT_TRUE(is_busy_errno(EMFILE) && is_busy_errno(ENFILE) && is_busy_errno(EBUSY) && is_busy_errno(ETXTBSY));
  EXPECT_FALSE(is_busy_errno(ENOENT) || is_busy_errno(EACCES) || is_busy_errno(EINVAL) || is_busy_errno(ELOOP));

  // The thread that frees a descriptor while the open waits runs from
  // before the descriptors run out until after they are given back: a
  // thread that starts or ends with none left fails the sanitizers' own
  // checks for want of a descriptor. to_free: -1 not yet, -2 nothing to
  // free (the test ended early).
  std::atomic<int> to_free{-1};
  std::atomic<bool> started{false}, finished{false};
  struct Freer {
    std::atomic<int>& to_free;
    std::atomic<bool>& finished;
    std::thread t;
    ~Freer() {
      int none = -1;
      to_free.compare_exchange_strong(none, -2);
      finished = true;
      t.join();
    }
  } freer{to_free, finished, std::thread([&] {
            started = true;
            int fd;
            while ((fd = to_free.load()) == -1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (fd >= 0) {
              std::this_thread::sleep_for(std::chrono::milliseconds(30));
              ::close(fd);
            }
            while (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          })};
  while (!started) std::this_thread::yield();

  // Every descriptor under a lowered limit taken, given back at the end.
  struct Exhausted {
    struct rlimit old {};
    std::vector<int> held;
    ~Exhausted() {
      for (int fd : held) ::close(fd);
      ::setrlimit(RLIMIT_NOFILE, &old);
    }
  } ex;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ex.old), 0);
  struct rlimit low = ex.old;
  low.rlim_cur = std::min<rlim_t>(ex.old.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const int base = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(base, 0);
  ex.held.push_back(base);
  for (int fd; (fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0)) >= 0;) ex.held.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  auto none = RegularFile::open_retrying(file, true, {});
  auto spent = RegularFile::open_retrying(file, true, std::array{1, 1});
  // A descriptor comes free while the open waits.
  const int freed = ex.held.back();
  ex.held.pop_back();
  to_free = freed;
  auto waited = RegularFile::open_retrying(file, true, std::array{50, 100, 200, 400, 800, 1600});

  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), EMFILE);
  ASSERT_FALSE(spent.has_value());
  EXPECT_EQ(spent.error(), EMFILE);
  ASSERT_TRUE(waited.has_value()) << waited.error();
  EXPECT_EQ(waited->read_rest(0).value_or(""), "body\n");
}

}  // namespace
}  // namespace rez::filesys
