/*
 * Checks the capture of agent edits inside the test process, against temporary projects roots and
 * real git repositories. Events and session records are built as JSON and handed to the capture
 * functions at each level: a single event, a writer's job, the queued intake, one session, a list
 * of sessions and the catch-up sweep. Results are read from the returned outcome or from the
 * .jsonl lines of the store. Recent edits, pending snapshots, the writers' clock and the queue
 * counters outlive a single fixture, so tests use their own session ids, compare drop counts with
 * an earlier reading and put the clock back.
 */
#include "seats/agent_changes/capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "seats/agent_changes/store.hpp"

namespace rez::agent_changes {
namespace {

namespace fs = std::filesystem;

// A projects root with project p1 whose repository is a real git repo.
struct CaptureProject {
  // The projects root and the repository are separate folders, so an event's working folder
  // reaches p1 through the "repo" entry of project.json and not by lying under the root.
  rez::testing::TempDir root;
  rez::testing::TempDir repo_dir;
  // Symlinks are resolved first, since a temporary folder may be reached through one and paths are
  // compared with those git reports. It is initialised from repo_dir and so must stay declared
  // after it.
  fs::path repo = fs::canonical(repo_dir.path());
  // A non-empty extra_meta is pasted right after the repo value inside the meta object, so it has
  // to start with a comma.
  explicit CaptureProject(std::string_view extra_meta = "") {
    // The empty commit gives the repository a HEAD, and the identity passed with -c lets the
    // commit work on a machine without a git configuration.
    const auto r = rez::testing::run_shell("git init -q " + repo.string() + " && git -C " + repo.string() +
                                           " -c user.email=a@b -c user.name=a commit -q --allow-empty -m init");
    EXPECT_EQ(r.code, 0) << r.err;
    rez::testing::write_file(root / "p1/project.json", R"({"meta":{"id":"p1","title":"P1","repo":")" +
                                                           repo.string() + "\"" + std::string(extra_meta) + "}}");
  }
  HistorySettings settings(std::int64_t now = 1'000'000) { return take_settings(root.path(), now); }
  // Builds the event alone and writes no file; a test that wants the file on disk writes it itself
  // before handing the event in.
  json::Value write_event(const std::string& session, const std::string& file, const std::string& call) {
    return *json::parse(R"({"hook_event_name":"PostToolUse","tool_name":"Write","session_id":")" + session +
                        R"(","tool_use_id":")" + call + R"(","cwd":")" + repo.string() +
                        R"(","tool_input":{"file_path":")" + (repo / file).string() +
                        R"(","content":"hello\n"},"tool_response":{}})");
  }
  // The "PreToolUse" and "PostToolUse" events of one shell call must be built with the same
  // session and call, as the snapshots are paired by them.
  json::Value bash_event(const std::string& event, const std::string& session, const std::string& call) {
    return *json::parse(R"({"hook_event_name":")" + event + R"(","tool_name":"Bash","session_id":")" + session +
                        R"(","tool_use_id":")" + call + R"(","cwd":")" + repo.string() +
                        R"(","tool_input":{"command":"make"}})");
  }
  // Every line of the project's change store.
  std::vector<std::string> stored_lines() {
    std::vector<std::string> out;
    const fs::path store = store_root(root / "p1");
    std::error_code ec;
    // No store folder means nothing has been recorded yet, so pollers may call this before the
    // writer's first write.
    if (!fs::exists(store, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(store, ec); it != fs::recursive_directory_iterator(); ++it)
      if (it->path().extension() == ".jsonl") {
        std::ifstream in(it->path());
        for (std::string line; std::getline(in, line);)
          if (!line.empty()) out.push_back(line);
      }
    return out;
  }
};

TEST(AgentChangeCapture, TheSwitchReadsOnlyItsOffWords) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Spaces around a word are trimmed but its case counts: " off " turns capture off, while "Off"
  // and "OFF" leave it on. Unset, empty and unknown values leave it on too.
  const Case cases[] = {{std::nullopt, true}, {" off ", false}, {"0", false},     {"no", false}, {"false", false},
                        {"Off", true},        {"disabled", true}, {"", true},     {"OFF", true}};
  for (const auto& c : cases) {
    rez::testing::ScopedEnv e("REZ_AGENT_CHANGES", c.value);
    EXPECT_EQ(enabled(), c.on) << c.value.value_or("(unset)");
  }
}

