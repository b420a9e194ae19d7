/*
 * Checks the batch writer, the append and the busy test against real files in temporary folders.
 * Most cases prepare a folder, run a batch and then compare contents and the sorted list of names,
 * which also shows up any staging file left behind. Where a failure is needed at a certain step, a
 * faulty file system is installed for the scope; it fails a chosen call and counts or logs the
 * others. The watcher's state is queried as well, since a write must be known to it afterwards.
 */
#include "store/atomic/atomic.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ios>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/filesys/faulty.hpp"
#include "base/testing/testing.hpp"
#include "store/watch/watch.hpp"

using namespace rez::store;
using namespace rez::store::atomic;
namespace fs = std::filesystem;
using rez::testing::read_file;
using rez::testing::write_file;

namespace {
// Sorted, because a directory is listed in no particular order and the tests compare whole lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
// Uses the same conversion as the writer, so the result can be compared with a stamp from an
// outcome.
FileStamp stamp_of(const fs::path& p) {
  struct stat sb;
  stat(p.c_str(), &sb);
  return watch::stamp_of_stat(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec, sb.st_size);
}
}  // namespace

TEST(AtomicBatch, FailedStagingLeavesEveryTargetAsItWas) {
  rez::testing::TempDir t;
  write_file(t / "a.md", "old a");
  write_file(t / "blocker", "a file where a folder should be");
  // The second write needs a folder where a plain file stands, so it fails after `a.md` was
  // already staged. The name list then shows that this staging file was removed.
  auto r = apply_batch({FileOp::write(t / "a.md", "new a"), FileOp::write(t / "blocker/b.md", "new b")});
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(t / "a.md"), "old a");
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"a.md", "blocker"}));

  // A rename that fails while committing keeps what went before and drops the rest.
  std::filesystem::create_directories(t / "dir.md/inner");
  // `dir.md` is a folder that is not empty, so a file cannot be renamed over it. By then `a.md` is
  // committed, and `c.md` is staged but never renamed.
  auto mid = apply_batch({FileOp::write(t / "a.md", "new a"), FileOp::write(t / "dir.md", "x"),
                          FileOp::write(t / "c.md", "c")});
  ASSERT_FALSE(mid);
  EXPECT_EQ(read_file(t / "a.md"), "new a");
  EXPECT_FALSE(fs::exists(t / "c.md"));
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"a.md", "blocker", "dir.md"}));

  // An empty batch is a success with no outcomes.
  auto empty = apply_batch({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(AtomicBatch, WritesRemovesAndConditionalWrites) {
  rez::testing::TempDir t;
  // Removing a file that does not exist is no error, and the missing folders `new` and `new/deep`
  // are made on the way.
  auto out = apply_batch({FileOp::remove(t / "missing.md"), FileOp::write(t / "new/deep/x.md", "x")});
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->size(), 1u);  // a remove yields no outcome
  EXPECT_TRUE((*out)[0].written);
  // The stamp was taken before the rename; equality shows that the rename did not change it.
  EXPECT_EQ((*out)[0].stamp, stamp_of(t / "new/deep/x.md"));
  EXPECT_EQ(read_file(t / "new/deep/x.md"), "x");

  auto s = *write_one(t / "c.md", "one");
  auto ok = write_if_unchanged(s, t / "c.md", "two");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->written);
  EXPECT_EQ(read_file(t / "c.md"), "two");
  // "one" and "two" are both 3 bytes long, so the size cannot tell them apart: the modification
  // time has to.
  auto stale = write_if_unchanged(s, t / "c.md", "three");  // the stamp is that of "one"
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->written);
  EXPECT_EQ(read_file(t / "c.md"), "two");
  // With no file there is nothing to match the stamp, so the write is skipped and creates nothing.
  auto gone = write_if_unchanged(s, t / "nothing.md", "x");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->written);
  EXPECT_FALSE(fs::exists(t / "nothing.md"));
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"c.md", "new"}));

  ASSERT_TRUE(apply_batch_ok({FileOp::remove(t / "c.md")}));
  EXPECT_FALSE(fs::exists(t / "c.md"));
  // The registry keeps an entry for a removed file, marked as deleted, instead of forgetting it.
  EXPECT_TRUE(watch::known_state(t / "c.md")->deleted);
}

