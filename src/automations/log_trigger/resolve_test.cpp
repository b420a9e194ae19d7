// Where a log trigger reads: each source description's reader or its
// sentence, the service's own log a look at a time (never the automation
// engine's own lines), the tails of a service's log, and the fire limit.
#include <gtest/gtest.h>

#include "automations/log_trigger/resolve.hpp"
#include "base/clock/clock.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "service/logs/logs.hpp"

namespace rez::log_trigger {
namespace {

// Reduces a look to its texts, in order, so that one comparison checks both content and sequence;
// level, time and note are asserted apart where they matter.
std::vector<std::string> read_texts(const LogRead& r) {
  std::vector<std::string> out;
  for (const auto& l : r.lines) out.push_back(l.text);
  return out;
}

// Runs a fake store through two tables, first the descriptions that must be refused and then those
// that must resolve, and ends by reading one resolved source through the tail hook. Nothing here
// reaches a real project store or a Worker.
TEST(LogSourceResolve, EachTypeItsReaderOrItsSentence) {
  testing::TempDir dir;
  testing::write_file(dir / "repo/logs/app.log", "old\n");
  ProjectStore store;
  // The project's name picks the outcome: "norepo" succeeds with an empty optional, "broken"
  // fails, and any other name gets the temporary folder. Keeping the first two apart matters, as
  // an empty optional gets the resolver's own sentence while a failure's sentence is passed on
  // unchanged.
  store.repository_of = [&](std::string_view p) -> Result<std::optional<fs::path>> {
    if (p == "norepo") return std::optional<fs::path>();
    if (p == "broken") return fail("the store is locked");
    return std::optional<fs::path>(dir / "repo");
  };
  // The same split for targets: an empty optional for "unreadable", an error for "refusing". The
  // three targets cover both kinds with a reader and one kind without.
  store.deploy_targets_of = [](std::string_view p) -> Result<std::optional<std::vector<DeployTargetRef>>> {
    if (p == "unreadable") return std::optional<std::vector<DeployTargetRef>>();
    if (p == "refusing") return fail("no such project: refusing");
    return std::optional(std::vector<DeployTargetRef>{
        {"cf", "worker", "edge-api"}, {"box", "this-machine", "web"}, {"pages", "cloudflare-pages", "site"}});
  };
  const EngineSettings settings;
  const std::optional<std::string> p1 = "p1", none;
  // The id comes before the path, so a file source passes nullopt for the id.
  auto spec = [](std::string type, std::optional<std::string> id = std::nullopt,
                 std::optional<std::string> path = std::nullopt) {
    return SourceSpec{std::move(type), id, path};
  };

  struct Case {
    std::optional<std::string> project;
    SourceSpec source;
    std::string sentence;
  };
  // Each row has one expected sentence, and some rows also fix an order or a strictness. "Service"
  // with a capital is refused, so types match by case; "norepo" with no path still gets the
  // repository sentence, so the repository is looked up before the path is checked.
  const Case cases[] = {
      {p1, spec("Service", "db"), "'Service' is not a log source (rez-log, service, deploy-target, file, worker)"},
      {p1, spec("service"), "a service source needs the service's id"},
      {p1, spec("worker"), "a worker source needs the Worker's name"},
      {p1, spec("worker", "bad name"),
       "'bad name' is not a Worker's name (letters, digits, dots, dashes and underscores)"},
      {none, spec("file", std::nullopt, "logs/app.log"),
       "a file log belongs to a project: make this a project's automation, not a machine-wide one"},
      {std::string("norepo"), spec("file"),
       "project 'norepo' has no repository folder to read a file from; set its repository in the Git tab"},
      {std::string("broken"), spec("file", std::nullopt, "logs/app.log"), "the store is locked"},
      {p1, spec("file"), "a file source needs a path inside the project"},
      {p1, spec("file", std::nullopt, "../x.log"), "../x.log is not a path inside the project"},
      {none, spec("deploy-target", "cf"),
       "a deploy-target log belongs to a project: make this a project's automation, not a machine-wide one"},
      {p1, spec("deploy-target"), "a deploy-target source needs the target's id"},
      {std::string("unreadable"), spec("deploy-target", "cf"), "project 'unreadable' could not be read"},
      {std::string("refusing"), spec("deploy-target", "cf"), "no such project: refusing"},
      {p1, spec("deploy-target", "nope"), "project 'p1' has no deploy target 'nope'"},
      {p1, spec("deploy-target", "pages"),
       "deploy target 'pages' is a cloudflare-pages target; REZ reads the logs of a this-machine target and of a "
       "Cloudflare Worker target only"},
  };
  for (const auto& c : cases) {
    auto got = resolve_source(c.project, c.source, store, settings, std::nullopt);
    ASSERT_FALSE(got) << c.sentence;
    EXPECT_EQ(got.error().message, c.sentence);
  }

  struct Good {
    std::optional<std::string> project;
    SourceSpec source;
    std::chrono::milliseconds interval;
  };
  // The interval follows where the log really lives: target "cf" is a Worker and gets 60 s like a
  // plain worker source, while target "box" gets the ordinary 30 s. The first three rows show that
  // these types need no project.
  const Good good[] = {
      {none, spec("rez-log"), settings.ordinary},
      {none, spec("service", "postgres"), settings.ordinary},
      {none, spec("worker", "edge-api"), settings.worker},
      {p1, spec("file", std::nullopt, "logs/app.log"), settings.ordinary},
      {p1, spec("deploy-target", "cf"), settings.worker},
      {p1, spec("deploy-target", "box"), settings.ordinary},
  };
  for (const auto& g : good) {
    auto got = resolve_source(g.project, g.source, store, settings, std::nullopt);
    ASSERT_TRUE(got) << g.source.type << ": " << got.error().message;
    EXPECT_EQ(got->interval, g.interval) << g.source.type;
  }

  // A this-machine target reads its app's latest 500 lines through the hook.
  std::vector<std::string> tail{"a", "b"};
  // The hooks are process-wide and this lambda refers to the local `tail`, so they must be cleared
  // before the test returns. Its expectations run again at each look.
  set_tail_hooks(
      {nullptr,
       [&](std::string_view project, std::string_view target, std::size_t lines) -> Result<std::vector<std::string>> {
         EXPECT_EQ(project, "p1");
         EXPECT_EQ(target, "box");
         EXPECT_EQ(lines, kTailWindow);
         // An empty `tail` stands for a failed look, which lets the test switch failure on with
         // clear().
         if (tail.empty()) return fail("the app is gone");
         return tail;
       }});
  auto box = resolve_source(p1, spec("deploy-target", "box"), store, settings, std::nullopt);
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->read(0)->lines.empty()) << "the first look takes where the log stands";
  // The window goes from {a, b} to {b, c, d}: the overlap is "b", so only "c" and "d" are new.
  tail = {"b", "c", "d"};
  EXPECT_EQ(read_texts(*box->read(0)), (std::vector<std::string>{"c", "d"}));
  EXPECT_TRUE(box->read(0)->lines.empty()) << "nothing new";
  tail.clear();
  EXPECT_FALSE(box->read(0)) << "a failed look";
  // The kept window is still {b, c, d}, leaving "e" as the only new line. Had the failure dropped
  // it, this would count as a first look and hand out nothing.
  tail = {"b", "c", "d", "e"};
  EXPECT_EQ(read_texts(*box->read(0)), std::vector<std::string>{"e"}) << "compared with the window before the failure";
  tail.clear();
  // All 500 lines differ from the window before, and 500 is the full kTailWindow, so older lines
  // may have scrolled past unseen; that brings the note.
  for (int i = 0; i < 500; ++i) tail.push_back("new " + std::to_string(i));
  const LogRead moved = *box->read(0);
  EXPECT_EQ(moved.lines.size(), 500u);
  EXPECT_EQ(moved.note, "the log moved on by more than a whole look; some lines may have been missed");
  // Nothing is shared here either, but three lines are fewer than the window holds, so the whole
  // log was seen and no note is due.
  tail = {"cleared 1", "cleared 2", "cleared 3"};
  const LogRead cleared = *box->read(0);
  EXPECT_EQ(cleared.lines.size(), 3u);
  EXPECT_FALSE(cleared.note) << "three new lines after a clear are no missed look";
  set_tail_hooks({});
  // Resolving succeeds without a hook; its absence shows only when the source is read.
  auto unhooked = resolve_source(none, spec("service", "db"), store, settings, std::nullopt);
  ASSERT_TRUE(unhooked);
  EXPECT_FALSE(unhooked->read(0)) << "no hook: each look says so";
}

TEST(LogSourceResolve, ServiceLogLooksSkipTheEnginesOwnLines) {
  std::vector<ServiceLine> log;
  // The source calls this lambda at each look, so edits to `log` between looks are what it finds
  // next.
  ServiceLogSource src([&] { return log; });
  log = {{"b", "store", "one", 1000, 1}, {"a", "store", "zero", 1000, 3}};
  EXPECT_TRUE(src.look().lines.empty()) << "lines there at the start are never reported";

  // This line has the same time as the two already seen, so time alone could not tell it is new;
  // its id does.
  log.push_back({"c", "store", "same time", 1000, 2});
  log.push_back({"d", "automations", "the engine's own", 1500, 3});
  log.push_back({"e", "automation", "also the engine's", 1500, 3});
  LogRead r = src.look();
  ASSERT_EQ(read_texts(r), (std::vector<std::string>{"[store] same time"}));
  EXPECT_EQ(r.lines[0].level, LogLevel::Warn);
  EXPECT_EQ(r.lines[0].at, 1000);

  // Shares the time 1500 with the skipped engine lines "d" and "e", and must still come through by
  // its new id.
  log.push_back({"f", "git", "after", 1500, 3});
  EXPECT_EQ(read_texts(src.look()), (std::vector<std::string>{"[git] after"}))
      << "the engine's lines moved the cursor: they are not read again, nor are d and e handed out";

  // The ring emptied and refilled with older lines: the cursor goes back.
  log = {{"g", "store", "older", 500, 1}};
  // Hands out nothing, yet has to set the cursor back from 1500 to 500; otherwise "h" at 600 would
  // be taken for an old line.
  EXPECT_EQ(read_texts(src.look()), std::vector<std::string>{});
  log.push_back({"h", "store", "next", 600, 1});
  EXPECT_EQ(read_texts(src.look()), (std::vector<std::string>{"[store] next"}));

  log.clear();
  // One look hands out at most 5000 lines and keeps the newest: of 5003, numbers 0 to 2 are passed
  // over and number 3 comes first.
  for (int i = 0; i < 5003; ++i)
    log.push_back({"z" + std::to_string(10000 + i), "bulk", std::to_string(i), 2000 + i, 1});
  LogRead big = src.look();
  ASSERT_EQ(big.lines.size(), 5000u);
  EXPECT_EQ(big.lines.front().text, "[bulk] 3");
  EXPECT_EQ(big.note, "3 older lines of this look were passed over (more than 5000 at once)");

  struct TimeCase {
    const char* text;
    std::int64_t ms;
  };
  // The first text is 20821 days after 1970 plus 4:05:06.789, thus 1798949106789. The second is
  // valid and truly 0, the third lies before 1970, and the rest break the form: no milliseconds, a
  // space for the "T", an offset for the "Z".
  for (const auto& c : {TimeCase{"2027-01-03T04:05:06.789Z", 1798949106789}, TimeCase{"1970-01-01T00:00:00.000Z", 0},
                        TimeCase{"1969-12-31T23:59:59.000Z", 0}, TimeCase{"2027-01-03T04:05:06Z", 0},
                        TimeCase{"2027-01-03 04:05:06.789Z", 0}, TimeCase{"2027-01-03T04:05:06.789+00", 0}})
    EXPECT_EQ(service_line_time(c.text), c.ms) << c.text;

  // On the service's own ring.
  ServiceLogSource ring(&service_log_lines);
  (void)ring.look();
  // The discarded look above put the cursor at the ring's present end, so lines logged earlier in
  // this process stay out of the result.
  logs::warn("log-trigger-test", "a warning of the store");
  logs::warn("automations", "an engine line");
  const std::vector<std::string> got = read_texts(ring.look());
  // Searches for the line instead of comparing the whole list, as the ring is shared by the
  // process and may hold lines of other code.
  EXPECT_NE(std::find(got.begin(), got.end(), "[log-trigger-test] a warning of the store"), got.end());
  for (const auto& l : got) EXPECT_FALSE(l.starts_with("[automations]")) << l;
}

TEST(LogSourceResolve, AdmitAnswersTheLogKindsFireLimit) {
  // The kind has to be registered before its limit is asked for.
  register_kind();
  for (std::uint32_t i = 0; i < kLogFiresPerMinute; ++i) ASSERT_TRUE(admit()) << i;
  EXPECT_FALSE(admit()) << "the 121st firing of a minute";
  // Asking the limiter directly under "log" is refused too, which shows that admit() spends from
  // that shared count and keeps none of its own.
  EXPECT_FALSE(trigger_sources::allow_fire("log", clock::now_unix_ms())) << "the same limiter";
}

}  // namespace
}  // namespace rez::log_trigger