TEST(AgentChangeCapture, ScopesOfWorkingFolders) {
  rez::testing::TempDir root;
  // p1 alone gets a folder under the root. p2 is listed below without one, which is what makes its
  // scope fail later.
  fs::create_directories(root / "p1");
  HistorySettings s;
  s.root = root.path();
  // The second entry lies inside the first, so a folder under .wt/feature matches both and the
  // longer one must win, whatever its place in the list.
  s.entries = {{"p1", std::nullopt, "/work/shop"}, {"p1", "feature", "/work/shop/.wt/feature"}, {"p2", std::nullopt, "/work/other"}};
  auto deep = resolve_scope(s, "/work/shop/.wt/feature/src");
  ASSERT_TRUE(deep) << deep.error().message;
  EXPECT_EQ(deep->project, "p1");
  EXPECT_EQ(deep->name, "feature");
  EXPECT_EQ(deep->folder, "/work/shop/.wt/feature");
  // The matched worktree gives the scope its folder and name, but the changes go to the project's
  // own folder under the root.
  EXPECT_EQ(deep->store_folder, root / "p1");
  EXPECT_EQ(resolve_scope(s, "/elsewhere").error().message, "outside any project, and history.recordMachineScope is off");
  // "/work/shopping" starts with the text "/work/shop" without lying in that folder, so a plain
  // prefix comparison would wrongly give p1.
  EXPECT_EQ(resolve_scope(s, "/work/shopping").error().message, "outside any project, and history.recordMachineScope is off");
  EXPECT_EQ(resolve_scope(s, "/work/other/x").error().message, "project p2 has no folder under the projects root");
  s.history_off.insert("p1");
  EXPECT_EQ(resolve_scope(s, "/work/shop").error().message, "history.record is off for p1");
  // With the machine scope on, a folder outside every project is accepted: the store is the
  // projects root itself, and the scope's folder is the working folder as given.
  s.machine_scope = true;
  auto machine = resolve_scope(s, "/elsewhere/x");
  ASSERT_TRUE(machine);
  EXPECT_FALSE(machine->project);
  EXPECT_EQ(machine->store_folder, root.path());
  EXPECT_EQ(machine->folder, "/elsewhere/x");
}

TEST(AgentChangeCapture, EditToolsAndShellCallsAreRecorded) {
  CaptureProject p;
  const HistorySettings s = p.settings();
  const HookContext who{"seat-1", "orch-1", std::nullopt, std::nullopt};
  rez::testing::write_file(p.repo / "a.txt", "hello\n");
  auto o = capture_tool_call(s, who, p.write_event("s1", "a.txt", "t1"), 1'000'000);
  ASSERT_EQ(o.stored.size(), 1u) << o.reason.value_or("") << (o.errors.empty() ? "" : o.errors[0]);
  EXPECT_EQ(o.stored[0].path, "a.txt");
  EXPECT_EQ(o.stored[0].seat, "seat-1");
  // The window is half open: 119,000 ms after the edit still counts as recent, 120,000 ms does
  // not. The session is part of the key, so s2 has no recent edit of the same path.
  EXPECT_TRUE(recently_recorded("s1", "a.txt", 1'000'000 + 119'000));
  EXPECT_FALSE(recently_recorded("s1", "a.txt", 1'000'000 + 120'000));
  EXPECT_FALSE(recently_recorded("s2", "a.txt", 1'000'000));
  // The same event again is recorded once.
  EXPECT_EQ(capture_tool_call(s, who, p.write_event("s1", "a.txt", "t1"), 1'000'001).already, 1u);

  // A shell call: the tree before and after.
  EXPECT_FALSE(capture_tool_call(s, who, p.bash_event("PreToolUse", "s1", "b1"), 1'000'100).reason);
  // Written between the two events, so it is missing from the first snapshot and present in the
  // second; that difference is what the shell call is credited with.
  rez::testing::write_file(p.repo / "built.txt", "out\n");
  o = capture_tool_call(s, who, p.bash_event("PostToolUse", "s1", "b1"), 1'000'200);
  ASSERT_EQ(o.stored.size(), 1u) << o.reason.value_or("");
  EXPECT_EQ(o.stored[0].path, "built.txt");
  EXPECT_EQ(o.stored[0].tool, "Bash");
  // a.txt changed too, but an edit tool of the session recorded it a moment ago.

  struct Case {
    std::string event, reason;
  };
  const std::string cwd = p.repo.string();
  // The rows also pin the order of the checks. "/x" lies in no project, yet those rows give their
  // own reason, so session, call id and kind of event are judged before the scope. A session id
  // with a dot or of 65 characters is treated like a missing one.
  const Case cases[] = {
      {json::write(p.bash_event("PostToolUse", "s1", "never")), "no snapshot was taken before the call"},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Bash","cwd":")" + cwd + R"(","tool_use_id":"x"})",
       "no session or folder"},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Bash","session_id":"a.b","cwd":"/x","tool_use_id":"x"})",
       "no session or folder"},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Bash","session_id":")" + std::string(65, 's') +
           R"(","cwd":"/x","tool_use_id":"x"})",
       "no session or folder"},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Bash","session_id":"s","cwd":"/x","tool_use_id":""})",
       "no tool_use_id to pair the snapshots by"},
      {R"({"hook_event_name":"PostToolUse","tool_name":"Edit","session_id":"s"})", "no cwd"},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Edit","session_id":"s","cwd":"/x"})", "not the end of an edit tool"},
      {R"({"hook_event_name":"PostToolUse","tool_name":"Read","session_id":"s","cwd":"/x"})", "not the end of an edit tool"},
      {R"({"hook_event_name":"PostToolUse","tool_name":"Write","session_id":"s","cwd":"/nowhere"})",
       "outside any project, and history.recordMachineScope is off"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(capture_tool_call(s, who, *json::parse(c.event), 1'000'300).reason, c.reason) << c.event;
}