TEST(AtomicBatch, OwnWritesAreKnownAndUnreadableFilesAreKeptAside) {
  rez::testing::TempDir t;
  auto p = t / "tasks/a.md";
  ASSERT_TRUE(write_one(p, "---\nid: a\n---\n"));
  // The watcher must not take the store's own write for a change from outside.
  EXPECT_EQ(watch::observe(p).kind, watch::Observation::Kind::Unchanged);

  write_file(t / "tasks/b.md", "garbage");
  // Once the file is marked, the next write has to put its old content into quarantine before
  // replacing it, and then take the mark away.
  watch::mark_unreadable(t / "tasks/b.md", t.path(), 1, "bad");
  ASSERT_TRUE(write_one(t / "tasks/b.md", "---\nid: b\n---\n"));
  EXPECT_FALSE(watch::is_unreadable(t / "tasks/b.md"));
  auto q = names_in(t / ".local/quarantine");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].rfind("b.md.", 0), 0u);
  EXPECT_EQ(read_file(t / ".local/quarantine" / q[0]), "garbage");
}

TEST(AtomicBatch, LargeWritesAreKnownByTheFingerprintsOfTheirOwnBytes) {
  // Writes of a megabyte and more have their fingerprints taken beside the
  // staging; each must still be its own write's, whatever the batch skips.
  rez::testing::TempDir t;
  // At 3 MiB and 2 MiB both texts are over the 1 MiB from which fingerprints are taken on a
  // separate thread, while `small.md` stays below it.
  const std::string big_text(std::size_t{3} << 20, 'a'), crlf = "line\r\n";
  std::string big_crlf;
  while (big_crlf.size() < (std::size_t{2} << 20)) big_crlf += crlf;
  write_file(t / "skip.md", "left alone");
  // A stamp that a file just written will not have, so the large write to `skip.md` is skipped.
  // Its prepared fingerprint must be stepped over, or those for `img.png` and `plain.json` would
  // no longer line up.
  const FileStamp stale{1, 1, 0};
  auto r = apply_batch({FileOp::write(t / "big.md", big_crlf), FileOp::write(t / "small.md", "small\n"),
                        FileOp::write_if_unchanged(stale, t / "skip.md", big_text + "skipped"),
                        FileOp::remove(t / "nothing.md"), FileOp::write(t / "img.png", big_crlf),
                        FileOp::write(t / "plain.json", big_text)});
  ASSERT_TRUE(r);
  // Six operations give five outcomes, as the removal yields none; the skipped write keeps its
  // place at index 2.
  ASSERT_EQ(r->size(), 5u);
  EXPECT_FALSE((*r)[2].written);
  EXPECT_EQ(read_file(t / "skip.md"), "left alone");
  const std::pair<const char*, const std::string*> written[] = {
      {"big.md", &big_crlf}, {"small.md", nullptr}, {"img.png", &big_crlf}, {"plain.json", &big_text}};
  for (const auto& [name, bytes] : written) {
    const std::string content = bytes ? *bytes : std::string("small\n");
    auto known = watch::known_state(t / name);
    ASSERT_TRUE(known && known->fingerprint) << name;
    // Computed afresh from the name and the content, so a fingerprint handed to the wrong write
    // would show.
    EXPECT_EQ(*known->fingerprint, watch::fingerprint(name, content)) << name;
    EXPECT_EQ(watch::observe(t / name).kind, watch::Observation::Kind::Unchanged) << name;
  }
  // The raw kind hashes the bytes as they are, the text its normal form.
  EXPECT_NE(*watch::known_state(t / "big.md")->fingerprint, *watch::known_state(t / "img.png")->fingerprint);
}

