// Log lines: their levels, redaction and shapes; the grouping under a
// threshold; the file reader on real files in a temporary project folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "automations/log_trigger/file_reader.hpp"
#include "automations/log_trigger/groups.hpp"
#include "automations/log_trigger/lines.hpp"
#include "automations/log_trigger/log_trigger.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::log_trigger {
namespace {

using L = LogLevel;

TEST(LogLines, Levels) {
  struct Case {
    const char* line;
    std::optional<LogLevel> level;
  };
  const Case cases[] = {
      {R"({"level":50})", L::Error},
      {R"({"severity":4})", L::Warn},
      {R"({"severity":40})", L::Warn},
      {R"({"PRIORITY":"3"})", L::Error},
      {R"({"level":3.5,"msg":"[debug] x"})", L::Debug},
      {R"({"err":null})", std::nullopt},
      {R"({"stack":null})", L::Error},
      {"<13>hello", L::Info},
      {"<11>hello", L::Error},
      {"<200> WARN x", L::Warn},
      {"2026-01-02T03:04:05Z WARNING: disk", L::Warn},
      {"W0102 12:00:00 thing", L::Warn},
      {"Segmentation Fault", L::Error},
      {"a plain sentence", std::nullopt},
      {"ERROR db timeout 123", L::Error},
      {"level=warn something", L::Warn},
      {"ValueError: bad", L::Error},
  };
  for (const auto& c : cases) EXPECT_EQ(lines::detect_level(c.line), c.level) << c.line;
  EXPECT_EQ(lines::level_from_word(" \"Warning\" "), L::Warn);
  EXPECT_EQ(lines::level_from_word("fatal"), L::Error);
}

TEST(LogLines, RedactionShapesAndFingerprints) {
  // The scheme word goes too here: the header's name masks its value.
  EXPECT_EQ(lines::redact_and_cap("Authorization: Bearer abcdefghijklmnop"), "Authorization: [redacted] [redacted]");
  EXPECT_EQ(lines::redact_and_cap("curl -H 'x: Bearer abcdefghijkl'"), "curl -H 'x: Bearer [redacted]'");
  EXPECT_EQ(lines::redact_and_cap("db postgres://ann:hunter22@db/x"), "db postgres://ann:[redacted]@db/x");
  EXPECT_EQ(lines::redact_and_cap("password=swordfish ok"), "password=[redacted] ok");
  EXPECT_EQ(lines::redact_and_cap("key AKIAABCDEFGHIJKLMNOP here"), "key [redacted] here");
  EXPECT_EQ(lines::redact_and_cap("t ghp_abcdefghijklmnopqrstuvwx1234"), "t [redacted]");
  EXPECT_EQ(lines::redact_and_cap(std::string(2000, 'a')), std::string(2000, 'a'));
  EXPECT_EQ(lines::redact_and_cap(std::string(5000, 'a')), std::string(2000, 'a') + "\xE2\x80\xA6");

  const std::string a = "2026-01-02T03:04:05.123Z request 550e8400-e29b-41d4-a716-446655440000 took 35ms sha deadbeef1";
  const std::string b = "2026-03-09T13:14:15.999Z request 123e4567-e89b-12d3-a456-426614174000 took 912ms sha cafebabe77";
  EXPECT_EQ(lines::normalise(a), "<time> request <id> took <n>ms sha <hex>");
  EXPECT_EQ(lines::fingerprint(a), lines::fingerprint(b));
  EXPECT_EQ(lines::fingerprint(a).size(), 16u);
  EXPECT_NE(lines::fingerprint("ERROR db timeout 1"), lines::fingerprint("ERROR cache timeout 1"));
  EXPECT_EQ(lines::normalise("  v1.2.3   and\t 42 "), "v<n> and <n>");
}

std::vector<LogLine> batch(std::initializer_list<const char*> texts, std::int64_t at) {
  std::vector<LogLine> out;
  for (const char* t : texts) out.push_back(LogLine{at++, t, std::nullopt});
  return out;
}

TEST(LogGroups, CompileRules) {
  auto r = compile(*json::parse(R"({"match":"db timeout","threshold":{"count":3,"windowSec":60}})"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->min_level);
  EXPECT_EQ(r->count, 3u);
  EXPECT_EQ(r->window_ms, 60'000);
  EXPECT_EQ(r->cooldown_ms, 3'600'000);
  r = compile(*json::parse(R"({"level":"  WARN "})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->min_level, L::Warn);
  EXPECT_EQ(compile(*json::parse(R"({"level":"fatal"})")).error().message,
            "trigger.level is error, warn, info or debug, not 'fatal'");
  const auto bad = compile(*json::parse(R"({"match":"("})"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("trigger.match is not a regular expression: ")) << bad.error().message;
  r = compile(*json::parse(R"({"match":"  "})"));
  EXPECT_EQ(r->min_level, L::Error);  // blank: no expression, errors only
}

TEST(LogGroups, ACountOfOneFiresOnTheFirstLineOfEachKind) {
  const Rule rule = *compile(*json::parse(R"({"match":"ERROR","threshold":{"count":1,"windowSec":60}})"));
  Groups g;
  EXPECT_EQ(ingest(g, rule, batch({"ERROR alpha"}, 1000), 1010).size(), 1u);
  EXPECT_EQ(ingest(g, rule, batch({"ERROR bravo"}, 4000), 4010).size(), 1u);
}

TEST(LogGroups, ThresholdWindowAndCooldown) {
  const Rule rule = *compile(*json::parse(R"({"match":"db timeout","threshold":{"count":3,"windowSec":600},"cooldownSec":100})"));
  Groups g;
  EXPECT_TRUE(ingest(g, rule, batch({"ERROR db timeout 1", "ERROR db timeout 2", "info other"}, 1000), 1010).empty());
  auto fired = ingest(g, rule, batch({"ERROR db timeout 3", "ERROR db timeout 4"}, 2000), 2010);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].count, 4u);  // the line after the firing one is counted into it
  EXPECT_EQ(fired[0].samples.size(), 4u);
  EXPECT_EQ(fired[0].pattern, "ERROR db timeout <n>");
  // Still coming: quiet; silent for the cooldown: counts afresh.
  EXPECT_TRUE(ingest(g, rule, batch({"ERROR db timeout 5", "ERROR db timeout 6", "ERROR db timeout 7"}, 50'000), 50'010).empty());
  EXPECT_TRUE(ingest(g, rule, batch({"ERROR db timeout 8"}, 200'000), 200'010).empty());
  EXPECT_EQ(g.begin()->second.count, 1u);

  // Without a threshold the first line of a kind fires; lines below the
  // level change nothing.
  const Rule errors = *compile(*json::parse(R"({})"));
  Groups h;
  EXPECT_TRUE(ingest(h, errors, batch({"INFO fine", "WARN hmm"}, 0), 10).empty());
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(ingest(h, errors, batch({"ERROR boom 1", "ERROR other thing"}, 0), 10).size(), 2u);

  // Samples are stored redacted.
  Groups s;
  fired = ingest(s, errors, batch({"ERROR login password=hunter2222 failed"}, 0), 1);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].samples[0], "ERROR login password=[redacted] failed");
  const json::Value p = match_payload(fired[0], SourceSpec{"file", std::nullopt, "logs/app.log"}, "p1");
  EXPECT_EQ(p.find("fingerprint")->as_string(), fired[0].fingerprint);
  EXPECT_EQ(p.find("level")->as_string(), "error");
  EXPECT_EQ(event_key(fired[0], SourceSpec{"file", std::nullopt, "logs/app.log"}),
            "log:" + fired[0].fingerprint + ":0:file:logs/app.log");
  EXPECT_EQ(event_key(fired[0], SourceSpec{"rez-log", std::nullopt, std::nullopt}),
            "log:" + fired[0].fingerprint + ":0:rez-log:");
}

TEST(LogGroups, PayloadStaysSmall) {
  FiredGroup g;
  g.fingerprint = "0123456789abcdef";
  for (int i = 0; i < 50; ++i) g.samples.push_back(std::string(1900, 'x'));
  g.count = 50;
  const json::Value p = match_payload(g, SourceSpec{"file", std::nullopt, "a.log"}, std::nullopt);
  EXPECT_LE(json::write(p).size(), 15'360u);
  EXPECT_TRUE(p.find("evidenceTruncated")->as_bool());
  EXPECT_EQ(p.find("evidenceCount")->as_uint(), p.find("evidence")->as_array().size());
}

void append(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::app) << s;
}

TEST(LogFileReader, RotationRemovalAndGuards) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "proj";
  fs::create_directories(root / "logs");
  append(root / "logs/app.log", "old line\n");
  auto r = FileReader::open(root, "logs/app.log");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->read_new_lines()->lines.empty());  // what was there before is not read
  append(root / "logs/app.log", "one\ntwo\npart");
  auto got = r->read_new_lines();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->lines.size(), 2u);
  EXPECT_EQ(got->lines[1].text, "two");
  append(root / "logs/app.log", "ial\n");
  got = r->read_new_lines();
  ASSERT_EQ(got->lines.size(), 1u);
  EXPECT_EQ(got->lines[0].text, "partial");
  // Truncated and written again: the note, and exactly the new lines.
  { std::ofstream(root / "logs/app.log", std::ios::trunc) << "a\nb\n"; }
  got = r->read_new_lines();
  ASSERT_EQ(got->lines.size(), 2u);
  EXPECT_EQ(got->note, "logs/app.log was rotated or cut; reading it from its start");
  // Gone: one note, then silence; back: read from its start.
  fs::remove(root / "logs/app.log");
  EXPECT_EQ(r->read_new_lines()->note, "logs/app.log is gone; waiting for it to come back");
  EXPECT_FALSE(r->read_new_lines()->note);
  append(root / "logs/app.log", "again\n");
  got = r->read_new_lines();
  ASSERT_EQ(got->lines.size(), 1u);
  EXPECT_EQ(got->lines[0].text, "again");

  EXPECT_EQ(FileReader::open(root, "../x.log").error().message, "../x.log is not a path inside the project");
  EXPECT_EQ(FileReader::open(root, "/etc/passwd").error().message, "/etc/passwd is not a path inside the project");
  fs::create_symlink("/etc/passwd", root / "logs/evil.log");
  EXPECT_EQ(FileReader::open(root, "logs/evil.log").error().message,
            "logs/evil.log leads outside the project (a symbolic link?), and a log trigger reads only inside it");
  // A FIFO is refused without blocking; a folder is not a file.
  ASSERT_EQ(::mkfifo((root / "logs/pipe.log").c_str(), 0600), 0);
  auto fifo = FileReader::open(root, "logs/pipe.log");
  ASSERT_TRUE(fifo);
  EXPECT_EQ(fifo->read_new_lines().error().message, "logs/pipe.log is not a file");
  fs::create_directories(root / "logs/dir.log");
  EXPECT_EQ(FileReader::open(root, "logs/dir.log")->read_new_lines().error().message, "logs/dir.log is not a file");
}

TEST(LogFileReader, SplittingTailsAndCaps) {
  std::string carry;
  LogRead b;
  log_read::split_lines(carry, "a\r\n\n\xff b\nrest", b);
  ASSERT_EQ(b.lines.size(), 2u);
  EXPECT_EQ(b.lines[0].text, "a");
  EXPECT_EQ(b.lines[1].text, "\xEF\xBF\xBD b");
  EXPECT_EQ(carry, "rest");
  log_read::split_lines(carry, std::string(70'000, 'x'), b);
  EXPECT_EQ(b.lines.size(), 3u);
  EXPECT_EQ(b.lines[2].text.size(), 65'536u);
  EXPECT_TRUE(carry.empty());
  using V = std::vector<std::string>;
  EXPECT_EQ(log_read::new_tail_lines(V{"a", "b", "c"}, V{"b", "c", "d"}), (V{"d"}));
  EXPECT_EQ(log_read::new_tail_lines(V{"x", "x"}, V{"x", "x", "y"}), (V{"y"}));
  EXPECT_EQ(log_read::new_tail_lines(V{"a"}, V{"b"}), (V{"b"}));
  LogRead big;
  big.lines.resize(5003);
  log_read::cap_batch(big);
  EXPECT_EQ(big.lines.size(), 5000u);
  EXPECT_EQ(big.note, "3 older lines of this look were passed over (more than 5000 at once)");
}

TEST(LogFileReader, BigGrowthReadsTheNewestMegabyte) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "p");
  append(dir.path() / "p/a.log", "");
  auto r = FileReader::open(dir.path() / "p", "a.log");
  ASSERT_TRUE(r->read_new_lines());
  std::string big;
  for (int i = 0; i < 3 * 1024 * 2; ++i) big += std::string(511, 'x') + "\n";  // 3 MiB
  append(dir.path() / "p/a.log", big);
  auto got = r->read_new_lines();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->note, "a.log grew by more than 3072 KB since the last look; reading only the newest 1024 KB");
  EXPECT_EQ(got->lines.size(), 2048u);
  EXPECT_EQ(got->lines[0].text.size(), 511u);
}

}  // namespace
}  // namespace rez::log_trigger