TEST(AgentChangeCapture, TheSixtyFifthPendingSnapshotPushesOutTheOldest) {
  CaptureProject p;
  const HistorySettings s = p.settings();
  // Calls c0 to c64 make 65 snapshots against a limit of 64, so the arrival of c64 pushes out c0.
  // c1 is then the oldest one left and must still find its pair, which shows that exactly one was
  // dropped.
  for (int i = 0; i < 65; ++i) capture_tool_call(s, {}, p.bash_event("PreToolUse", "s9", "c" + std::to_string(i)), 1);
  EXPECT_EQ(capture_tool_call(s, {}, p.bash_event("PostToolUse", "s9", "c0"), 2).reason,
            "no snapshot was taken before the call");
  EXPECT_FALSE(capture_tool_call(s, {}, p.bash_event("PostToolUse", "s9", "c1"), 2).reason);
}

TEST(AgentChangeCapture, WritersCacheSettingsAndFoldersOutsideEveryProject) {
  CaptureProject p;
  std::int64_t now = 5'000'000;
  // The clock holds a reference to the local now, so moving the variable moves the writers' time.
  // It has to be unset before this test returns.
  set_clock_for_tests([&] { return now; });
  WriterCaches caches;
  rez::testing::TempDir outside;
  const std::string event = R"({"hook_event_name":"PostToolUse","tool_name":"Write","session_id":"s","cwd":")" +
                            outside.path().string() + R"(","tool_input":{"file_path":"x","content":"y"}})";
  const WriterJob job{{}, *json::parse(event), 10, p.root.path()};
  EXPECT_EQ(process_payload(job, caches).reason, "outside any project, and history.recordMachineScope is off");
  const std::int64_t taken = caches.settings->taken_ms;
  // 30,000 ms after the first look the folder is still remembered as outside, for which the limit
  // is 60,000 ms. The job is passed over without a reason, unlike the first time.
  now += 30'000;
  EXPECT_FALSE(process_payload(job, caches).reason);  // the folder is known to be outside
  // 30,000 + 30,001 = 60,001 ms since the first look, just past the limit, so the folder is
  // resolved again and the reason comes back. The settings are past their 30,000 ms as well, hence
  // the later taken_ms.
  now += 30'001;
  EXPECT_TRUE(process_payload(job, caches).reason);  // looked at again after a minute
  EXPECT_GT(caches.settings->taken_ms, taken);
  // A project added since: the retry with fresh settings finds it.
  rez::testing::write_file(p.root / "p2/project.json",
                           R"({"meta":{"id":"p2","title":"P2","repo":")" + outside.path().string() + R"("}})");
  // Forgetting the folder makes the next job resolve it again; otherwise the remembered answer
  // would hide the new project.
  caches.outside.clear();
  // 6,000 ms is under the 30,000 ms at which settings expire but over the 5,000 ms after which a
  // failed match may take them afresh, so p2 can be found only through that retry.
  now += 6'000;
  auto found = process_payload(job, caches);
  EXPECT_NE(found.reason.value_or(""), "outside any project, and history.recordMachineScope is off");
  // An empty function brings back the real clock and lets go of the reference to now.
  set_clock_for_tests({});
}

