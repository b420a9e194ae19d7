/*
 * Drives the logs library through its public calls and checks what comes back from its two stores,
 * the in-memory ring and the day files. The ring, the repeat table and the failure counts outlive
 * a single test, so tests tell their own rows apart by scope, level or message, or count from the
 * newest end. Files are kept separate by pointing REZ_LOG_DIR at a temporary folder. Written rows
 * reach a file through a queue, so a test flushes before it reads one back. Where a day or a
 * repeat window matters, a ManualClock fixes the time.
 */
#include "base/env/env.hpp"
#include "service/logs/logs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <stdexcept>
#include <fstream>
#include <sstream>

#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "base/fault/fault.hpp"
#include "service/known_values/known_values.hpp"

#include <thread>

using namespace rez;
namespace fs = std::filesystem;

namespace {

// A private log folder for one test; the rows recorded so far are flushed
// into it before it goes.
struct LogFolder {
  rez::testing::TempDir dir;
  LogFolder() { rez::env::set_process("REZ_LOG_DIR", dir.path().c_str()); }
  ~LogFolder() {
    // The order matters: queued rows are written while the variable still names this folder, and
    // the member dir is destroyed only after this body has run. A ManualClock declared after the
    // folder is already gone at this point.
    logs::flush(std::chrono::seconds(5));
    rez::env::unset_process("REZ_LOG_DIR");
  }
  // Takes the day as it stands in the file name, such as "2026-12-31". getline drops the line
  // breaks, so a file that ends in one gives no empty last element.
  std::vector<std::string> lines(const std::string& day) const {
    std::istringstream in(rez::testing::read_file(dir / ("app-" + day + ".jsonl")));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

// Moves the matching rows out of the snapshot in ring order, oldest first, so a test can index
// them: rows[20] is the 21st row recorded under that scope.
std::vector<logs::Entry> ring_rows_of(const std::string& scope) {
  std::vector<logs::Entry> out;
  for (auto& e : logs::ring_snapshot())
    if (e.scope == scope) out.push_back(std::move(e));
  return out;
}

// 2026-12-31T12:00:00.000Z
constexpr std::int64_t kNoonLastDay = 1798718400000;

}  // namespace

TEST(Logs, EntriesLandAsJsonLinesInTheDaysFileAndTheRing) {
  rez::testing::TempDir dir;
  rez::env::set_process("REZ_LOG_DIR", dir.path().c_str());
  logs::warn("loops", "the x loop panicked; starting it again in 1000 ms");
  logs::info_with_details("root-files", "wrote \"a\"\n");
  logs::error_detail("handbook", std::string(3000, 'e'));
  ASSERT_TRUE(logs::flush(std::chrono::seconds(5)));
  rez::env::unset_process("REZ_LOG_DIR");

  std::vector<std::filesystem::path> files;
  for (auto& f : std::filesystem::directory_iterator(dir.path())) files.push_back(f.path());
  ASSERT_EQ(files.size(), 1u);
  // The real clock runs in this test, so the file's date can only be checked by its shape.
  EXPECT_TRUE(rez::testing::matches(files[0].filename().string(), R"(app-\d{4}-\d{2}-\d{2}\.jsonl)"));

  std::istringstream in(rez::testing::read_file(files[0]));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  // Id and time are matched by shape, the rest literally. This also pins the order of the members,
  // and the closing brace right after the message shows that a row without a detail has no such
  // member.
  const std::string head(R"(\{"id":"\d{13}-\d{6}","ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","level":"warn","source":"service","scope":"loops","message":"the x loop panicked; starting it again in 1000 ms"\})");
  EXPECT_TRUE(rez::testing::matches(lines[0], head)) << lines[0];
  // The raw string holds a backslash and an n. A line break inside a message has to be escaped, or
  // this row would take two lines and the count of three would fail.
  EXPECT_NE(lines[1].find(R"("message":"wrote \"a\"\n")"), std::string::npos) << lines[1];
  // Long messages are cut to 2,048 bytes in all, the mark included.
  EXPECT_NE(lines[2].find("\"" + std::string(2036, 'e') + "\xE2\x80\xA6truncated\""), std::string::npos);

  auto ring = logs::ring_snapshot();
  // Earlier tests in the same process may have left rows in the ring, so the three rows are found
  // by counting from its end.
  ASSERT_GE(ring.size(), 3u);
  EXPECT_EQ(ring[ring.size() - 3].scope, "loops");
  EXPECT_EQ(ring.back().level, logs::Level::Error);
  struct stat st{};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  // The mask strips the file type bits; what is left must be read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Logs, CutsKeepCharactersWholeAndNeverPassTheLimit) {
  const std::string mark = "\xE2\x80\xA6truncated";
  const std::string e_acute = "\xC3\xA9";
  // Input that fits the limit exactly comes back unchanged. Otherwise the 12-byte mark is paid for
  // out of the limit: at 2,048 there is room for 2,036 bytes of text, and at 12 for the mark
  // alone. Where the cut has to move back to 2,035, the result is 2,047 bytes, one short of the
  // limit.
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {std::string(2048, 'a'), 2048, std::string(2048, 'a')},
      {std::string(2049, 'a'), 2048, std::string(2036, 'a') + mark},
      // The 2,036th byte is the first half of a character: the cut moves back.
      {std::string(2035, 'a') + e_acute + std::string(20, 'b'), 2048, std::string(2035, 'a') + mark},
      {std::string(2034, 'a') + e_acute + std::string(20, 'b'), 2048, std::string(2034, 'a') + e_acute + mark},
      {"short", 12, "short"},
      {"thirteen byte", 12, mark},
  };
  for (const auto& c : cases) {
    auto out = logs::truncate_marked(c.in, c.max);
    // Comparing inside EXPECT_TRUE makes a failure print the two sizes and not two texts of about
    // 2,000 bytes.
    EXPECT_TRUE(out == c.out) << c.in.size() << " bytes in, " << out.size() << " out";
    EXPECT_LE(out.size(), c.max);
  }
}

TEST(Logs, DetailsAreRedactedAndCapped) {
  LogFolder folder;
  auto detail = json::parse(
      R"({"apiKey":"sk-1","nested":{"password":5,"count":2},"list":[{"token":"t","name":"n"}],"note":"kept"})");
  ASSERT_TRUE(detail);
  logs::write_entry(logs::Level::Info, "cli", "detail-redact", "m", logs::More{.detail = *detail});
  // No flush has run yet, so these rows show that the detail is redacted before it enters the ring
  // and not only on its way to the file.
  auto rows = ring_rows_of("detail-redact");
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].detail);
  // The member name decides, also inside a nested object and a list element. The type of the value
  // does not matter: the number 5 becomes the string too. Other members keep their values and
  // their order.
  EXPECT_EQ(json::write(*rows[0].detail),
            R"({"apiKey":"[redacted]","nested":{"password":"[redacted]","count":2},"list":[{"token":"[redacted]","name":"n"}],"note":"kept"})");

