// Rollouts found in a sessions folder the test writes.
#include "orchestration/session_handoff_fresh/codex.hpp"
#include "orchestration/session_handoff_fresh/terminal_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "seats/claude_sessions/claude_sessions.hpp"
#include "terminals/hook_channel/registry.hpp"

namespace {

namespace hf = rez::session_handoff_fresh;
namespace fs = std::filesystem;

// Milliseconds since the system clock's epoch, the unit in which the searches take a terminal's
// start.
std::int64_t now_ms_codex() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes the file with the present moment as its modification time; tests that need another time
// call written_at afterwards.
void rollout(const fs::path& p, const std::string& first_line, const std::string& rest = "") {
  fs::create_directories(p.parent_path());
  rez::testing::write_file(p, first_line + "\n" + rest);
}

void written_at(const fs::path& p, std::int64_t ms) {
  // The file clock may count from another epoch than the system clock, so the time is built on the
  // system clock and then converted.
  const auto sys = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

// A rollout's name as Codex writes it, with a session id made from `n`.
std::string rollout_name(int n) {
  // 24 characters of fixed prefix, 12 digits and the closing zero make 37. The zero padding makes
  // the names sort in the order of n.
  char id[37];
  std::snprintf(id, sizeof id, "0199a1b2-c3d4-7e5f-8a9b-%012d", n);
  return std::string("rollout-2026-12-20T10-00-00-") + id + ".jsonl";
}

// One terminal after another asks for a rollout in the same folder, with decoys that must be
// passed over. The order of the calls matters, because each successful lookup records a file that
// later ones cannot get.
TEST(CodexRollout, TheFirstWrittenAfterTheStartKeptPerTerminalNeverGivenTwice) {
  rez::testing::TempDir d;
  const fs::path s = d.path() / "sessions";
  const fs::path day = s / "2026/12/20";
  const std::string in_r = R"({"type":"session_meta","payload":{"cwd":"/work/r"}})";
  // A minute in the past, so files left with their real write time also fall after the start and
  // are refused for their content or place alone.
  const std::int64_t start = now_ms_codex() - 60'000;
  rollout(day / rollout_name(1), in_r);
  written_at(day / rollout_name(1), start + 2'000);
  rollout(day / rollout_name(2), in_r);
  written_at(day / rollout_name(2), start + 1'000);  // written first: chosen first
  rollout(day / rollout_name(3), in_r);
  // 300 ms before the start is more than the 250 ms of slack.
  written_at(day / rollout_name(3), start - 300);  // too early
  // Another working folder, and below it one that is a number instead of a string.
  rollout(day / rollout_name(4), R"({"payload":{"cwd":"/work/other"}})");
  rollout(day / rollout_name(5), R"({"payload":{"cwd":7}})");
  // The folder recorded inside matches, but the name carries no session id to take.
  rollout(day / "rollout-without-an-id.jsonl", in_r);
  rollout(day / "deep" / rollout_name(6), in_r);  // below a day folder

  EXPECT_EQ(hf::find_codex_rollout(s, "t1", "/work/r", start), day / rollout_name(2));
  // Rollout 2 is already t1's, so t2 gets the next one by write time, rollout 1.
  EXPECT_EQ(hf::find_codex_rollout(s, "t2", "/work/r", start), day / rollout_name(1));
  // Asking again gives the recorded file, although rollout 2 would now be skipped for any other
  // terminal.
  EXPECT_EQ(hf::find_codex_rollout(s, "t1", "/work/r", start), day / rollout_name(2));
  EXPECT_FALSE(hf::find_codex_rollout(s, "t3", "/work/r", start));  // both are given
  EXPECT_FALSE(hf::find_codex_rollout(s, "t4", "/work/nowhere", start));
  // 200 ms early still counts; a folder written with backslashes is the same.
  rollout(day / rollout_name(7), R"({"cwd":"\\work\\r"})");
  written_at(day / rollout_name(7), start - 200);
  const auto found = hf::codex_candidates(s, "/work/r", start);
  // Rollouts 7, 2 and 1, ordered by write time. The candidate list takes no account of what has
  // been given out, so files held by t1 and t2 appear in it.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found.front().file, day / rollout_name(7));
  // The id is read from the file's name; nothing in the file's content holds it.
  EXPECT_EQ(found.front().id, "0199a1b2-c3d4-7e5f-8a9b-000000000007");
}

// Both limits are checked with a start of 0, so write times exclude nothing and only the day
// folders and file names decide.
TEST(CodexRollout, OnlyTheNewestFortyFilesOfTheNewestThreeDaysAreRead) {
  rez::testing::TempDir d;
  const fs::path s = d.path() / "sessions";
  const std::string in_r = R"({"payload":{"cwd":"/w"}})";
  // Four days: the oldest is never read.
  rollout(s / "2026/11/30" / rollout_name(900), in_r);
  rollout(s / "2026/12/01" / rollout_name(901), in_r);
  rollout(s / "2026/12/02" / rollout_name(902), in_r);
  // Three days exist so far, and all are read even though they span two months.
  EXPECT_EQ(hf::codex_candidates(s, "/w", 0).size(), 3u);
  // A fourth day in a new year pushes out 2026/11/30, so years and months count in the order, not
  // just the day's number.
  rollout(s / "2027/01/01" / rollout_name(903), in_r);
  auto three = hf::codex_candidates(s, "/w", 0);
  ASSERT_EQ(three.size(), 3u);
  for (const auto& c : three) EXPECT_NE(c.file.parent_path().filename(), "30");
  // A newest day of fifty files: its forty newest names, and no other day.
  for (int n = 0; n < 50; ++n) rollout(s / "2027/01/02" / rollout_name(n), in_r);
  const auto forty = hf::codex_candidates(s, "/w", 0);
  // The fifty files of the newest day alone use up the limit of forty, which leaves nothing for
  // older days.
  ASSERT_EQ(forty.size(), 40u);
  for (const auto& c : forty) {
    EXPECT_EQ(c.file.parent_path().filename(), "02");
    // Names 0 to 49 exist and the forty newest are 10 to 49. Comparing the ids as text works
    // because their digits are padded to equal length.
    EXPECT_GE(c.id, "0199a1b2-c3d4-7e5f-8a9b-000000000010");
  }
}

TEST(CodexRollout, TheFirstUserMessage) {
  rez::testing::TempDir d;
  const fs::path r = d.path() / "r.jsonl";
  // Before the wanted message come a payload without a type, a line that is not JSON and a user
  // message whose text is a number; none of them may end the search.
  rollout(r, R"({"type":"session_meta","payload":{"cwd":"/w"}})",
          "not json\n"
          R"({"type":"event_msg","payload":{"type":"user_message","message":7}})" "\n"
          R"({"type":"event_msg","payload":{"type":"user_message","message":"rename the flag"}})" "\n"
          R"({"type":"event_msg","payload":{"type":"user_message","message":"second"}})" "\n");
  EXPECT_EQ(hf::codex_first_request(r), "rename the flag");
  EXPECT_EQ(hf::codex_brief("rename the flag", r),
            "The first thing this Codex session was asked:\n\nrename the flag\n\nIts rollout is at " + r.string() + ".");
  const fs::path none = d.path() / "none.jsonl";
  rollout(none, R"({"type":"session_meta","payload":{"cwd":"/w"}})");
  // A rollout without a user message and a missing file both answer none rather than an empty
  // text.
  EXPECT_FALSE(hf::codex_first_request(none));
  EXPECT_FALSE(hf::codex_first_request(d.path() / "missing.jsonl"));
}


// A terminal's session: Codex's from the sessions folder, Claude Code's from
// the hooks' record of its tab; kinds that cannot be checked answer yes.
TEST(TerminalSession, FoundAndCheckedByKind) {
  rez::testing::TempDir d;
  // Points the Codex home at the temporary folder, so the lookups by kind find the rollout written
  // here.
  rez::testing::ScopedEnv home{"CODEX_HOME", (d.path() / "codex").string()};
  const fs::path day = d.path() / "codex/sessions/2026/12/20";
  rollout(day / rollout_name(1), R"({"payload":{"cwd":"/work/r"}})");
  const std::string codex_id = "0199a1b2-c3d4-7e5f-8a9b-000000000001";
  // The file was written just now: a start one minute ago accepts it, while a start one minute
  // ahead makes it too early.
  EXPECT_EQ(hf::find_for_terminal("codex", "/work/r", std::nullopt, now_ms_codex() - 60'000), codex_id);
  EXPECT_FALSE(hf::find_for_terminal("codex", "/work/r", std::nullopt, now_ms_codex() + 60'000));
  EXPECT_TRUE(hf::is_terminal_session("codex", codex_id, "/work/r", std::nullopt));
  // Same form of id, but no rollout carries the number 9.
  EXPECT_FALSE(hf::is_terminal_session("codex", "0199a1b2-c3d4-7e5f-8a9b-000000000009", "/work/r", std::nullopt));

  // Claude Code: nothing without a terminal; the hooks' open session of the
  // terminal's tab (no tab: its id) in that folder.
  const std::string claude_id = "6a1f7c2e-0b3d-4e5f-9a8b-7c6d5e4f3a2b";
  EXPECT_FALSE(hf::find_for_terminal("claude", "/work/r", std::nullopt, 0));
  // No hook has recorded term-x yet, so naming a terminal is not enough.
  EXPECT_FALSE(hf::find_for_terminal("claude", "/work/r", std::string("term-x"), 0));
  // Records a session for the folder and tab directly, standing in for what the hooks would
  // report. The lookups after it depend on this entry.
  const auto now = now_ms_codex();
  (void)rez::hooks::update_entry({rez::hooks::normal_folder("/work/r"), claude_id}, now,
                                 [&](const std::optional<rez::hooks::StatusEntry>&) {
                                   auto e = rez::hooks::new_status_entry(rez::hooks::normal_folder("/work/r"),
                                                                         claude_id, now);
                                   e.tab_id = "term-x";
                                   e.title = "Work";
                                   return std::optional<rez::hooks::StatusEntry>(e);
                                 });
  EXPECT_EQ(hf::find_for_terminal("claude", "/work/r", std::string("term-x"), 0), claude_id);
  // The tab matches but the folder does not, and both are needed.
  EXPECT_FALSE(hf::find_for_terminal("claude", "/work/other", std::string("term-x"), 0));
  EXPECT_TRUE(hf::is_terminal_session("claude", claude_id, "/work/r", std::string("term-x")));
  // Not the terminal's, and no index knows it.
  rez::testing::ScopedEnv projects{"REZ_CLAUDE_PROJECTS_DIR", (d.path() / "claude").string()};
  rez::claude_sessions::forget_listing();
  // The recorded entry belongs to term-x, so for term-y the answer rests on the session index,
  // which has nothing under the temporary folder.
  EXPECT_FALSE(hf::is_terminal_session("claude", claude_id, "/work/r", std::string("term-y")));
  rez::claude_sessions::forget_listing();
  rez::hooks::clear_tables();

  EXPECT_FALSE(hf::find_for_terminal("gemini", "/work/r", std::string("term-x"), 0));
  EXPECT_TRUE(hf::is_terminal_session("gemini", "anything", "/work/r", std::nullopt));
}

}  // namespace