TEST(AgentChangeCapture, SessionsAreCapturedByTheirProgram) {
  CaptureProject p;
  const HistorySettings s = p.settings();
  AgentSession gemini{"gemini", "g1", std::nullopt, 0, 0, p.repo.string()};
  EXPECT_EQ(capture_session(s, gemini, 1).reason, "no transcript reader for gemini yet");
  // The missing folder is reported although the session has no transcript either: without a folder
  // there is no scope to store into.
  AgentSession bare{"claude", "c1", std::nullopt, 0, 0, std::nullopt};
  EXPECT_EQ(capture_session(s, bare, 1).reason, "the session names no folder");
  // Antigravity's edits come from the working tree, at most 100 of them.
  for (int i = 0; i < 150; ++i) rez::testing::write_file(p.repo / ("f" + std::to_string(i) + ".txt"), "x\n");
  // 150 new files are waiting in the tree, so the 100 stored below come from the limit and not
  // from a lack of changes.
  AgentSession agy{"antigravity", "a1", std::nullopt, 0, 0, p.repo.string()};
  auto o = capture_session(s, agy, 1);
  EXPECT_EQ(o.stored.size(), 100u) << o.reason.value_or("");
  ASSERT_FALSE(o.stored.empty());
  EXPECT_EQ(o.stored[0].tool, "git-snapshot");
  // The stored cli is "agy", not the session's kind "antigravity", so code matching changes to
  // sessions cannot compare the two directly.
  EXPECT_EQ(o.stored[0].cli, "agy");
  // A folder of the project that is not a git repository.
  fs::create_directories(p.root / "p1/sub");
  // The folder lies under p1's own folder, so its scope is found and the capture gets as far as
  // reading the tree, where it fails for want of a repository.
  AgentSession loose{"antigravity", "a2", std::nullopt, 0, 0, (p.root / "p1/sub").string()};
  EXPECT_EQ(capture_session(s, loose, 1).reason, "the working tree could not be read (not a git repository, or too big)");
  // Codex's edits come from its rollout's patch calls, stored in the
  // project of the session's folder.
  const fs::path rollout = p.root / "rollout-cx.jsonl";
  // Each JSON line ends with the "\n" literal outside the raw string; the \n sequences inside are
  // escapes in the patch text. Mixing them up would break the record into invalid lines.
  rez::testing::write_file(
      rollout, R"({"type":"session_meta","payload":{"id":"cx9","cwd":")" + p.repo.string() + R"("}})" "\n"
               R"({"timestamp":"2026-01-02T10:00:00Z","type":"response_item","payload":{"type":"custom_tool_call","name":"apply_patch","call_id":"c1","input":"*** Begin Patch\n*** Add File: made.txt\n+hi\n*** End Patch"}})" "\n");
  AgentSession codex{"codex", "cx9", rollout, 0, 0, p.repo.string()};
  auto c = capture_session(s, codex, 1);
  ASSERT_EQ(c.stored.size(), 1u) << c.reason.value_or("") << (c.errors.empty() ? "" : c.errors[0]);
  EXPECT_EQ(c.stored[0].path, "made.txt");
  EXPECT_EQ(c.stored[0].cli, "codex");
  EXPECT_EQ(c.stored[0].op, ChangeOp::Create);
  // The key is built on the patch call's id, c1, which lets a later reading of the same rollout
  // recognise the edit as already held.
  EXPECT_EQ(c.stored[0].key, "c1#1");
}

// A row as the sessions' history would list it. Leaving out the file gives an empty path, for
// sessions that should be passed over or skipped before any transcript matters.
claude_sessions::SessionSummary listed(std::string id, std::string agent, std::optional<std::string> cwd,
                                       std::int64_t modified_at, std::string file = {}) {
  claude_sessions::SessionSummary row;
  row.id = std::move(id);
  row.agent = std::move(agent);
  row.cwd = std::move(cwd);
  row.modified_at = modified_at;
  row.file_path = std::move(file);
  return row;
}