  // A detail whose JSON text is exactly 8,192 bytes is kept; one byte more
  // and it becomes its marked start.
  for (std::size_t size : {8192u, 8193u}) {
    json::Value d = json::Object{{"pad", std::string(size - 10, 'x')}};  // {"pad":"..."} is 10 bytes around it
    ASSERT_EQ(json::write(d).size(), size);
    logs::write_entry(logs::Level::Info, "cli", "detail-cap-" + std::to_string(size), "m", logs::More{.detail = d});
    auto r = ring_rows_of("detail-cap-" + std::to_string(size));
    ASSERT_EQ(r.size(), 1u);
    if (size == 8192) {
      EXPECT_EQ(*r[0].detail, d);
    } else {
      // The cut JSON text would no longer parse, so it is stored as a string inside a new object.
      // Its "raw" holds 8,180 bytes of the text and the 12-byte mark, 8,192 together, and
      // "truncated" tells a reader that the detail is not the original one.
      ASSERT_TRUE(r[0].detail->is_object());
      const auto* raw = r[0].detail->find("raw");
      ASSERT_TRUE(raw && raw->is_string());
      EXPECT_EQ(raw->as_string(), json::write(d).substr(0, 8180) + "\xE2\x80\xA6truncated");
      EXPECT_EQ(*r[0].detail->find("truncated"), json::Value(true));
    }
  }
}