TEST(AtomicBatch, SweepsLeftoversOfDeadProcessesOnly) {
  rez::testing::TempDir t;
  // A child that has exited and been waited for leaves a pid with no process behind it.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  // The parent is alive and is not this process; our own pid would not do, as the sweep removes
  // files under it when they are not in flight.
  const std::string live = std::to_string(getppid());
  write_file(t / ("x.md.tmp." + std::to_string(dead) + ".4"), "left over");
  write_file(t / ("y.md.tmp." + live + ".9"), "another writer");
  // These contain `.tmp.` but do not end in a pid and a number, so the sweep must leave them.
  for (auto odd : {"z.md.tmp.1", "z.md.tmp.1.2.3", "z.md.tmp.a.b", "z.md.tmp.+1.x"}) write_file(t / odd, "odd");
  // The first write into this folder sets off the sweep, since no time is remembered for it yet.
  ASSERT_TRUE(write_one(t / "w.md", "w"));
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"w.md", "y.md.tmp." + live + ".9", "z.md.tmp.+1.x",
                                                          "z.md.tmp.1", "z.md.tmp.1.2.3", "z.md.tmp.a.b"}));
  // Once the living writer's file is older than 600 s it goes too.
  rez::clock::ManualClock later(rez::clock::now_unix_ms() + 601'000);
  // Called directly, because the write above remembered the folder's time and another write could
  // skip the sweep. The clock is 601 s ahead, just over the limit. The count is 1 because the odd
  // names stay.
  EXPECT_EQ(sweep_leftovers(t.path()), 1u);
  EXPECT_FALSE(fs::exists(t / ("y.md.tmp." + live + ".9")));
}

TEST(AtomicBatch, AppendLine) {
  rez::testing::TempDir t;
  auto p = t / "log/x.jsonl";
  // The folder `log` is made by the append, and the three newlines shrink to one.
  ASSERT_TRUE(append_line(p, "a\n\n\n"));
  EXPECT_EQ(read_file(p), "a\n");
  // Leaves the last line open, so the next append has to close it first.
  write_file(p, "a\nb");
  ASSERT_TRUE(append_line(p, "c"));
  EXPECT_EQ(read_file(p), "a\nb\nc\n");
  // `a\nb\nc\n` is 6 bytes: the record holds the total size, not the length of what was appended.
  EXPECT_EQ(*watch::known_state(p)->size_only, 6u);
}

TEST(AtomicBatch, NamesFlushSettingAndLongPaths) {
  EXPECT_FALSE(flush_setting("0"));
  // Words that sound like "off", and even "00", leave the flush on.
  for (const char* on : {"false", "no", "00", "", "1"}) EXPECT_TRUE(flush_setting(on)) << on;
  EXPECT_TRUE(flush_setting(nullptr));
  EXPECT_FALSE(is_not_staging_name("a.md.tmp.1.2"));
  EXPECT_FALSE(is_not_staging_name(".tmp."));
  EXPECT_TRUE(is_not_staging_name("a.md"));
  // `C:/` is 3 bytes, so 237 more reach 240, the first length that is changed; 239 on the next
  // check is the last that is not.
  std::string drive = "C:/" + std::string(237, 'a');  // 240 bytes
  EXPECT_EQ(long_path(drive), "\\\\?\\C:\\" + std::string(237, 'a'));
  EXPECT_EQ(long_path(drive.substr(0, 239)), drive.substr(0, 239));
  std::string unc = "//srv/" + std::string(240, 'b');
  EXPECT_EQ(long_path(unc), "\\\\?\\UNC\\srv\\" + std::string(240, 'b'));
  EXPECT_EQ(long_path("\\\\?\\" + drive), "\\\\?\\" + drive);
  // Long enough, but with neither a drive nor two leading separators it has no extended form to
  // take.
  EXPECT_EQ(long_path(std::string(300, 'r')), std::string(300, 'r'));  // relative: unchanged
}

TEST(AtomicBatch, TheWriteObserverHearsEveryWriteRemoveAndAppend) {
  rez::testing::TempDir t;
  // Static, so that the observer can reach them without capturing anything.
  static std::vector<fs::path> heard;
  static std::mutex m;
  watch::set_write_observer([](const fs::path& p) {
    std::lock_guard lk(m);
    heard.push_back(p);
  });
  // The first observer stays in place. Were this one to replace it, the writes below would fail
  // the test.
  watch::set_write_observer([](const fs::path&) { ADD_FAILURE() << "a second observer was installed"; });
  // `b.md` does not exist, yet its removal is still reported, in batch order after `a.md`.
  ASSERT_TRUE(apply_batch_ok({FileOp::write(t / "a.md", "a"), FileOp::remove(t / "b.md")}));
  ASSERT_TRUE(append_line(t / "log.jsonl", "{}"));
  std::lock_guard lk(m);
  EXPECT_EQ(heard, (std::vector<fs::path>{t / "a.md", t / "b.md", t / "log.jsonl"}));
}