TEST(AgentChangeCapture, TheCatchUpReadsRecentSessionsOnceAfterTheirLastActivity) {
  CaptureProject p;
  const HistorySettings s = p.settings();
  const fs::path rollout = p.root / "rollout-cu.jsonl";
  rez::testing::write_file(
      rollout, R"({"type":"session_meta","payload":{"id":"cu1","cwd":")" + p.repo.string() + R"("}})" "\n"
               R"({"timestamp":"2026-01-02T10:00:00Z","type":"response_item","payload":{"type":"custom_tool_call","name":"apply_patch","call_id":"c1","input":"*** Begin Patch\n*** Add File: missed.txt\n+hi\n*** End Patch"}})" "\n");
  const std::int64_t now = clock::now_unix_ms();
  // "old" points at the same rollout as "cu1" and is 1 ms past the 9 hours, so a sweep that
  // wrongly took it in would show up as a second session.
  std::vector<claude_sessions::SessionSummary> rows = {
      listed("cu1", "codex", p.repo.string(), now - 1000, rollout.string()),
      listed("old", "codex", p.repo.string(), now - kCatchUpWindowMs - 1, rollout.string()),  // not looked at
      listed("bare", "claude", std::nullopt, now),                                           // passed over
      listed("away", "claude", "/nowhere", now),                                            // skipped: no scope
      listed("gem", "gemini", p.repo.string(), now),                                         // skipped: no reader
  };
  struct Want {
    std::uint64_t sessions, edits, already, skipped;
  };
  // The rows are captured by reference, so a change to modified_at between two calls is seen by
  // the next sweep.
  auto sweep = [&](const Want& w, const char* what) {
    const CatchUpCounts c = catch_up_sweep(s, rows, now);
    EXPECT_EQ(c.sessions, w.sessions) << what;
    EXPECT_EQ(c.edits, w.edits) << what;
    EXPECT_EQ(c.already, w.already) << what;
    EXPECT_EQ(c.skipped, w.skipped) << what;
    EXPECT_EQ(c.failed, 0u) << what;
  };
  // The two skipped are "away" and "gem". "old" and "bare" add to no count at all, which is how
  // passing over differs from skipping.
  sweep({1, 1, 0, 2}, "the first sweep reads the codex session");
  ASSERT_EQ(p.stored_lines().size(), 1u);
  sweep({0, 0, 0, 2}, "captured since its last activity: passed over");
  // The new activity is 120,000 ms after now, beyond the 60,000 ms of slack behind the last
  // capture, so the session is due again. The rollout itself has not changed, so its one edit
  // comes back as already held.
  rows[0].modified_at = now + 2 * kCaughtUpSlackMs;
  sweep({1, 0, 1, 2}, "active again: read again, its edit already held");
  EXPECT_EQ(p.stored_lines().size(), 1u);

  // At most 200 sessions a sweep, the newest first.
  std::vector<claude_sessions::SessionSummary> many;
  // None of these folders has a scope, so each session the sweep reaches adds one to skipped, and
  // that count shows the limit of 200. All 250 are milliseconds old, so the time window removes
  // none.
  for (int i = 0; i < 250; ++i) many.push_back(listed("m" + std::to_string(i), "claude", "/nowhere", now - i));
  EXPECT_EQ(catch_up_sweep(s, many, now).skipped, 200u);

  EXPECT_EQ(catch_up_line({2, 5, 1, 3, 0}, 7),
            "catch-up: read 2 session(s), stored 5 edit(s), 1 already had, 3 skipped, 0 failed; 7 hook payload(s) "
            "dropped since start");
}