TEST(Logs, ABurstOfOneRowFoldsIntoARepeatCount) {
  LogFolder folder;
  clock::ManualClock clk(kNoonLastDay);
  // Same level, scope and message from different sources: one burst.
  for (int i = 0; i < 25; ++i)
    logs::write_entry(logs::Level::Error, i % 2 ? "ui" : "service", "burst", "the same failure");
  // Of 25 equal rows the first 20 are recorded plainly. The 21st becomes the fold row with a count
  // of 1, and the next four raise that count to 5 without adding rows, which leaves 21.
  auto rows = ring_rows_of("burst");
  ASSERT_EQ(rows.size(), 21u);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(rows[i].detail) << i;
  ASSERT_TRUE(rows[20].detail);
  EXPECT_EQ(json::write(*rows[20].detail), R"({"repeats":5})");
  ASSERT_TRUE(logs::flush(std::chrono::seconds(5)));
  auto lines = folder.lines("2026-12-31");
  ASSERT_EQ(lines.size(), 21u);
  // The ring's fold row is updated in place, but its line in the file was written when the fold
  // began. The file therefore says 1 where the ring says 5.
  EXPECT_NE(lines[20].find(R"("detail":{"repeats":1})"), std::string::npos) << lines[20];

  // 61 seconds after the window began a new one starts: recorded plainly.
  clk.advance(61'000);
  logs::write_entry(logs::Level::Error, "service", "burst", "the same failure");
  rows = ring_rows_of("burst");
  ASSERT_EQ(rows.size(), 22u);
  // The new window starts counting from nothing, so its first row carries no detail, and it is
  // added after the old fold row instead of raising it.
  EXPECT_FALSE(rows.back().detail);
  EXPECT_EQ(json::write(*rows[20].detail), R"({"repeats":5})") << "the old fold row keeps its count";

  // Another level, scope or message is another key; a fold row whose detail
  // is not an object gets no count; a detail object keeps its members.
  for (int i = 0; i < 23; ++i) {
    // 23 rows per key make 20 plain ones and a fold of 3, hence 21 ring rows for each. The Warn
    // rows share scope and message with the Error rows above, so the level alone has to keep them
    // apart.
    logs::write_entry(logs::Level::Warn, "service", "burst", "the same failure", logs::More{.detail = json::Value("x")});
    logs::write_entry(logs::Level::Info, "service", "burst-obj", "m", logs::More{.detail = json::Object{{"n", 1}}});
  }
  // ring_rows_of filters by scope only, and the 22 Error rows are still in the ring, so the level
  // is filtered here.
  std::vector<logs::Entry> warns;
  for (auto& e : ring_rows_of("burst"))
    if (e.level == logs::Level::Warn) warns.push_back(e);
  ASSERT_EQ(warns.size(), 21u);
  EXPECT_EQ(*warns.back().detail, json::Value("x"));
  auto objs = ring_rows_of("burst-obj");
  ASSERT_EQ(objs.size(), 21u);
  EXPECT_EQ(json::write(*objs.back().detail), R"({"n":1,"repeats":3})");
}

TEST(Logs, ARowGoesToTheDayOfItsOwnTime) {
  LogFolder folder;
  clock::ManualClock clk(1798761599999);  // 2026-12-31T23:59:59.999Z
  logs::warn("day-edge", "last millisecond");
  // One millisecond carries the clock into 2027 while the first row may still be queued. Its file
  // must follow from the time stored in the row, not from the clock when it is written.
  clk.advance(1);
  logs::warn("day-edge", "first millisecond");
  ASSERT_TRUE(logs::flush(std::chrono::seconds(5)));
  auto a = folder.lines("2026-12-31"), b = folder.lines("2027-01-01");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(a[0].find("\"ts\":\"2026-12-31T23:59:59.999Z\""), std::string::npos) << a[0];
  EXPECT_NE(b[0].find("\"message\":\"first millisecond\""), std::string::npos) << b[0];
}

TEST(Logs, ADayFileStopsAtTwentyMebibytesAndTheRingSaysSoOnce) {
  LogFolder folder;
  clock::ManualClock clk(kNoonLastDay);
  const fs::path today = folder.dir / "app-2026-12-31.jsonl";
  // Just under the cap (a sparse file): the next row still lands, then
  // the day is full.
  {
    rez::testing::write_file(today, "");
    fs::resize_file(today, logs::kDayFileCap - 10);
  }
  // Row 0 meets a file 10 bytes short of the cap and is written whole; every later row finds the
  // day full. The flush between the two batches covers rows queued together with row 0 as well as
  // rows recorded after the cap was reached.
  for (int i = 0; i < 5; ++i) logs::warn("capped", "row " + std::to_string(i));
  ASSERT_TRUE(logs::flush(std::chrono::seconds(5)));
  for (int i = 5; i < 8; ++i) logs::warn("capped", "row " + std::to_string(i));
  ASSERT_TRUE(logs::flush(std::chrono::seconds(5)));
  const auto size = fs::file_size(today);
  EXPECT_GE(size, logs::kDayFileCap);
  // The 400 bytes have to hold both the rest of row 0 and the warning row written after it.
  EXPECT_LT(size, logs::kDayFileCap + 400) << "one row past the mark at most";
  // The tail starts where the sparse filler ended, so the searches below see only what the writer
  // appended.
  std::string tail = rez::testing::read_file(today).substr(logs::kDayFileCap - 10);
  EXPECT_NE(tail.find("\"message\":\"row 0\""), std::string::npos);
  EXPECT_EQ(tail.find("\"message\":\"row 1\""), std::string::npos);

  EXPECT_EQ(ring_rows_of("capped").size(), 8u) << "every row is still in the ring";
  // Other tests cause warnings under the scope "logs" too, so they are counted by their full text,
  // which names this test's day.
  auto warnings = ring_rows_of("logs");
  std::size_t caps = 0;
  for (const auto& w : warnings)
    if (w.message == "today's log file hit the 20MB cap; further rows for 2026-12-31 are kept in the ring only") {
      ++caps;
      EXPECT_EQ(w.level, logs::Level::Warn);
      EXPECT_EQ(w.source, "service");
    }
  EXPECT_EQ(caps, 1u);
  // The file says so too, as its last row.
  auto written = folder.lines("2026-12-31");
  ASSERT_FALSE(written.empty());
  EXPECT_NE(written.back().find("\"scope\":\"logs\",\"message\":\"today's log file hit the 20MB cap; further rows "
                                "for 2026-12-31 are kept in the ring only\""),
            std::string::npos)
      << written.back();
  // Equal first and last positions mean at most one occurrence; the check on the last line has
  // already shown that there is one.
  EXPECT_EQ(tail.find("hit the 20MB cap"), tail.rfind("hit the 20MB cap")) << "once";

  // The next day has a file of its own again.
  clk.advance(86'400'000);
  logs::warn("capped", "next day");
  ASSERT_TRUE(logs::flush(std::chrono::seconds(5)));
  EXPECT_EQ(folder.lines("2027-01-01").size(), 1u);
}

TEST(Logs, TheRingIsBoundedInRowsAndInBytes) {
  LogFolder folder;
  // The number in each message makes it a key of its own. Equal messages would fold after the
  // twentieth and never fill the ring.
  for (int i = 0; i < 2100; ++i) logs::info_with_details("ring-rows", "row " + std::to_string(i));
  auto rows = logs::ring_snapshot();
  // 2,100 rows in a ring of 2,000 push out whatever was there before and then their own first 100,
  // so the oldest one left is "row 100".
  ASSERT_EQ(rows.size(), logs::kRingRows);
  EXPECT_EQ(rows.back().message, "row 2099");
  EXPECT_EQ(rows.front().message, "row 100");

  // Rows as large as a producer can make them: the byte bound holds and the
  // newest rows stay.
  const json::Value big = json::Object{{"pad", std::string(9000, 'd')}};
  // The running number keeps these rows from folding. It stands at the front of the message
  // because the end of a message this long is cut off.
  for (int i = 0; i < 2000; ++i)
    logs::write_entry(logs::Level::Error, "http", "ring-bytes " + std::to_string(i) + std::string(1000, 's'),
                      std::to_string(i) + std::string(3000, 'm'), logs::More{.detail = big});
  EXPECT_LE(logs::ring_bytes(), logs::kRingBytes);
  rows = logs::ring_snapshot();
  // Fewer rows than the row bound allows means that the byte bound did the evicting. The floor of
  // 300 catches an eviction that throws away far more than it has to.
  EXPECT_LT(rows.size(), logs::kRingRows);
  EXPECT_GT(rows.size(), 300u);
  EXPECT_TRUE(rows.back().message.starts_with("1999m"));
}

TEST(Logs, DayFilesOlderThanFourteenDaysArePruned) {
  rez::testing::TempDir dir;
  clock::ManualClock clk(1796299200000);  // 2026-12-03T12:00:00Z less 14 days is 2026-11-19
  for (const char* name : {"app-2026-11-18.jsonl", "app-2026-11-19.jsonl", "app-2026-12-03.jsonl",
                           "crash-20261101T000000Z.txt", "other-2026-01-01.jsonl"})
    rez::testing::write_file(dir / name, "x");
  // All five files have just been created, so their real age cannot decide: the date in the name
  // does. A file exactly 14 days old stays, and names that do not start with "app-" are left alone
  // however old their date is.
  logs::prune_old_files(dir.path());
  std::vector<std::string> left;
  for (const auto& f : fs::directory_iterator(dir.path())) left.push_back(f.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"app-2026-11-19.jsonl", "app-2026-12-03.jsonl",
                                            "crash-20261101T000000Z.txt", "other-2026-01-01.jsonl"}));
}

