// The agents' plan usage: windows, Codex log lines, home-relative accounts,
// and whole readings over report and session-log folders in a temp folder.
#include "panels/sysbar/agent_usage.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/time/time.hpp"

using namespace rez;
using namespace rez::sysbar;
namespace fs = std::filesystem;

namespace {

// Fractions of a second are dropped. Text that does not parse gives 0, the start of 1970, without
// failing the test, so a mistyped time shows up only as a wrong comparison later.
std::int64_t at_ms(const char* text) {
  auto t = time::parse_timestamp(text);
  return t ? t->secs * 1000 : 0;
}

// A parse error is recorded as a failure with the text in its message, but the test goes on with a
// default value, so the remaining cases of a table still run.
json::Value parsed_agent_usage(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The folder tests need the real clock, because the ages of their files are set relative to the
// present moment.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sets a file's modification time to ago_ms before now.
void age(const fs::path& p, std::int64_t ago_ms) {
  // File times may count from another epoch than the system clock, so the age is subtracted from
  // the file clock's own present.
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::milliseconds(ago_ms));
}

}  // namespace

// Covers clamping (104.37 to 100, -3 to 0), rounding (12.34 to 12.3, 12.35 to 12.4) and the reset
// comparison. A reset exactly at now counts as past, one second later does not. Times compare as
// instants: 13:00+02:00 is 11:00Z, before noon UTC. Text that is no time, such as "soon", is kept
// but never counts as past.
TEST(SysbarAgentUsage, Windows) {
  const std::int64_t now = at_ms("2025-06-01T12:00:00Z");
  struct Case {
    double percent;
    std::optional<std::string> resets;
    UsageWindow want;
  } cases[] = {
      {104.37, std::nullopt, {100.0, std::nullopt, false}},
      {-3, std::nullopt, {0.0, std::nullopt, false}},
      {12.34, "2025-06-01T12:00:00Z", {12.3, "2025-06-01T12:00:00Z", true}},
      {12.35, "2025-06-01T11:00:00Z", {12.4, "2025-06-01T11:00:00Z", true}},
      {50, "2025-06-01T13:00:00+02:00", {50.0, "2025-06-01T13:00:00+02:00", true}},
      {50, "2025-06-01T12:00:01Z", {50.0, "2025-06-01T12:00:01Z", false}},
      {50, "soon", {50.0, "soon", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(usage_window(c.percent, c.resets, now), c.want) << c.percent;
  // A missing reset time is left out of the JSON altogether, and a whole percent still prints with
  // its decimal.
  EXPECT_EQ(json::to_json(usage_window(1, std::nullopt, now)), R"({"percent":1.0,"resetSince":false})");
}

TEST(SysbarAgentUsage, CodexLinePayloads) {
  // The two times differ so that a reset counted from the wrong one is noticed: 3600 seconds from
  // 10:00 is 11:00, still ahead of now, while counting from now would give 11:30. The absolute
  // 1748772000 is 10:00Z, already past at 10:30. Without a usable window_minutes the primary goes
  // to the five-hour slot and the secondary to the week. In the last secondary that has a percent,
  // -36000 seconds lead back from 10:00 to midnight.
  const std::int64_t base = at_ms("2025-06-01T10:00:00Z");
  const std::int64_t now = at_ms("2025-06-01T10:30:00Z");
  struct Case {
    const char* name;
    const char* payload;
    std::optional<CodexWindows> want;
  } cases[] = {
      {"primary only, default length", R"({"rate_limits":{"primary":{"used_percent":12}}})",
       CodexWindows{UsageWindow{12.0, std::nullopt, false}, std::nullopt}},
      {"resets_in_seconds counts from the line's time",
       R"({"rate_limits":{"primary":{"used_percent":1.5,"resets_in_seconds":3600},
           "secondary":{"used_percent":80,"resets_at":1748772000}}})",
       CodexWindows{UsageWindow{1.5, "2025-06-01T11:00:00Z", false}, UsageWindow{80.0, "2025-06-01T10:00:00Z", true}}},
      {"a short secondary fills the empty five-hour slot",
       R"({"rate_limits":{"primary":{"used_percent":5,"window_minutes":10080},
           "secondary":{"used_percent":7,"window_minutes":300}}})",
       CodexWindows{UsageWindow{7.0, std::nullopt, false}, UsageWindow{5.0, std::nullopt, false}}},
      {"a second five-hour window is dropped",
       R"({"rate_limits":{"primary":{"used_percent":5},"secondary":{"used_percent":7,"window_minutes":300}}})",
       CodexWindows{UsageWindow{5.0, std::nullopt, false}, std::nullopt}},
      {"fractions are not integers; out-of-range resets_at falls through",
       R"({"rate_limits":{"primary":{"used_percent":5,"resets_at":1.5,"resets_in_seconds":60.0,"window_minutes":400.0},
           "secondary":{"used_percent":9,"resets_at":999999999999999,"resets_in_seconds":-36000}}})",
       CodexWindows{UsageWindow{5.0, std::nullopt, false}, UsageWindow{9.0, "2025-06-01T00:00:00Z", true}}},
      {"wrong kinds are skipped", R"({"rate_limits":{"primary":{"used_percent":"5"},"secondary":[1]}})", std::nullopt},
      {"no rate limits", R"({"rate_limits":[]})", std::nullopt},
      {"not even a payload object", R"("text")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_windows(parsed_agent_usage(c.payload), base, now), c.want) << c.name;
}