// A session whose edits cannot be stored is named with its error, and is
// read again on the next sweep (its index is not stamped).
TEST(AgentChangeCapture, TheCatchUpNamesTheSessionsItCouldNotStore) {
  CaptureProject p;
  const fs::path rollout = p.root / "rollout-bad.jsonl";
  rez::testing::write_file(
      rollout, R"({"type":"session_meta","payload":{"id":"cx9","cwd":")" + p.repo.string() + R"("}})" "\n"
               R"({"timestamp":"2026-01-02T10:00:00Z","type":"response_item","payload":{"type":"custom_tool_call","name":"apply_patch","call_id":"c1","input":"*** Begin Patch\n*** Add File: kept.txt\n+hi\n*** End Patch"}})" "\n");
  // The store's folder is taken by a file: nothing can be written there.
  rez::testing::write_file(store_root(p.root / "p1"), "not a folder");
  const HistorySettings s = p.settings();
  const std::int64_t now = clock::now_unix_ms();
  const std::vector<claude_sessions::SessionSummary> rows = {
      listed("cx9", "codex", p.repo.string(), now - 1000, rollout.string()),
      listed("gem", "gemini", p.repo.string(), now),  // nothing to read: skipped, not failed
  };
  // A capture stamp left by the first pass would make the second pass over the session, whose
  // activity was a second ago, and sessions would be 0.
  for (const char* pass : {"first sweep", "second sweep"}) {
    const CatchUpCounts c = catch_up_sweep(s, rows, now);
    EXPECT_EQ(c.sessions, 1u) << pass;
    EXPECT_EQ(c.skipped, 1u) << pass;
    // How many errors one failed session gives is left open, which is why the expected line below
    // allows for a second failure.
    EXPECT_GE(c.failed, 1u) << pass;
    ASSERT_EQ(c.failures.size(), c.failed) << pass;
    EXPECT_TRUE(c.failures[0].starts_with("cx9: ")) << c.failures[0];
    const auto line = catch_up_failures_line(c);
    ASSERT_TRUE(line) << pass;
    EXPECT_EQ(*line, "catch-up: " + c.failures[0] + (c.failures.size() > 1 ? "; " + c.failures[1] : ""))
        << *line;
  }
  EXPECT_FALSE(catch_up_failures_line(CatchUpCounts{}));
  CatchUpCounts many;
  // The failed count stays 0 here, so the line must be made from the list itself: 12 entries, the
  // first 10 named, 12 - 10 = 2 left for "and 2 more".
  for (int i = 0; i < 12; ++i) many.failures.push_back("s" + std::to_string(i) + ": e");
  const auto cut = catch_up_failures_line(many);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->starts_with("catch-up: s0: e; s1: e; ")) << *cut;
  EXPECT_TRUE(cut->ends_with("s9: e and 2 more")) << *cut;
}

// Several sessions in order: a snapshot kept by its place, nothing to read
// counted as skipped, and the loop ends at an entry marked as the list's end.
TEST(AgentChangeCapture, CaptureAllStopsAtTheEndOfListMark) {
  CaptureProject p;
  const HistorySettings s = p.settings();
  // The rollouts share the call id c1 and differ in session id, so the test also relies on equal
  // call ids in different sessions being kept as separate edits.
  auto write_rollout = [&](const std::string& id, const std::string& file) {
    const fs::path path = p.root / ("rollout-" + id + ".jsonl");
    rez::testing::write_file(
        path, R"({"type":"session_meta","payload":{"id":")" + id + R"(","cwd":")" + p.repo.string() + R"("}})" "\n"
              R"({"timestamp":"2026-01-02T10:00:00Z","type":"response_item","payload":{"type":"custom_tool_call","name":"apply_patch","call_id":"c1","input":"*** Begin Patch\n*** Add File: )" +
                  file + R"(\n+hi\n*** End Patch"}})" "\n");
    return path;
  };
  std::vector<AgentSession> list = {
      {"codex", "a1", write_rollout("a1", "one.txt"), 0, 0, p.repo.string()},
      {"gemini", "g1", std::nullopt, 0, 0, p.repo.string()},
      {"codex", "a2", write_rollout("a2", "two.txt"), 0, 0, p.repo.string()},
      {"codex", "end", std::nullopt, 0, 0, std::nullopt, true},
      {"codex", "a3", write_rollout("a3", "three.txt"), 0, 0, p.repo.string()},
  };
  const CapturedAll all = capture_all(s, list, 1'000'000);
  ASSERT_EQ(all.captured.size(), 2u);
  EXPECT_EQ(all.captured[0].first, 0u);
  // The place is counted over the whole list, skipped entries included, so a caller can look up
  // the session an outcome belongs to: a2 is at 2 because the gemini session holds 1.
  EXPECT_EQ(all.captured[1].first, 2u);
  ASSERT_EQ(all.captured[1].second.stored.size(), 1u);
  EXPECT_EQ(all.captured[1].second.stored[0].path, "two.txt");
  // Just the gemini session; the end mark is neither captured nor counted as skipped.
  EXPECT_EQ(all.skipped, 1u);
  EXPECT_TRUE(all.failures.empty()) << all.failures[0];
  EXPECT_EQ(p.stored_lines().size(), 2u) << "nothing after the mark is read";
  // Without the mark the entry still has no folder, so it becomes the second skipped one and the
  // loop goes on to a3.
  list[3].ends_list = false;  // without the mark: a session with nothing to read, and the one after it
  const CapturedAll rest = capture_all(s, list, 1'000'000);
  // a1 and a2 count as captured again although their edits are already held: having something to
  // read is enough. The store therefore gains one line, from a3.
  EXPECT_EQ(rest.captured.size(), 3u);
  EXPECT_EQ(rest.skipped, 2u);
  EXPECT_EQ(p.stored_lines().size(), 3u);
}