TEST(Logs, ACaughtFailureIsOneErrorEntryPerScopeAndACount) {
  for (int i = 0; i < 3; ++i) {
    try {
      throw std::runtime_error("the pool job broke");
    } catch (...) {
      // The call is given only a scope and takes the message from the exception being handled, so
      // it has to be made inside the catch block.
      fault::caught("logs-test.pool");
    }
  }
  std::size_t entries = 0;
  for (const auto& e : logs::ring_snapshot())
    if (e.scope == "logs-test.pool") {
      ++entries;
      EXPECT_EQ(e.level, logs::Level::Error);
      EXPECT_EQ(e.source, "service");
      EXPECT_EQ(e.message, "caught: the pool job broke");
    }
  // Repeats under one scope raise only the count: three failures leave one row here and a count of
  // 3 below.
  EXPECT_EQ(entries, 1u);
  std::uint64_t counted = 0;
  for (const auto& t : logs::caught_failures())
    if (t.scope == "logs-test.pool") counted = t.count;
  EXPECT_EQ(counted, 3u);
}

TEST(Logs, TheRepeatTableDropsEndedWindowsAndEveryKeyStillFolds) {
  LogFolder folder;
  clock::ManualClock clk(kNoonLastDay);
  // 70,000 distinct rows within one minute: more live keys than the table
  // once let in before it recorded new keys plainly.
  for (int i = 0; i < 70'000; ++i) logs::info_with_details("repeat-many", "distinct " + std::to_string(i));
  // The table keeps a record for each live key, although the ring holds only the newest 2,000
  // rows. The clock stands still, so no window ends during the loop; records of earlier tests may
  // come on top.
  EXPECT_GE(logs::repeat_records(), 70'000u);
  for (int i = 0; i < 25; ++i) logs::error_detail("repeat-late", "a hot failure loop");
  auto rows = ring_rows_of("repeat-late");
  ASSERT_EQ(rows.size(), 21u) << "a key that comes late still folds";
  EXPECT_EQ(json::write(*rows.back().detail), R"({"repeats":5})");

  // Once their windows have ended, the next new keys sweep them out.
  clk.advance(61'000);
  for (int i = 0; i < 400; ++i) logs::info_with_details("repeat-many", "after the minute " + std::to_string(i));
  // The 70,000 ended records are gone, and the 400 keys just added fit well below this bound.
  EXPECT_LT(logs::repeat_records(), 1'000u);
  // A swept key is a new window: recorded plainly again.
  logs::error_detail("repeat-late", "a hot failure loop");
  rows = ring_rows_of("repeat-late");
  // Only 401 rows have followed the first 21, so the ring still holds them, and the new plain row
  // makes 22.
  ASSERT_EQ(rows.size(), 22u);
  EXPECT_FALSE(rows.back().detail);
}

TEST(Logs, VaultValuesNeverReachTheLog) {
  LogFolder folder;
  known_values::note_known_value("hunter2-secret-value");
  logs::write_entry(logs::Level::Warn, "cli", "vault-redact", "login with hunter2-secret-value failed",
                    logs::More{.detail = json::Object{{"argv", json::Array{"--pw", "hunter2-secret-value"}},
                                                      {"note", "x hunter2-secret-value y"},
                                                      {"n", 1}}});
  ASSERT_TRUE(logs::flush(std::chrono::seconds(5)));
  // The value is forgotten only after the flush, so it is still known while the rows are being
  // written. Forgetting it keeps later tests from having their text redacted.
  known_values::forget_all_known_values();
  auto rows = ring_rows_of("vault-redact");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].message, "login with [vault:redacted] failed");
  // Here the value is recognised and not the member name: it is replaced as a whole list element
  // and in the middle of a longer text, while its surroundings stay.
  EXPECT_EQ(json::write(*rows[0].detail),
            R"({"argv":["--pw","[vault:redacted]"],"note":"x [vault:redacted] y","n":1})");
  std::string files;
  for (const auto& f : fs::directory_iterator(folder.dir.path())) files += rez::testing::read_file(f.path());
  // This proves that the row did reach a file; without it, the next check would also pass on an
  // empty folder.
  EXPECT_NE(files.find("vault-redact"), std::string::npos);
  EXPECT_EQ(files.find("hunter2"), std::string::npos);
}

TEST(Logs, APanicIsAnErrorRowWithItsLocationOnEveryThread) {
  LogFolder folder;
  // The count is kept for the whole process, so the test compares the difference and not the
  // total.
  const auto before = fault::count("loop panic-test");
  // Throws the payload and returns the pointer to the caught exception. This way logs::panic can
  // be handed things that do not derive from std::exception, such as an int.
  auto raise = [](auto payload) {
    try {
      throw payload;
    } catch (...) {
      return std::current_exception();
    }
  };
  std::thread worker([&] { logs::panic("loop panic-test", raise(std::runtime_error("boom"))); });
  // Joining before the next call fixes the order in which the three rows reach the ring, which the
  // comparison of seen relies on.
  worker.join();
  logs::panic("loop panic-test", raise(42));
  logs::panic("loop panic-test", raise(std::string("owned text")));
  auto rows = ring_rows_of("panic");
  std::vector<std::string> seen;
  for (const auto& r : rows) {
    // Panics share the scope "panic" wherever they happen; the location in the detail picks out
    // the ones raised here.
    if (!r.detail || *r.detail != json::Value(json::Object{{"location", "loop panic-test"}})) continue;
    EXPECT_EQ(r.level, logs::Level::Error);
    EXPECT_EQ(r.source, "service");
    seen.push_back(r.message);
  }
  // An exception's what() and a thrown string supply the message. The int 42 has no text, so its
  // row just says "panic".
  EXPECT_EQ(seen, (std::vector<std::string>{"boom", "panic", "owned text"}));
  EXPECT_EQ(fault::count("loop panic-test"), before + 3);
  for (const auto& r : logs::ring_snapshot())
    EXPECT_NE(r.scope, "loop panic-test") << "counted, not reported a second time";
}

TEST(Logs, LevelsSourcesAndTheErrorDetailOfAnAnswer) {
  // Letter case and surrounding white space are ignored, while a space inside a word makes it
  // unknown. A word of one kind is not accepted as the other.
  struct Word {
    const char* text;
    std::optional<logs::Level> level;
    std::optional<logs::Source> source;
  } words[] = {
      {"WARN ", logs::Level::Warn, std::nullopt}, {" error", logs::Level::Error, std::nullopt},
      {" UI", std::nullopt, logs::Source::Ui},    {"hook\t", std::nullopt, logs::Source::Hook},
      {"service", std::nullopt, logs::Source::Service}, {"fatal", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},           {"u i", std::nullopt, std::nullopt},
  };
  for (const auto& w : words) {
    EXPECT_EQ(logs::parse_level(w.text), w.level) << w.text;
    EXPECT_EQ(logs::parse_source(w.text), w.source) << w.text;
  }
  // Only the "error" member is carried over; "code" is dropped. An error that is not a string
  // becomes an empty one, and a long one is cut to 500 bytes, 488 of text and 12 of mark. A body
  // that is not JSON, not an object or without the member gives nothing.
  struct Detail {
    std::string body;
    std::optional<std::string> json;
  } details[] = {
      {R"({"error":"no such project: p1","code":"x"})", R"({"error":"no such project: p1"})"},
      {R"({"error":{"code":5}})", R"({"error":""})"},
      {"{\"error\":\"" + std::string(600, 'e') + "\"}",
       "{\"error\":\"" + std::string(488, 'e') + "\xE2\x80\xA6truncated\"}"},
      {"[1, 2]", std::nullopt},
      {R"({"message":"x"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& d : details) {
    auto got = logs::reply_error_detail(d.body);
    EXPECT_EQ(got ? std::optional(json::write(*got)) : std::nullopt, d.json) << d.body;
  }
}

TEST(Logs, DayFileLinesReadBackAsTheRowsTheyWere) {
  logs::Entry e;
  e.id = "1798718400000-000042";
  e.ts = "2026-12-31T12:00:00.000Z";
  e.level = logs::Level::Warn;
  e.source = "ui";
  e.scope = "t";
  e.message = "m";
  e.detail = json::Value(json::Object{{"b", 1}, {"a", json::Array{}}});
  e.route = "GET /api/x";
  e.status = 404;
  const std::string line = logs::render(e);
  // Members that are not set, such as the project, are left out entirely, and the detail keeps its
  // own order, "b" before "a".
  EXPECT_EQ(line, R"({"id":"1798718400000-000042","ts":"2026-12-31T12:00:00.000Z","level":"warn","source":"ui",)"
                  R"("scope":"t","message":"m","detail":{"b":1,"a":[]},"route":"GET /api/x","status":404})");
  auto back = json::read<logs::Entry>(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(logs::render(*back), line);
  EXPECT_FALSE(back->project_id);
  // A row is refused whole when required members are missing, when its level is unknown, when the
  // line breaks off before its closing brace, or when it is not an object.
  for (const char* bad : {R"({"id":"x"})", R"({"id":"1","ts":"t","level":"fatal","source":"ui","scope":"s","message":"m"})",
                          "{\"id\":\"1\",\"ts\":\"t\",\"level\":\"info\",\"source\":\"ui\",\"scope\":\"s\",\"message\":\"m\"",
                          "[]"})
    EXPECT_FALSE(json::read<logs::Entry>(bad)) << bad;
}

TEST(Logs, ThreadsRecordingOneFailureFoldIntoOneCountWhileTheWriterWrites) {
  LogFolder folder;
  constexpr int kThreads = 8, kEach = 2'000;
  std::atomic<bool> done{false};
  // Takes snapshots all the while the fold row's count is being raised, so reading and updating
  // the same row overlap.
  std::thread reader([&] {
    while (!done) (void)ring_rows_of("fold-threads");
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i)
        logs::write_entry(logs::Level::Error, "service", "fold-threads", "the same failure",
                          logs::More{.detail = json::Object{{"n", 1}}});
    });
  for (auto& th : threads) th.join();
  // Set only once all writers have been joined, so the reader runs until the last row is recorded.
  done = true;
  reader.join();
  // The fold row (not always the last to reach the ring) shows every repeat.
  auto rows = ring_rows_of("fold-threads");
  ASSERT_EQ(rows.size(), 21u);
  std::vector<std::string> folds;
  for (const auto& r : rows)
    if (r.detail->find("repeats")) folds.push_back(json::write(*r.detail));
  // 8 threads with 2,000 rows each make 16,000; less the 20 plain rows, the count is 15,980. A
  // single element shows that the threads did not start folds of their own.
  EXPECT_EQ(folds, std::vector<std::string>{R"({"n":1,"repeats":)" + std::to_string(kThreads * kEach - 20) + "}"});
  ASSERT_TRUE(logs::flush(std::chrono::seconds(5)));
  std::size_t in_file = 0;
  for (const auto& f : fs::directory_iterator(folder.dir.path()))
    for (std::istringstream in(rez::testing::read_file(f.path())); !in.eof();) {
      // The last read, after the final line break, gives an empty string, which the search for the
      // scope passes over.
      std::string l;
      std::getline(in, l);
      if (l.find("\"fold-threads\"") == std::string::npos) continue;
      ++in_file;
      if (l.find("repeats") != std::string::npos) EXPECT_NE(l.find(R"("repeats":1})"), std::string::npos) << l;
    }
  EXPECT_EQ(in_file, 21u) << "the file keeps the fold row as it was written";
}

// Rows any caller can cause without a credential draw on a day budget of
// their own in the file: past it they stay in the ring, the file says so
// once, and the day's other rows still land.
TEST(Logs, RowsOfUnverifiedCallersHaveADayBudgetOfTheirOwn) {
  LogFolder folder;
  clock::ManualClock clk(kNoonLastDay + 5 * 86'400'000LL);  // 2027-01-05
  // With over 1,000 bytes per row, 1,500 rows come to more than 1.5 MB and overrun the budget of 1
  // MB. The number before the padding keeps them from folding.
  const std::string pad(1000, 'p');
  for (int i = 0; i < 1500; ++i)
    logs::write_entry(logs::Level::Warn, "service", "unverified-flood", std::to_string(i) + pad,
                      logs::More{.unverified = true});
  logs::warn("after-flood", "a row of the service's own");
  ASSERT_TRUE(logs::flush(std::chrono::seconds(5)));

  std::size_t flood = 0, flood_bytes = 0, budget_warnings = 0;
  bool after = false;
  for (const auto& l : folder.lines("2027-01-05")) {
    if (l.find("\"scope\":\"unverified-flood\"") != std::string::npos) {
      ++flood;
      // The added 1 is the line break that getline removed, which takes up file space as well.
      flood_bytes += l.size() + 1;
    }
    if (l.find("today's 1MB for rows of unauthenticated requests is used up; further ones for 2027-01-05 are kept "
               "in the ring only") != std::string::npos)
      ++budget_warnings;
    if (l.find("\"scope\":\"after-flood\"") != std::string::npos) after = true;
  }
  // The lower bound shows that the budget is really used before rows are held back, the upper one
  // that some were.
  EXPECT_GT(flood, 900u) << "the budget is spent";
  EXPECT_LT(flood, 1500u);
  EXPECT_LE(flood_bytes, logs::kUnverifiedDayBudget);
  EXPECT_EQ(budget_warnings, 1u);
  EXPECT_TRUE(after) << "the day's other rows still land";
  EXPECT_EQ(ring_rows_of("unverified-flood").size(), 1500u) << "the ring keeps them all";
}

// A day file that is already full and ends with its warning (a service
// started again that day) gets no second one; the ring is still told.
TEST(Logs, AFullDayFileThatSaysSoIsLeftAsItIs) {
  LogFolder folder;
  clock::ManualClock clk(kNoonLastDay + 9 * 86'400'000LL);  // 2027-01-09
  const fs::path today = folder.dir / "app-2027-01-09.jsonl";
  const std::string warning =
      R"({"id":"x","ts":"2027-01-09T00:00:00.000Z","level":"warn","source":"service","scope":"logs","message":"today's log file hit the 20MB cap; further rows for 2027-01-09 are kept in the ring only"})"
      "\n";
  // Builds the full day by hand: filler up to the cap, then the warning as the last thing in the
  // file, which is what the writer finds when it first opens it.
  rez::testing::write_file(today, "");
  fs::resize_file(today, logs::kDayFileCap);
  {
    std::ofstream out(today, std::ios::binary | std::ios::app);
    out << warning;
  }
  const auto before = fs::file_size(today);
  logs::warn("full-day", "a row after the restart");
  ASSERT_TRUE(logs::flush(std::chrono::seconds(5)));
  // An unchanged size means that neither the new row nor a second warning was appended.
  EXPECT_EQ(fs::file_size(today), before);
  std::size_t told = 0;
  for (const auto& w : ring_rows_of("logs"))
    if (w.message == "today's log file hit the 20MB cap; further rows for 2027-01-09 are kept in the ring only") ++told;
  EXPECT_EQ(told, 1u);
}