namespace rez::log_trigger {
namespace {

TEST(LogTriggerSource, AppendedLinesReachTheInbox) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "p1/logs");
  append(dir.path() / "p1/logs/app.log", "before\n");
  set_pacing(std::chrono::milliseconds(50), std::chrono::milliseconds(10));
  register_kind();
  auto source = trigger_sources::source_for("log");
  ASSERT_TRUE(source);
  automations::AutomationEntry e;
  e.id = "auto_logs01";
  e.project = "p1";
  e.document = *json::parse(
      R"({"trigger":{"kind":"log","source":{"type":"file","path":"logs/app.log"},"match":"db timeout",)"
      R"("threshold":{"count":3,"windowSec":60}}})");
  auto inbox = std::make_shared<trigger_sources::Inbox>();
  inbox->repository_of = [&](std::string_view) -> std::optional<fs::path> { return dir.path() / "p1"; };
  ASSERT_TRUE(source->start(e, inbox));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 3; ++i) append(dir.path() / "p1/logs/app.log", "ERROR db timeout 123\n");
  auto got = inbox->wait_starts(1, std::chrono::seconds(5));
  source->stop(e);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].trigger_kind, "log");
  EXPECT_TRUE(got[0].slot_key.starts_with("key:log:")) << got[0].slot_key;
  EXPECT_EQ(got[0].payload.find("count")->as_uint(), 3u);
}

}  // namespace
}  // namespace rez::log_trigger