// Matching ignores slash direction and letter case, yet the remainder keeps its own slashes. The
// match must end at a separator or at the end of the path, so /home/mex is not inside /home/me. A
// home of slashes alone trims to nothing and then matches no path.
TEST(SysbarAgentUsage, HomeRelative) {
  struct Case {
    const char* path;
    const char* home;
    const char* want;
  } cases[] = {
      {"c:\\users\\me\\.claude", "C:\\Users\\me", "~\\.claude"},
      {"C:/Users/Me/.claude", "c:\\users\\me\\", "~/.claude"},
      {"~/.claude", "/home/me", "~/.claude"},
      {"/home/me/.codex", "/home/me/", "~/.codex"},
      {"/home/me", "/home/me", "~"},
      {"/home/mex/.codex", "/home/me", "/home/mex/.codex"},
      {"/home", "/home/me", "/home"},
      {"/x/.codex", "", "/x/.codex"},
      {"/x/.codex", "///", "/x/.codex"},
  };
  for (const auto& c : cases) EXPECT_EQ(home_relative(c.path, c.home), c.want) << c.path << " in " << c.home;
}

TEST(SysbarAgentUsage, ClaudeReportsNewestPerAccountWithinEightDays) {
  rez::testing::TempDir d;
  const fs::path loaded = d / "root/.rez-catalog/loaded";
  const std::string home = (d / "home").string();
  // The age is set after the write, since writing would move the modification time back to the
  // present.
  auto report = [&](const std::string& session, const std::string& body, std::int64_t ago_ms) {
    rez::testing::write_file(loaded / (session + ".json"), body);
    age(loaded / (session + ".json"), ago_ms);
  };
  // 41.26 must come out as 41.3, and a reset in the year 2000 is past whatever the clock says when
  // the test runs.
  const std::string five = R"("rateLimits":{"fiveHour":{"percent":41.26,"resetsAt":"2000-01-01T00:00:00Z"}})";
  report("aaaaaaaa-newest", R"({"at":"T1","account":")" + home + R"(/.claude-work",)" + five + "}", 1000);
  report("bbbbbbbb-older-same-account", R"({"at":"T2","account":")" + home + R"(/.claude-work",)" + five + "}", 2000);
  // A report without an account is listed under the home's .claude folder. The one after it, with
  // an empty account, must add no further entry, so its 4 percent appears nowhere.
  report("cccccccc-default", R"({"rateLimits":{"week":{"percent":3}}})", 3000);
  report("dddddddd-empty-account", R"({"account":"","rateLimits":{"week":{"percent":4}}})", 4000);
  // None of the next three yields an account: no windows, cut-off JSON, and a percent given as a
  // string.
  report("eeeeeeee-no-windows", R"({"account":"/other","rateLimits":{}})", 5000);
  report("ffffffff-broken", R"({"rateLimits":)", 6000);
  report("gggggggg-wrong-kind", R"({"account":"/x","rateLimits":{"week":{"percent":"3"}}})", 7000);
  // This is the youngest of the aged reports and would head the list if names starting with a dot
  // were read.
  report(".hidden", R"({"account":"/hidden","rateLimits":{"week":{"percent":3}}})", 100);
  // Nine and ten days lie beyond the eight-day limit, although both accounts are otherwise valid
  // and unique.
  report("hhhhhhhh-too-old", R"({"account":"/old","rateLimits":{"week":{"percent":3}}})", 9 * 86'400'000ll);
  report("iiiiiiii-older-still", R"({"account":"/older","rateLimits":{"week":{"percent":3}}})", 10 * 86'400'000ll);
  rez::testing::write_file(loaded / "notes.txt", R"({"account":"/txt","rateLimits":{"week":{"percent":3}}})");

  auto got = read_agent_usage(UsageSources{d / "root", home, d / "no-codex", now_ms()});
  ASSERT_EQ(got.size(), 2u);
  // The source keeps just the leading "aaaaaaaa" of the file name, and "T1" passes through
  // although it is no time. The 2-second-old report for this account is dropped.
  EXPECT_EQ(got[0], (AccountUsage{"claude", "~/.claude-work", UsageWindow{41.3, "2000-01-01T00:00:00Z", true},
                                  std::nullopt, "T1", "Claude Code session aaaaaaaa"}));
  EXPECT_EQ(got[1], (AccountUsage{"claude", "~/.claude", std::nullopt, UsageWindow{3.0, std::nullopt, false},
                                  std::nullopt, "Claude Code session cccccccc"}));
  // The two kinds of absence differ in the JSON: a missing window has no key, while a missing "at"
  // is written as null.
  EXPECT_EQ(json::to_json(got[1]),
            R"({"agent":"claude","account":"~/.claude","week":{"percent":3.0,"resetSince":false},"at":null,)"
            R"("source":"Claude Code session cccccccc"})");
}