TEST(AgentChangeCapture, HookIntakeRecordsOnTheWriterThreadAndLeavesNoBytesQueued) {
  CaptureProject p;
  rez::testing::write_file(p.repo / "live.txt", "hello\n");
  {
    // The switch is off only while this event is handed in. Had it been queued, a line for "off-1"
    // would stand in the store beside or before that of "on-1".
    rez::testing::ScopedEnv off("REZ_AGENT_CHANGES", "off");
    enqueue_hook(p.root.path(), p.write_event("live", "live.txt", "off-1"), {});
  }
  enqueue_hook(p.root.path(), p.write_event("live", "live.txt", "on-1"), {});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5 * rez::testing::kTimeScale);
  while (p.stored_lines().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto lines = p.stored_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"on-1\""), std::string::npos) << lines[0];
  // The bytes of a job are released when the writer takes it, which comes before its line is
  // stored, so the sum is back to zero once the line can be seen.
  EXPECT_EQ(queued_bytes(), 0u);
  // Other events are not queued at all.
  const auto before = dropped_payloads();
  enqueue_hook(p.root.path(), *json::parse(R"({"hook_event_name":"PreToolUse","tool_name":"Write"})"), {});
  EXPECT_EQ(queued_bytes(), 0u);
  EXPECT_EQ(dropped_payloads(), before);
}

// A flood from eight clients: no intake waits, the queued bytes come back to
// nothing, and every event is either recorded or counted as dropped.
TEST(AgentChangeCapture, AFloodOfHookEventsIsRecordedOrCountedAsDropped) {
  CaptureProject p;
  constexpr int kClients = 8, kEach = 250;
  // The events are built before any thread starts, so the times below cover the intake and not the
  // parsing of JSON.
  std::vector<std::vector<json::Value>> events(kClients);
  for (int c = 0; c < kClients; ++c)
    for (int i = 0; i < kEach; ++i)
      events[c].push_back(p.write_event("flood-" + std::to_string(c), "f" + std::to_string(c) + "-" + std::to_string(i) + ".txt",
                                        "toolu_" + std::to_string(c) + "_" + std::to_string(i)));
  const std::uint64_t dropped_before = dropped_payloads();
  std::atomic<std::int64_t> slowest_us{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (const auto& e : events[c]) {
        const auto start = std::chrono::steady_clock::now();
        enqueue_hook(p.root.path(), e, {});
        const std::int64_t us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        // Keeps the largest time without a lock. A failed exchange reloads seen, and the loop ends
        // once us is stored or another thread has put in a value at least as large.
        for (std::int64_t seen = slowest_us.load(); us > seen && !slowest_us.compare_exchange_weak(seen, us);) {
        }
      }
    });
  for (auto& t : clients) t.join();
  // The intake only serialises and offers: far below the hook's 50 ms.
  EXPECT_LE(slowest_us.load(), 50'000 * rez::testing::kTimeScale);
  const std::size_t posted = static_cast<std::size_t>(kClients * kEach);
  // 8 × 250 = 2,000 events exceed the 1,024 places of the queue, so drops may or may not happen.
  // The sum of stored and dropped is fixed at 2,000; its parts depend on the machine.
  auto accounted = [&] { return p.stored_lines().size() + static_cast<std::size_t>(dropped_payloads() - dropped_before); };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60 * rez::testing::kTimeScale);
  // An empty queue is not enough to stop on: the last job has left it before its line is written,
  // so the count must reach the number posted as well.
  while ((queued_bytes() != 0 || accounted() < posted) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(queued_bytes(), 0u);
  EXPECT_EQ(accounted(), posted);
  RecordProperty("dropped", static_cast<int>(dropped_payloads() - dropped_before));
}

}  // namespace
}  // namespace rez::agent_changes