// The threads share one pid, so the pid test of the sweep cannot protect their files; only the
// in-flight list does. Each thread has its own two targets, and a staging file swept by another
// thread would make its rename fail and be counted.
TEST(AtomicBatch, ConcurrentBatchesInOneFolderNeverSweepEachOthersStagingFiles) {
  rez::testing::TempDir t;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 8; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 150; ++i) {
        auto a = t / ("w" + std::to_string(w) + "a.md");
        auto b = t / ("w" + std::to_string(w) + "b.md");
        std::string text = std::to_string(i);
        if (!apply_batch_ok({FileOp::write(a, text), FileOp::write(b, text)})) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& name : names_in(t.path())) EXPECT_TRUE(is_not_staging_name(name)) << name;
  // The last round of each thread writes 149, the highest i.
  EXPECT_EQ(read_file(t / "w3b.md"), "149");
}

TEST(AtomicBatch, RunningOutOfSpaceWhileStagingTouchesNoTargetAndLeavesNoStagingFile) {
  rez::testing::TempDir t;
  for (const char* n : {"a.md", "b.md", "c.md"}) write_file(t / n, std::string("old ") + n);
  rez::filesys::FaultyFileSystem faulty;
  rez::filesys::Installed in(faulty);
  // The second write call fails, which is the one for `b.md`: `a.md` is staged by then and `c.md`
  // has not been started.
  faulty.fail(rez::filesys::Op::Write, 2, ENOSPC);
  auto r = apply_batch({FileOp::write(t / "a.md", "new a"), FileOp::write(t / "b.md", "new b"),
                        FileOp::write(t / "c.md", "new c")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::no_space_on_device);
  EXPECT_EQ(faulty.calls(rez::filesys::Op::Rename), 0u) << "nothing is committed before everything is staged";
  for (const char* n : {"a.md", "b.md", "c.md"}) EXPECT_EQ(read_file(t / n), std::string("old ") + n);
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"a.md", "b.md", "c.md"}));
}

// A large batch flushes its staged files together, a run at a time: every
// file is flushed before any rename, and a flush that fails in any run (the
// first, a middle one, the last) leaves every target as it was and no
// staging file.
TEST(AtomicBatch, ManyFilesAreAllFlushedBeforeAnyRenameAndAFailedFlushCommitsNothing) {
  if (!flush_enabled()) GTEST_SKIP() << "the store's flush is off in this environment";
  rez::testing::TempDir t;
  // More than two runs of 512: the files fall into runs of 512, 512 and 76.
  constexpr int kFiles = 1100;
  auto batch = [&](const std::string& text) {
    std::vector<FileOp> ops;
    for (int i = 0; i < kFiles; ++i) ops.push_back(FileOp::write(t / ("r" + std::to_string(i) + ".md"), text));
    return ops;
  };
  // Done on the real file system, where the runs are flushed on a separate thread; the batches
  // below use an installed one and flush on the calling thread.
  ASSERT_TRUE(apply_batch_ok(batch("old")));
  {
    rez::filesys::FaultyFileSystem faulty;
    rez::filesys::Installed in(faulty);
    ASSERT_TRUE(apply_batch_ok(batch("mid")));
    // A lower bound, as the folder is synced in addition to the files.
    EXPECT_GE(faulty.calls(rez::filesys::Op::Fsync), static_cast<unsigned>(kFiles)) << "every staged file is flushed";
  }
  for (const auto& line : names_in(t.path())) ASSERT_TRUE(is_not_staging_name(line)) << line;
  // One failure for each run: 200 falls in calls 1 to 512, 700 in 513 to 1024, and 1090 in 1025 to
  // 1100.
  for (unsigned failing : {200u, 700u, 1090u}) {
    SCOPED_TRACE(failing);
    rez::filesys::FaultyFileSystem faulty;
    rez::filesys::Installed in(faulty);
    faulty.fail(rez::filesys::Op::Fsync, failing, EIO);
    auto r = apply_batch(batch("new " + std::to_string(failing)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, std::errc::io_error);
    EXPECT_EQ(faulty.calls(rez::filesys::Op::Rename), 0u) << "nothing is committed before every file is flushed";
    const auto names = names_in(t.path());
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kFiles));
    for (const auto& name : names) EXPECT_TRUE(is_not_staging_name(name)) << name;
    // Reads every 37th file, from r0 to r1073, as a sample.
    for (int i = 0; i < kFiles; i += 37) EXPECT_EQ(read_file(t / ("r" + std::to_string(i) + ".md")), "mid");
  }
}