TEST(SysbarAgentUsage, CodexNewestSessionLogWithRateLimits) {
  rez::testing::TempDir d;
  const fs::path sessions = d / "home/.codex/sessions";
  const std::string line_no_stamp =
      R"({"type":"event","payload":{"rate_limits":{"primary":{"used_percent":20,"resets_in_seconds":60}}}})";
  // The newest log carries no rate limits at all: the next one is read.
  rez::testing::write_file(sessions / "2025/09/18/rollout-c.jsonl", "{\"payload\":{}}\n{\"x\":1}\n");
  // Ages, day folders and file names all rank the logs c, b, a, so the expected order does not
  // depend on which of them decides.
  age(sessions / "2025/09/18/rollout-c.jsonl", 1000);
  // Its last rate-limit line has no time stamp: the file's time is the base.
  rez::testing::write_file(sessions / "2025/09/18/rollout-b.jsonl",
                           R"({"timestamp":"2025-09-18T10:00:00Z","payload":{"rate_limits":{"primary":{"used_percent":99}}}})"
                           "\n" +
                               line_no_stamp + "\r\n{\"rate_limits\": broken}\n");
  // The 99 percent line comes earlier in this log and must lose to the later 20 percent line. The
  // broken last line mentions rate_limits but is passed over, and the carriage return before it
  // does no harm.
  age(sessions / "2025/09/18/rollout-b.jsonl", 2000);
  // An older day with a line that would also do.
  rez::testing::write_file(sessions / "2025/09/17/rollout-a.jsonl",
                           R"({"payload":{"rate_limits":{"primary":{"used_percent":1}}}})");
  // Its 1 percent would show only if the search went on past rollout-b.
  age(sessions / "2025/09/17/rollout-a.jsonl", 3000);
  rez::testing::write_file(sessions / "2025/09/18/notes.json", "{}");

  // One value serves both readings and the check of the file time below, where now - 2000 stands
  // for the age given to rollout-b.
  const std::int64_t now = now_ms();
  auto got = read_agent_usage(UsageSources{d / "root", (d / "home").string(), sessions, now});
  ASSERT_EQ(got.size(), 1u);
  const auto& a = got[0];
  EXPECT_EQ(a.agent, "codex");
  EXPECT_EQ(a.account, "~/.codex");
  EXPECT_EQ(a.source, "Codex's newest session");
  ASSERT_TRUE(a.five_hour);
  EXPECT_EQ(a.five_hour->percent, 20.0);
  EXPECT_FALSE(a.week);
  ASSERT_TRUE(a.at);
  auto mtime = time::parse_timestamp(*a.at);
  ASSERT_TRUE(mtime);
  // The file's age and now come from separate clock readings and are cut to whole seconds, hence
  // the tolerance of two seconds.
  EXPECT_NEAR(static_cast<double>(mtime->secs), static_cast<double>((now - 2000) / 1000), 2.0);
  ASSERT_TRUE(a.five_hour->resets_at);
  auto reset = time::parse_timestamp(*a.five_hour->resets_at);
  ASSERT_TRUE(reset);
  // This one is exact, since both times derive from the same file time.
  EXPECT_EQ(reset->secs, mtime->secs + 60) << "resets_in_seconds counts from the file's time";

  // A rate-limit line further back than the last 512 KiB is not seen.
  rez::testing::write_file(sessions / "2025/09/19/rollout-d.jsonl",
                           R"({"payload":{"rate_limits":{"primary":{"used_percent":77}}}})"
                           "\n" +
                               std::string(600 * 1024, 'x') + "\n");
  // The new log is the most recent, but 600 KiB of filler push its 77 percent line out of the part
  // that is read. It then counts as a log without limits, and rollout-b answers again.
  auto again = read_agent_usage(UsageSources{d / "root", (d / "home").string(), sessions, now});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].five_hour->percent, 20.0);
}

// Missing folders are no error: the list is empty but still written, and the unset error has no
// key.
TEST(SysbarAgentUsage, NothingOnDiskIsAnEmptyList) {
  rez::testing::TempDir d;
  AgentUsageReply reply;
  reply.accounts = read_agent_usage(UsageSources{d / "root", (d / "home").string(), d / "none/sessions", now_ms()});
  EXPECT_EQ(json::to_json(reply), R"({"accounts":[]})");
}
