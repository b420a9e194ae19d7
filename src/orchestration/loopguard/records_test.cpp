/*
 * Tests the loop guard's turn records, settings and journal by writing real files and comparing
 * exact text. The record tests build turns with new_turn and take them through JSON and back, so a
 * renamed or reordered field shows up as a changed string. The settings and journal tests put a
 * ConfigHome first, because both paths come from the configuration folder and settings are cached
 * in the process. Limits are tested on both sides, such as four samples against five and 400,000
 * bytes against one entry more.
 */
#include "orchestration/loopguard/files.hpp"
#include "orchestration/loopguard/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/testing/testing.hpp"

namespace rez {
namespace {

namespace lg = loopguard;

// Points the configuration folder at a fresh temp folder for one test.
struct ConfigHome {
  // Held for the whole test, since the environment variable points into it.
  testing::TempDir dir;
  std::string was;
  // Keeps the old folder, switches to the new one and clears the mode override, so neither the
  // machine's own settings nor its environment reach the test. The cache goes last: a value read
  // under the old folder would otherwise still be served.
  ConfigHome() {
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) was = v;
    rez::env::set_process("XDG_CONFIG_HOME", dir.path().c_str());
    rez::env::unset_process("REZ_ECONOMY_LOOPGUARD");
    lg::forget_settings_cache();
  }
  // The body runs before dir is destroyed, so the variable stops naming the temp folder first, and
  // no later test reads settings cached from it.
  ~ConfigHome() {
    rez::env::set_process("XDG_CONFIG_HOME", was.c_str());
    lg::forget_settings_cache();
  }
};

// The root is the nearest folder upwards that holds .git: from repo/a/b/c the answer is repo,
// three levels up.
TEST(LoopGuardRecords, NewTurnFindsTheRepositoryRoot) {
  testing::TempDir t;
  testing::write_file(t / "repo/.git/HEAD", "ref: refs/heads/main\n");
  std::filesystem::create_directories(t / "repo/a/b/c");
  std::filesystem::create_directories(t / "loose/x");
  auto in = lg::new_turn("sess-1", (t / "repo/a/b/c").string(), 3, 1'700'000'000'123);
  EXPECT_EQ(in.repo, (t / "repo").string());
  EXPECT_EQ(in.n, 3u);
  EXPECT_EQ(in.started_ms, 1'700'000'000'123u);
  EXPECT_EQ(in.updated_ms, in.started_ms);
  // A new turn has no check, verdict, redirect or seat yet; all four are optionals and must start
  // empty.
  EXPECT_FALSE(in.last_verify_ok || in.verdict || in.redirected_at || in.seat);
  // With no .git above it, the folder itself stands as the repository.
  EXPECT_EQ(lg::new_turn("s", (t / "loose/x").string(), 1, 0).repo, (t / "loose/x").string());
  // A .git file (a worktree's) counts too.
  testing::write_file(t / "wt/.git", "gitdir: /elsewhere\n");
  std::filesystem::create_directories(t / "wt/src");
  EXPECT_EQ(lg::new_turn("s", (t / "wt/src").string(), 1, 0).repo, (t / "wt").string());
}

TEST(LoopGuardRecords, TurnsFileWritesEveryFieldInOrderAndReadsBack) {
  lg::TurnsFile f;
  auto t = lg::new_turn("s1", "/w", 1, 5);
  // Put in as b then a, but expected as a then b below: edits are written in key order, not in the
  // order they were made.
  t.edits = {{"b", 1}, {"a", 2}};
  t.verdict = lg::Verdict{true, 1.0, "r", "", "backstop", 25, 0, ""};
  t.recent.push_back(lg::RecentCall{1, "Bash", "make", true, "boom"});
  t.recent.push_back(lg::RecentCall{2, "Read", "a.cpp", false, ""});
  f.turns["s1"] = t;
  f.envelopes["/w|claude"].samples = {3, 4};
  // The whole text is compared in pieces, since other programs and older files depend on the key
  // names and their order.
  const std::string text = json::to_json(f);
  EXPECT_TRUE(text.starts_with(
      R"({"turns":{"s1":{"session":"s1","cwd":"/w","repo":"/w","n":1,"started_ms":5,"updated_ms":5,"calls":0,"errors":0,"edits":)"))
      << text;
  EXPECT_NE(text.find(R"("edits":{"a":2,"b":1})"), std::string::npos) << text;
  // An empty optional is written as null, not left out.
  EXPECT_NE(text.find(R"("last_verify_ok":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("recent":[{"n":1,"tool":"Bash","what":"make","failed":true,"error":"boom"},)"
                      R"({"n":2,"tool":"Read","what":"a.cpp","failed":false,"error":""}],)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("redirected_at":null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("seat":null}},"envelopes":{"/w|claude":{"samples":[3,4]}}})"), std::string::npos) << text;
  auto back = json::read<lg::TurnsFile>(text);
  ASSERT_TRUE(back);
  // Comparing the text again covers each written field without needing equality on the records.
  EXPECT_EQ(json::to_json(*back), text);
  ASSERT_EQ(back->turns["s1"].recent.size(), 2u);
  EXPECT_EQ(back->turns["s1"].recent[1].what, "a.cpp");
  // The same list read from a parsed value; a list that is not one is refused.
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  // Reading from text and reading from a parsed value are separate entry points, so both must give
  // the same book.
  auto from_value = json::from_value<lg::TurnsFile>(*parsed);
  ASSERT_TRUE(from_value);
  EXPECT_EQ(json::to_json(*from_value), text);
  EXPECT_FALSE(json::read<lg::TurnsFile>(R"({"turns":{"x":{"recent":{}}},"envelopes":{}})"));
  // The call number is unsigned, so -1 makes the whole read fail instead of wrapping to a huge
  // number.
  EXPECT_FALSE(json::read<lg::TurnsFile>(R"({"turns":{"x":{"recent":[{"n":-1}]}},"envelopes":{}})"));
  // Every turn field may be missing; an envelope without samples is refused.
  EXPECT_TRUE(json::read<lg::TurnsFile>(R"({"turns":{"x":{}},"envelopes":{}})"));
  EXPECT_FALSE(json::read<lg::TurnsFile>(R"({"turns":{},"envelopes":{"k":{}}})"));
  // The book itself must have its envelopes key, even when it holds no turns.
  EXPECT_FALSE(json::read<lg::TurnsFile>(R"({"turns":{}})"));
}

// Percentiles take the nearest rank of the sorted samples: for ten values, 90 picks the 9th
// smallest, which is 9, and 50 picks the 5th. The input is given in falling order to show that
// callers need not sort, and no samples give no value.
TEST(LoopGuardRecords, PercentileAndEnvelope) {
  std::vector<std::uint32_t> one_to_ten{10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(lg::percentile(one_to_ten, 90), 9u);
  EXPECT_EQ(lg::percentile(one_to_ten, 50), 5u);
  EXPECT_EQ(lg::percentile({7}, 1), 7u);
  EXPECT_FALSE(lg::percentile({}, 90));
  lg::TurnsFile st;
  lg::Settings s;
  st.envelopes["/r|claude"].samples = {10, 10, 10, 10};
  // The default minimum is five good turns, so four samples give no envelope and the fifth makes
  // it 10. The lookup adds the agent to the repository: "/r" is found under "/r|claude".
  EXPECT_FALSE(lg::envelope_of(st, "/r", s));
  st.envelopes["/r|claude"].samples.push_back(10);
  EXPECT_EQ(lg::envelope_of(st, "/r", s), 10u);
}

TEST(LoopGuardSettings, ReadingValidationEnvironmentAndSaving) {
  ConfigHome h;
  const auto economy = lg::economy_path();
  // One bad value drops the whole loopGuard object back to defaults, as does a file that is not a
  // JSON object or not JSON; an unknown key is ignored and its neighbours still count.
  struct Case {
    const char* file;
    double confidence;
    lg::Mode mode;
  } cases[] = {
      {R"({"loopGuard":{"confidence":0.99}})", 0.7, lg::Mode::Propose},  // out of range: all defaults
      {R"({"loopGuard":{"confidence":0.9}})", 0.9, lg::Mode::Propose},
      {R"({"loopGuard":{"mode":"auto","other":1}})", 0.7, lg::Mode::Auto},
      {R"({"loopGuard":{"mode":"on"}})", 0.7, lg::Mode::Propose},
      {R"([1,2])", 0.7, lg::Mode::Propose},
      {R"(not json)", 0.7, lg::Mode::Propose},
  };
  for (const auto& c : cases) {
    testing::write_file(economy, c.file);
    // The loop runs well inside the cache's lifetime, so without this each case would see the
    // first file's settings.
    lg::forget_settings_cache();
    auto s = lg::load_settings();
    EXPECT_EQ(s.confidence, c.confidence) << c.file;
    EXPECT_EQ(s.mode, c.mode) << c.file;
  }
  // The cache holds a value for two seconds.
  testing::write_file(economy, R"({"loopGuard":{"confidence":0.9}})");
  lg::forget_settings_cache();
  EXPECT_EQ(lg::load_settings().confidence, 0.9);
  testing::write_file(economy, R"({"loopGuard":{"confidence":0.6}})");
  // The file now says 0.6, but the read falls within the two seconds and still gives the cached
  // 0.9.
  EXPECT_EQ(lg::load_settings().confidence, 0.9);

  // The variable is trimmed and its case ignored, so " AUTO " is auto. A word that is not a mode,
  // such as "on", leaves the settings in charge, and from says which of the two decided.
  struct EnvCase {
    const char* value;
    lg::Mode mode;
    std::string_view from;
  } envs[] = {{" AUTO ", lg::Mode::Auto, "env"}, {"off", lg::Mode::Off, "env"}, {"on", lg::Mode::Propose, "settings"},
              {"", lg::Mode::Propose, "settings"}};
  for (const auto& e : envs) {
    rez::env::set_process("REZ_ECONOMY_LOOPGUARD", e.value);
    auto [mode, from] = lg::effective_mode(lg::Settings{});
    EXPECT_EQ(mode, e.mode) << e.value;
    EXPECT_EQ(from, e.from) << e.value;
  }
  rez::env::unset_process("REZ_ECONOMY_LOOPGUARD");

  // Saving keeps an object's other keys and replaces anything else.
  testing::write_file(economy, R"({"spend":{"cap":3},"loopGuard":{"mode":"off"}})");
  lg::Settings s;
  s.confidence = 0.8;
  // save_settings returns the sentence of a failure, so an empty result means the file was
  // written.
  ASSERT_FALSE(lg::save_settings(s));
  auto doc = json::parse(testing::read_file(economy));
  ASSERT_TRUE(doc);
  // The loopGuard object is written in full from s, so its old mode "off" gives way to the
  // default, while spend keeps its place and value.
  EXPECT_EQ(json::write(*doc),
            R"({"spend":{"cap":3},"loopGuard":{"mode":"propose","confidence":0.8,"envelopePercentile":90,"minTurns":5,"backstopFactor":2.5,"judgeEveryCalls":6,"maxJudgesPerTurn":3}})");
  EXPECT_EQ(lg::load_settings().confidence, 0.8);  // the save emptied the cache
  testing::write_file(economy, "[1]");
  ASSERT_FALSE(lg::save_settings(s));
  doc = json::parse(testing::read_file(economy));
  ASSERT_TRUE(doc && doc->is_object());
  // An array has no keys to keep, so the file becomes an object with loopGuard alone.
  EXPECT_EQ(doc->as_object().size(), 1u);
  s.min_turns = 2;
  EXPECT_EQ(lg::save_settings(s), "minTurns is 3 to 50");
  // Back in range, so that the next refusal can only come from the factor.
  s.min_turns = 5;
  // NaN compares false with both bounds, so a check that only asks "below 1.5 or above 10" would
  // let it through; it must be refused as well.
  s.backstop_factor = std::nan("");
  EXPECT_EQ(lg::save_settings(s), "backstopFactor is 1.5 to 10");
}

TEST(LoopGuardJournal, AppendsTrimsAndReadsNewestFirst) {
  ConfigHome h;
  auto t = lg::new_turn("s", "/w", 1, 0);
  // Threads appending at once: every line whole.
  {
    // Eight threads write 100 entries each with texts of 800 to 807 characters, about 640,000
    // bytes in all, so the journal has to be trimmed while other threads are still appending.
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&t, i] {
        for (int k = 0; k < 100; ++k) lg::append_journal(lg::journal_entry(t, "noticed", std::nullopt, std::string(800 + i, 'x')));
      });
    for (auto& x : ts) x.join();
  }
  const std::string text = testing::read_file(lg::journal_path());
  // The slack of 1200 bytes leaves room for about one entry above the bound.
  EXPECT_LE(text.size(), 400'000u + 1200u);
  std::size_t lines = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto nl = text.find('\n', at);
    // Each entry ends in a newline, the last one too; a half-written tail fails here and a mixed
    // line fails the parse below.
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(json::parse(std::string_view(text).substr(at, nl - at))) << "line " << lines;
    at = nl + 1;
    ++lines;
  }
  // A line is longer than its 800-character text, so 400,000 bytes hold fewer than 500 of them.
  EXPECT_LE(lines, 500u);
  EXPECT_GE(lines, 150u);  // trimmed to 300 then grown again, never emptied