// Files of one batch going into folders that are not there yet, taken in
// turns: each folder is made once and every file lands in its own.
TEST(AtomicBatch, NewFoldersTakenInTurnsAreMadeOnceAndHoldTheirFiles) {
  rez::testing::TempDir t;
  std::vector<FileOp> ops;
  // Odd numbers go to `one/deep` and even ones to `two`, so the folder changes with each file and
  // 20 land in each.
  for (int i = 0; i < 40; ++i)
    ops.push_back(FileOp::write(t / (i % 2 ? "one/deep" : "two") / ("f" + std::to_string(i) + ".md"), std::to_string(i)));
  rez::filesys::FaultyFileSystem faulty;
  rez::filesys::Installed in(faulty);
  ASSERT_TRUE(apply_batch_ok(ops));
  // A folder looked for again after it was made would not matter here, but one made again would
  // push the count over 3.
  EXPECT_LE(faulty.calls(rez::filesys::Op::MakeDir), 3u) << "one, one/deep and two, each once";
  EXPECT_EQ(names_in(t / "one/deep").size(), 20u);
  EXPECT_EQ(names_in(t / "two").size(), 20u);
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(read_file(t / (i % 2 ? "one/deep" : "two") / ("f" + std::to_string(i) + ".md")), std::to_string(i));
}

TEST(AtomicBatch, StagesInTheTargetsFolderAndAFailedRenameLeavesTheOldFile) {
  rez::testing::TempDir t;
  write_file(t / "one/a.md", "old a");
  write_file(t / "two/b.md", "old b");
  rez::filesys::FaultyFileSystem faulty;
  rez::filesys::Installed in(faulty);
  // Both files are staged and the first rename passes; the failure hits `two/b.md`.
  faulty.fail(rez::filesys::Op::Rename, 2, EIO);
  auto r = apply_batch({FileOp::write(t / "one/a.md", "new a"), FileOp::write(t / "two/b.md", "new b")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::io_error);
  // Batch order: the first rename went through; the second target is as it was.
  EXPECT_EQ(read_file(t / "one/a.md"), "new a");
  EXPECT_EQ(read_file(t / "two/b.md"), "old b");
  EXPECT_EQ(names_in(t / "one"), std::vector<std::string>{"a.md"});
  EXPECT_EQ(names_in(t / "two"), std::vector<std::string>{"b.md"});
  std::vector<std::string> staged;
  // The log has a line for each call, and those starting with "open " name the file opened;
  // skipping 5 characters leaves its path.
  for (const auto& line : faulty.log())
    if (line.rfind("open ", 0) == 0) staged.push_back(line.substr(5));
  ASSERT_EQ(staged.size(), 2u);
  const fs::path targets[] = {t / "one/a.md", t / "two/b.md"};
  // Staging beside the target keeps both names in one folder, so the rename does not have to cross
  // file systems.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(fs::path(staged[i]).parent_path(), targets[i].parent_path()) << staged[i];
    EXPECT_EQ(fs::path(staged[i]).filename().string().rfind(targets[i].filename().string() + ".tmp.", 0), 0u)
        << staged[i];
  }
}

// The errors a read waits out and tries again after, whichever category
// carries the errno; anything else ends the read at once.
TEST(AtomicRead, BusyErrorsAreTheOnesThatPass) {
  // The same errno has to count under the generic and the system category. The last two are a code
  // with no error, and a stream error whose category has nothing to do with errno.
  struct Case {
    std::error_code ec;
    bool busy;
  } cases[] = {
      {std::error_code(EMFILE, std::generic_category()), true},
      {std::error_code(ENFILE, std::system_category()), true},
      {std::make_error_code(std::errc::device_or_resource_busy), true},
      {std::make_error_code(std::errc::text_file_busy), true},
      {std::make_error_code(std::errc::no_such_file_or_directory), false},
      {std::error_code(EACCES, std::system_category()), false},
      {std::error_code(), false},
      {std::make_error_code(std::io_errc::stream), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_busy_error(c.ec), c.busy) << c.ec.category().name() << " " << c.ec.value();
}