  // Exactly 400,000 bytes stays; one more is cut to the last 300 lines.
  std::filesystem::remove(lg::journal_path());
  lg::append_journal(lg::journal_entry(t, "judged-ok", std::nullopt, std::nullopt));
  // Measures one entry so the padding can be sized to the byte; the entry appended later has the
  // same action and the same empty fields, hence the same length.
  const std::size_t one = testing::read_file(lg::journal_path()).size();
  std::filesystem::remove(lg::journal_path());
  std::string pad;
  const std::size_t pad_lines = 1000;
  const std::size_t pad_each = (400'000 - one) / pad_lines;
  for (std::size_t i = 0; i < pad_lines; ++i) pad += std::string(pad_each - 1, 'p') + "\n";
  // The last line takes up what the division left over. With an entry of 250 bytes, 1000 lines of
  // 399 make 399,000, and this line adds 750 to reach 399,750.
  pad += std::string(400'000 - one - pad.size() - 1, 'q') + "\n";
  testing::write_file(lg::journal_path(), pad);
  ASSERT_EQ(pad.size() + one, 400'000u);
  lg::append_journal(lg::journal_entry(t, "judged-ok", std::nullopt, std::nullopt));
  EXPECT_EQ(std::filesystem::file_size(lg::journal_path()), 400'000u);
  lg::append_journal(lg::journal_entry(t, "judged-stuck", std::nullopt, std::nullopt));
  const std::string cut = testing::read_file(lg::journal_path());
  // Lines are counted by their newlines, so the padding need not be JSON to be trimmed.
  EXPECT_EQ(std::count(cut.begin(), cut.end(), '\n'), 300);

  // Newest first; a line that is not JSON counts towards the limit.
  std::filesystem::remove(lg::journal_path());
  for (const char* a : {"backstop", "noticed", "redirected"})
    lg::append_journal(lg::journal_entry(t, a, std::nullopt, std::nullopt));
  {
    std::string all = testing::read_file(lg::journal_path());
    testing::write_file(lg::journal_path(), all + "{torn\n");
  }
  // The limit of 3 is spent on the torn line, redirected and noticed, so two entries come back and
  // backstop is not reached.
  auto got = lg::read_journal(3);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].find("action")->as_string(), "redirected");
  EXPECT_EQ(got[1].find("action")->as_string(), "noticed");
  const std::string first = testing::read_file(lg::journal_path()).substr(0, 400);
  // Values that an entry lacks are written as null, so each line has the same keys.
  EXPECT_NE(first.find(R"("orchestration":null,"node":null,"seat":null,"action":"backstop","stuck":null,"confidence":null,"source":null,"reason":null,"costUsd":null,"model":null,"text":null})"),
            std::string::npos)
      << first;
}

// The turn book's records carry the book's own names.
TEST(LoopguardRecords, RecordNames) {
  // These names appear in error text, so they are fixed here apart from the C++ type names:
  // TurnsFile reports itself as Book and RecentCall as Line.
  EXPECT_EQ(json::read<lg::TurnsFile>("5").error().text(), "invalid type: integer `5`, expected struct Book at line 1 column 1");
  EXPECT_EQ(json::read<lg::TurnState>("5").error().text(), "invalid type: integer `5`, expected struct Turn at line 1 column 1");
  EXPECT_EQ(json::read<lg::EnvelopeSamples>("5").error().text(), "invalid type: integer `5`, expected struct Envelope at line 1 column 1");
  EXPECT_EQ(json::read<lg::RecentCall>("5").error().text(), "invalid type: integer `5`, expected struct Line at line 1 column 1");
}

}  // namespace
}  // namespace rez
