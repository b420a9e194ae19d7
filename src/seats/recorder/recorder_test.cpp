// The recorder over real files in temporary folders: transcripts the tests
// write (the agent programs do not exist here), real project folders, and a
// real git repository for the commits of a run.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "seats/agent_changes/snapshot.hpp"
#include "seats/recorder/digest.hpp"
#include "seats/recorder/pass.hpp"
#include "seats/recorder/record.hpp"
#include "seats/recorder/recorder.hpp"
#include "seats/recorder/tables.hpp"
#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/private_umask.hpp"
#include "base/testing/testing.hpp"

namespace fs = std::filesystem;
using namespace rez;
using namespace rez::recorder;
namespace rt = rez::testing;

namespace {

void project_recorder(const fs::path& root, const std::string& id) {
  rt::write_file(root / id / "project.json", R"({"meta":{"id":")" + id + R"(","title":"P"}})");
}

std::string transcript_recorder(const std::string& sid, const std::string& cwd, int prompts, bool edit) {
  std::string out;
  for (int i = 0; i < prompts; ++i)
    out += R"({"type":"user","sessionId":")" + sid + R"(","cwd":")" + cwd + R"(","timestamp":"2026-01-01T10:00:0)" +
           std::to_string(i) + R"(Z","message":{"content":"prompt )" + std::to_string(i) + R"( for task_1234"}})" "\n";
  if (edit)
    out += R"({"type":"assistant","timestamp":"2026-01-01T10:00:09Z","message":{"content":[{"type":"text","text":"done"},)"
           R"({"type":"tool_use","name":"Edit","input":{"file_path":")" + cwd + R"(/src/a.ts"}}]}})" "\n";
  return out;
}

}  // namespace

TEST(Recorder, EndLines) {
  struct Case {
    std::string body, ended_by;
    std::optional<std::int64_t> ms;
    std::optional<std::string> successor;
    std::string want;
  } cases[] = {
      {"work", "exited:1", 185'000, {}, "work\n\nEnded: exited with code 1, after 3 m."},
      {"", "exited", {}, {}, "Ended: its program ended."},
      {"x", "closed", {}, {}, "x\n\nEnded: closed."},
      {"x", "closed:stop", 2'500, {}, "x\n\nEnded: closed by stop, after 2 s."},
      {"x", "handoff", 60'000, std::string("lead-2"), "x\n\nEnded: handed off to lead-2, after 1 m."},
      {"x", "handoff", 3'600'000, {}, "x\n\nEnded: handed off to a new session, after 1 h."},
      {"x", "retired", 3'660'000, std::string("w2"), "x\n\nEnded: retired, w2 leads now, after 1 h 1 m."},
      {"x", "exited", 7'259'000, {}, "x\n\nEnded: its program ended, after 2 h."},
      {"x", "exited", 59'999, {}, "x\n\nEnded: its program ended, after 59 s."},
      {"x", "exited", -5, {}, "x\n\nEnded: its program ended, after 0 s."},
      {"x\n\nEnded: old.", "exited", {}, {}, "x\n\nEnded: its program ended."},
      {"x\n\nEnded: old.\n\nmore", "exited", {}, {}, "x\n\nEnded: old.\n\nmore\n\nEnded: its program ended."},
      {"Ended: old.", "exited", {}, {}, "Ended: its program ended."},
  };
  for (const auto& c : cases) {
    work_record::WorkRecord r;
    r.ended_by = c.ended_by;
    r.duration_ms = c.ms;
    if (c.successor) r.successor = work_record::Successor{c.successor, std::nullopt};
    EXPECT_EQ(ended_body(c.body, r), c.want) << c.body << " / " << c.ended_by;
  }
}

TEST(Recorder, ChecksAndPaths) {
  for (const std::string& ok : std::vector<std::string>{"file:src/a.ts", "task:50.63-T09", std::string(32, 'k') + ":x"}) EXPECT_TRUE(is_node_id(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"src/a.ts", ":x", "file:", std::string(33, 'k') + ":x", "fi le:x", "file:" + std::string(296, 'x'),
                          "file:a\tb", "file:a\u0085"})
    EXPECT_FALSE(is_node_id(bad)) << bad;
  EXPECT_EQ(path_in_root("src\\a.ts", "/r", "/r"), "src/a.ts");
  EXPECT_EQ(path_in_root("/r/x/../src/./b.ts", "/elsewhere", "/r/"), "src/b.ts");
  EXPECT_FALSE(path_in_root("/r", "/r", "/r"));
  EXPECT_FALSE(path_in_root("/rx/a", "/r", "/r"));
  EXPECT_FALSE(path_in_root("../a", "/r", "/r"));

  RunReport a{"p1", "w1", "k1", "", "", {}};
  RunReport b = a;
  EXPECT_TRUE(rt::matches(report_record_id(a), "work-rez-[0-9a-f]{24}"));
  EXPECT_EQ(report_record_id(a), report_record_id(b));
  b.key = "k2";
  EXPECT_NE(report_record_id(a), report_record_id(b));
  b = a;
  b.seat = "w";
  b.project = "p1w";  // the lengths keep the parts apart
  EXPECT_NE(report_record_id(a), report_record_id(b));

  rt::ScopedEnv off("REZ_RECORDER", " off ");
  EXPECT_FALSE(enabled());
  for (std::string on : {"OFF", "No", "disabled", "", "1"}) {
    rt::ScopedEnv e("REZ_RECORDER", on);
    EXPECT_TRUE(enabled()) << on;
  }
}

TEST(Recorder, IntakeAndTables) {
  reset_for_tests();
  struct Case {
    std::string body;
    std::optional<RecorderEvent::Kind> kind;
  } hooks[] = {
      {R"({"hookEventName":"Stop","sessionId":"abc"})", RecorderEvent::Kind::HookStop},
      {R"({"hook_event_name":"SessionEnd","session_id":"a1b2-C3_d"})", RecorderEvent::Kind::HookSessionEnd},
      {R"({"hook_event_name":"PreToolUse","session_id":"abc"})", std::nullopt},
      {R"({"hook_event_name":"Stop","session_id":""})", std::nullopt},
      {R"({"hook_event_name":"Stop","session_id":"a.b"})", std::nullopt},
      {R"({"hook_event_name":"Stop","session_id":7})", std::nullopt},
      {R"(["Stop"])", std::nullopt},
  };
  for (const auto& c : hooks) {
    hook_event(*json::parse(c.body));
    auto q = take_queue();
    ASSERT_EQ(q.size(), c.kind ? 1u : 0u) << c.body;
    if (c.kind) {
      EXPECT_EQ(q[0].kind, *c.kind);
      EXPECT_EQ(q[0].agent, "claude");
    }
  }
  // A full queue keeps every kind but hook stops.
  for (std::size_t i = 0; i < kQueueCap; ++i) hook_event(*json::parse(R"({"hookEventName":"Stop","sessionId":"s)" + std::to_string(i) + "\"}"));
  hook_event(*json::parse(R"({"hookEventName":"SessionEnd","sessionId":"end"})"));
  EXPECT_EQ(queued(), kQueueCap);
  auto q = take_queue();
  EXPECT_EQ(q.front().session, "s1");
  EXPECT_EQ(q.back().session, "end");

  RunRecord seat;
  seat.name = "w1";
  seat.agent = "claude";
  seat.started_at = 1000;
  seat.session_id = "a.b";
  EXPECT_EQ(seat_record_id(seat), "work-rez-seat-w1-1000");
  seat.session_id = "a1b2-C3_d";
  EXPECT_EQ(seat_record_id(seat), work_record::make_id("claude", "a1b2-C3_d"));
  seat.session_reported = false;  // handed to the program, never used
  EXPECT_EQ(seat_record_id(seat), "work-rez-seat-w1-1000");

  auto& t = tables();
  std::lock_guard lk(t.m);
  // Retries: five within an hour, then dropped.
  PendingSession p;
  p.agent = "claude";
  p.session = "r";
  std::int64_t now = 1'000'000;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(retry_later(t, p, now, retry_delay(p.attempts)));
    p = t.pending.at("claude:r");
    t.pending.erase("claude:r");
  }
  EXPECT_EQ(p.attempts, 5u);
  EXPECT_FALSE(retry_later(t, p, now, 60'000));
  PendingSession late;
  late.agent = "claude";
  late.session = "late";
  late.first_attempt_at = now - 3'600'000;
  EXPECT_FALSE(retry_later(t, late, now, 60'000));
  EXPECT_EQ(retry_delay(0), 60'000);
  EXPECT_EQ(retry_delay(4), 960'000);
  EXPECT_EQ(retry_delay(9), 1'800'000);

  // Eviction: a hook-only, not-ended session goes before one holding a seat end.
  t.pending.clear();
  for (std::size_t i = 0; i < kPendingCap; ++i) {
    auto& e = pending_entry(t, "claude", "s" + std::to_string(i), 100 + static_cast<std::int64_t>(i));
    if (i != 7) e.seat_end = seat;
  }
  (void)pending_entry(t, "claude", "new", 1);
  EXPECT_EQ(t.pending.size(), kPendingCap);
  EXPECT_FALSE(t.pending.contains("claude:s7"));

  // Recorded sessions reopen only on newer activity; the table keeps its cap.
  t.pending.clear();
  remember_recorded(t, "claude", "done", 500);
  touch_pending(t, "claude", "done", 400);
  EXPECT_FALSE(t.pending.contains("claude:done"));
  touch_pending(t, "claude", "done", 600);
  EXPECT_TRUE(t.pending.contains("claude:done"));
  t.recorded.clear();
  for (std::size_t i = 0; i < kRecordedCap; ++i) remember_recorded(t, "a", std::to_string(i), static_cast<std::int64_t>(i));
  remember_recorded(t, "a", "next", 99'999);
  EXPECT_EQ(t.recorded.size(), kRecordedCap - 1250 - 1 + 1);
  EXPECT_FALSE(t.recorded.contains("a:1250"));
  EXPECT_TRUE(t.recorded.contains("a:1251"));
  t.recorded.clear();
  t.pending.clear();
}

TEST(Recorder, HandoffDigest) {
  rt::TempDir d;
  RecorderContext cx;
  cx.root = d.path();
  rt::write_file(d / "p1/handoff.md",
                 "# Hand-off\n## GOAL: ship\nthe login\n## Goals\nnot this\n## Done (so far)\n" + std::string(2000, 'd') +
                     "\n### detail\nkept\n## Left\n(not found)\n## Current step\nreview\n");
  auto h = handoff_digest(cx, "handoff.md", d / "p1");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "Goal: the login\n\nDone: " + std::string(1800, 'd') + "\n\nCurrent step: review");
  rt::TempDir outside;
  rt::write_file(outside / "h.md", "## Goal\nx\n");
  EXPECT_FALSE(handoff_digest(cx, (outside / "h.md").string(), d / "p1"));
  fs::create_symlink(d / "p1/handoff.md", d / "p1/link.md");
  EXPECT_FALSE(handoff_digest(cx, "link.md", d / "p1"));
  ASSERT_EQ(::mkfifo((d / "p1/fifo.md").c_str(), 0600), 0);
  EXPECT_FALSE(handoff_digest(cx, "fifo.md", d / "p1"));
}

// A root with project p1 and a repository folder in it, whose Claude
// sessions the pass reads from the test's own folders.
struct PassRoot {
  rt::TempDir d;
  fs::path root = d / "root";
  std::string cwd = (root / "p1/repo").string();
  fs::path cc = d / "cc";
  rt::ScopedEnv claude{"REZ_CLAUDE_PROJECTS_DIR", cc.string()};
  rt::ScopedEnv codex{"REZ_CODEX_SESSIONS_DIR", (d / "none").string()};
  PassRoot() {
    reset_for_tests();
    project_recorder(root, "p1");
    fs::create_directories(cwd);
  }
  // Sessions on disk whose SessionEnd the hook channel has reported.
  void ended(std::initializer_list<std::pair<const char*, bool>> sessions) {  // id, whether it edited a file
    for (const auto& [id, edit] : sessions) rt::write_file(cc / "x" / (std::string(id) + ".jsonl"), transcript_recorder(id, cwd, 2, edit));
    claude_sessions::forget_listing();
    for (const auto& session : sessions)
      hook_event(*json::parse(R"({"hook_event_name":"SessionEnd","session_id":")" + std::string(session.first) + "\"}"));
  }
};

TEST(Recorder, PassRecordsSessionsAndSeats) {
  PassRoot t;
  const fs::path& root = t.root;
  t.ended({{"S1", true}, {"S2", false}});  // S2 has two turns: not worth a record

  auto c = pass(root);
  EXPECT_EQ(c.recorded, 1u) << c.line();
  EXPECT_EQ(c.skipped, 1u) << c.line();
  auto rec = work_record::find(root / "p1", "work-claude-S1");
  ASSERT_TRUE(rec);
  const auto& r = rec->second;
  EXPECT_EQ(r.cli, "claude");
  EXPECT_EQ(r.session, "S1");
  EXPECT_TRUE(rt::matches(r.stamp, "[0-9]+:[0-9]+")) << r.stamp;
  EXPECT_EQ(r.outcome, work_record::Outcome::Partial);
  EXPECT_EQ(r.touched, (std::vector<std::string>{"file:src/a.ts"}));
  EXPECT_EQ(r.mentioned, (std::vector<std::string>{"task:task_1234"}));
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(r.body.starts_with("Started with: prompt 0 for task_1234\n\nLast turn: done\n\nFiles touched (1): src/a.ts\n"
                                 "Tool calls (1): Edit \u00d71\nTurns: 2 prompts, 1 steps."))
      << r.body;
  const auto mtime = fs::last_write_time(rec->first);

  // The same end again: nothing to change.
  hook_event(*json::parse(R"({"hook_event_name":"SessionEnd","session_id":"S1"})"));
  c = pass(root);
  EXPECT_EQ(c.unchanged, 1u) << c.line();
  EXPECT_EQ(fs::last_write_time(rec->first), mtime);

  // A seat without a session: the one-sentence body and its end line (a
  // FIFO in the hand-off log's place holds nothing up).
  fs::create_directories(root / ".rez-catalog");
  ASSERT_EQ(::mkfifo((root / ".rez-catalog/handoffs.jsonl").c_str(), 0600), 0);
  RunRecord seat = build("w1", "claude", "agent-w1", (root / "p1").string(), std::nullopt, "p1", std::nullopt,
                         EndReason{EndReason::Kind::Closed, {}, "stop", {}, {}});
  seat.started_at = seat.ended_at - 2'000;
  (void)seat_ended(seat);
  c = pass(root);
  EXPECT_EQ(c.recorded, 1u) << c.line();
  auto s = work_record::find(root / "p1", seat_record_id(seat));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->second.seat, "w1");
  EXPECT_EQ(s->second.ended_by, "closed:stop");
  EXPECT_EQ(s->second.duration_ms, 2000);
  EXPECT_EQ(s->second.body,
            "Started with no prompt REZ saw; no files changed; no transcript was read.\n\nEnded: closed by stop, after 2 s.");
  claude_sessions::forget_listing();
  reset_for_tests();
}

// The recorder passes after every turn's stop; a pass with no run due
// reads none of the projects (nor their worktrees), and the first run due
// makes it read them.
TEST(Recorder, APassWithNoRunDueReadsNoProject) {
  PassRoot t;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, t.root.c_str(), IN_OPEN), 0);
  auto opened = [&] {
    alignas(inotify_event) char buf[4096];
    bool any = false;
    while (::read(fd, buf, sizeof buf) > 0) any = true;
    return any;
  };
  hook_event(*json::parse(R"({"hook_event_name":"Stop","session_id":"S1"})"));
  auto c = pass(t.root);
  EXPECT_EQ(c.recorded + c.skipped + c.failed + c.unresolved, 0u) << c.line();
  EXPECT_FALSE(opened());

  t.ended({{"S1", true}});
  c = pass(t.root);
  EXPECT_EQ(c.recorded, 1u) << c.line();
  EXPECT_TRUE(opened());
  ::close(fd);
  claude_sessions::forget_listing();
  reset_for_tests();
}

TEST(Recorder, ReportsAndTheirRefusals) {
  rt::TempDir d;
  const fs::path root = d / "root";
  project_recorder(root, "p1");
  const RecorderContext cx = make_context(root);
  RunReport rep{"p1", "", "k1", "Goal:  add login\nmore", "", {}};
  struct Case {
    ReportBody body;
    std::vector<std::string> files;
    std::string project;
    std::string message;
  } refusals[] = {
      {{{"src/a.ts"}, {}, {}}, {}, "p1", "'src/a.ts' is not a node id (kind:rest, like file:src/a.ts or task:50.63-T09)"},
      {{{"file:ghp_" + std::string(36, 'a')}, {std::string(70, 'y')}, {}}, {}, "p1",
       "'" + std::string(60, 'y') + "' is not a node id (kind:rest, like file:src/a.ts or task:50.63-T09)"},
      {{}, {"ok.txt", "ghp_" + std::string(36, 'a')}, "p1",
       "'files' entry 2 contains something that looks like a secret: an id or a path is not redacted, it is refused whole"},
      {{{}, {}, std::string(65, 's')}, {}, "p1", "'session' must be the CLI session id: letters, digits, _ and -, at most 64"},
      {{}, {}, "ghost",
       "ghost has no repository path REZ can use (set one in the Git tab): a record an agent names a project for is not filed anywhere else"},
  };
  for (const auto& c : refusals) {
    RunReport r = rep;
    r.files = c.files;
    r.project = c.project;
    auto out = record_report(cx, "owner", r, c.body, "person:owner");
    EXPECT_NE(out.kind, RecordResult::Kind::Written);
    EXPECT_EQ(out.message, c.message);
  }
  EXPECT_FALSE(fs::exists(root / "p1/.rez"));

  ReportBody body{{"file:src/a.ts"}, {}, {}};
  auto w = record_report(cx, "owner", rep, body, "person:owner");
  ASSERT_EQ(w.kind, RecordResult::Kind::Written) << w.message;
  const std::string text = rt::read_file(w.path);
  EXPECT_TRUE(text.starts_with("---\nid: \"" + w.id + "\"\ntype: \"work\"\n")) << text;
  EXPECT_NE(text.find("\ntouched: [\"file:src/a.ts\"]\n"), std::string::npos);
  EXPECT_EQ(text.find("mentioned:"), std::string::npos);
  EXPECT_TRUE(text.ends_with("---\nGoal:  add login\nmore\n"));
  EXPECT_EQ(record_report(cx, "owner", rep, body, "person:owner").kind, RecordResult::Kind::Unchanged);
  auto other = record_report(cx, "codex", rep, body, "agent:codex");
  EXPECT_EQ(other.kind, RecordResult::Kind::Conflict);
  EXPECT_EQ(other.message,
            "conflict: a record with this id already exists and was written by claude (an agent's report): it is not "
            "yours to replace");
}

namespace {

// Stands in for the graph service's client (not part of this tree's tests):
// every write succeeds; links to task nodes are reported unknown.
struct StubGraph : work_record::GraphWriter {
  int writes = 0;
  Result<json::Value, work_record::GraphError> write_node(std::string_view, std::string_view,
                                                          const json::Object&) override {
    ++writes;
    return json::Value(json::Object{});
  }
  Result<json::Value, work_record::GraphError> write_link(std::string_view, std::string_view,
                                                          const json::Object& f) override {
    ++writes;
    const std::string dst = f.find("dst")->as_string();
    if (dst.starts_with("task:")) return json::Value(json::Object{{"dangling", json::Array{dst}}});
    return json::Value(json::Object{});
  }
};

}  // namespace

TEST(Recorder, AttachedGraphIndexesOnceAndMarksTheRecord) {
  rt::TempDir d;
  const fs::path root = d / "root";
  project_recorder(root, "p1");
  RecorderContext cx = make_context(root);
  auto graph = std::make_shared<StubGraph>();
  cx.graph = graph;
  RunReport rep{"p1", "", "k1", "did it", "", {}};
  ReportBody body{{"file:src/a.ts"}, {"task:50.63-T09"}, {}};
  auto w = record_report(cx, "owner", rep, body, "person:owner");
  ASSERT_EQ(w.kind, RecordResult::Kind::Written) << w.message;
  EXPECT_EQ(w.index.nodes, 1u);
  EXPECT_EQ(w.index.links, 2u);
  auto stored = work_record::find(root / "p1", w.id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->second.indexed);
  EXPECT_EQ(stored->second.dangling, (std::vector<std::string>{"task:50.63-T09"}));
  const int writes = graph->writes;
  EXPECT_EQ(record_report(cx, "owner", rep, body, "person:owner").kind, RecordResult::Kind::Unchanged);
  EXPECT_EQ(graph->writes, writes);  // already indexed: nothing more

  // A graph that is off for the project leaves the record unindexed, with the reason.
  cx.graph_on = [](std::string_view p) { return p != "p1"; };
  RunReport other{"p1", "", "k2", "more", "", {}};
  auto off = record_report(cx, "owner", other, {}, "person:owner");
  ASSERT_EQ(off.kind, RecordResult::Kind::Written);
  EXPECT_EQ(off.index.reason, "the graph is off for p1");
  EXPECT_FALSE(work_record::find(root / "p1", off.id)->second.indexed);
}

TEST(Recorder, SeatEndOnARecordedSessionUpdatesThatRecord) {
  PassRoot t;
  const fs::path& d = t.d.path();
  const fs::path& root = t.root;
  const std::string& cwd = t.cwd;
  rt::ScopedEnv cache("REZ_CLAUDE_SESSIONS_CACHE", (d / "cache/index.json").string());
  t.ended({{"S7", true}});
  auto c = pass(root);
  ASSERT_EQ(c.recorded, 1u) << c.line();
  const auto before = work_record::find(root / "p1", "work-claude-S7");
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->second.ended_by);

  // The seat that ran it ends once its transcript is gone: the record keeps
  // its body and lists and gains the seat and its end.
  fs::remove(t.cc / "x/S7.jsonl");
  claude_sessions::forget_listing();
  RunRecord seat = build("w9", "claude", "agent-w9", cwd, "S7", "p1", std::nullopt,
                         EndReason{EndReason::Kind::Exited, {}, {}, 3, {}});
  seat.started_at = seat.ended_at - 185'000;
  ASSERT_EQ(seat_record_id(seat), "work-claude-S7");
  (void)seat_ended(seat);
  c = pass(root);
  EXPECT_EQ(c.recorded, 1u) << c.line();
  const auto after = work_record::find(root / "p1", "work-claude-S7");
  ASSERT_TRUE(after);
  const auto& r = after->second;
  EXPECT_EQ(r.seat, "w9");
  EXPECT_EQ(r.ended_by, "exited:3");
  EXPECT_EQ(r.duration_ms, 185'000);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.stamp, before->second.stamp);
  EXPECT_EQ(r.touched, before->second.touched);
  EXPECT_EQ(r.body, before->second.body + "\n\nEnded: exited with code 3, after 3 m.");

  // The same end again: already recorded.
  (void)seat_ended(seat);
  c = pass(root);
  EXPECT_EQ(c.unchanged, 1u) << c.line();
  claude_sessions::forget_listing();
  reset_for_tests();
}

TEST(Recorder, AntigravityEvidenceIsItsPrompts) {
  rt::TempDir d;
  rt::write_file(d / "history.jsonl",
                 "{\"conversationId\":\"g1\",\"display\":\"plan  task_2345\\nnow\",\"timestamp\":1}\n"
                 "{\"conversationId\":\"g1\",\"display\":\"then 50.63-T09.\",\"timestamp\":2}\n"
                 "{\"conversationId\":\"g1\",\"display\":\"last ghp_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"timestamp\":3}\n");
  claude_sessions::SessionSummary s;
  s.id = "g1";
  s.agent = "antigravity";
  s.human_turns = 3;
  s.file_path = (d / "conversations/g1.pb").string();
  const auto g = work_digest::read_session_evidence(s);
  EXPECT_EQ(g.cli, "antigravity");
  EXPECT_EQ(g.first_prompt, "plan task_2345 now");
  EXPECT_TRUE(g.last_turn.starts_with("last ")) << g.last_turn;
  EXPECT_EQ(g.last_turn.find("ghp_aaaa"), std::string::npos) << g.last_turn;  // scrubbed
  EXPECT_EQ(g.prompts, 3u);
  EXPECT_EQ(g.steps, 0u);
  EXPECT_TRUE(g.files.empty());
  EXPECT_TRUE(g.tools.empty());
  EXPECT_EQ(g.item_ids, (std::vector<std::string>{"task_2345"}));
  EXPECT_EQ(g.task_refs, (std::vector<std::string>{"50.63-T09"}));
  ASSERT_TRUE(g.note);
  EXPECT_TRUE(g.note->starts_with("Antigravity keeps its conversation as protobuf")) << *g.note;
  s.agent = "Antigravity";  // the kind is compared exactly: read as Claude Code's
  EXPECT_FALSE(work_digest::read_session_evidence(s).note);
}

TEST(Recorder, ASeatsRecordCountsWhatItsWorkingTreeChanged) {
  reset_for_tests();
  agent_changes::forget_backoff();
  rt::TempDir d;
  const fs::path root = d / "root";
  project_recorder(root, "p1");
  const fs::path repo = root / "p1";
  const std::string git = "git -C '" + repo.string() + "' -c user.email=a@b -c user.name=a ";
  rt::write_file(repo / "src/a.ts", "a");
  ASSERT_EQ(std::system((git + "init -q && " + git + "add -A && GIT_COMMITTER_DATE=2000-01-01T00:00:00Z " + git +
                         "commit -q -m one")  // long before the run: not one of its commits
                            .c_str()),
            0);
  rt::write_file(repo / "src/a.ts", "changed");
  rt::write_file(repo / "notes.md", "new");
  rt::ScopedEnv claude("REZ_CLAUDE_PROJECTS_DIR", (d / "cc").string());
  rt::ScopedEnv codex("REZ_CODEX_SESSIONS_DIR", (d / "none").string());
  claude_sessions::forget_listing();
  RunRecord seat = build("w4", "claude", "agent-w4", repo.string(), std::nullopt, "p1", std::nullopt,
                         EndReason{EndReason::Kind::Exited, {}, {}, {}, {}});
  (void)seat_ended(seat);
  auto c = pass(root);
  ASSERT_EQ(c.recorded, 1u) << c.line();
  auto s = work_record::find(root / "p1", seat_record_id(seat));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->second.touched, (std::vector<std::string>{"doc:notes.md", "file:src/a.ts"}));
  EXPECT_EQ(s->second.outcome, work_record::Outcome::Partial);
  EXPECT_EQ(s->second.body,
            "Started with no prompt REZ saw; 2 file(s) changed; no transcript was read.\n\nEnded: its program ended.");
  claude_sessions::forget_listing();
  reset_for_tests();
}

TEST(Recorder, TheGraphServiceOfTheRootIndexesRecords) {
  // The stand-in writes the service folder as the service does: private.
  rez::testing::PrivateUmask private_files;
  // A loopback stub stands in for the code-graph service of the root: its
  // health answer names the root before the token is sent to it.
  rt::TempDir d;
  const fs::path root = d / "root";
  rt::HttpStub service([&root](const rt::HttpStub::Seen& r) {
    rt::HttpStub::Reply a;
    a.headers = {{"X-Zid-Edada-Protocol", "1"}};
    if (r.target == "/health") {
      a.body = R"({"service":"doz-irodaz","ok":true,"root":)" + rez::json::write(rez::json::Value(root.string())) + "}";
      return a;
    }
    a.body = r.target.ends_with("/link") && r.body.find("task:") != std::string::npos
                 ? R"({"protocol":1,"dangling":["task:50.63-T09"]})"
                 : R"({"protocol":1,"ok":true})";
    return a;
  });
  project_recorder(root, "p1");
  EXPECT_FALSE(make_context(root).graph);  // no service: "no graph daemon is attached"
  rt::write_file(root / ".rez/zavava/port", std::to_string(service.port()));
  rt::write_file(root / ".rez/zavava/token", "svc-token\n");
  const RecorderContext cx = make_context(root);
  ASSERT_TRUE(cx.graph);
  RunReport rep{"p1", "", "k1", "did it", "", {}};
  ReportBody body{{"file:src/a.ts"}, {"task:50.63-T09"}, {}};
  auto w = record_report(cx, "owner", rep, body, "agent:w1");
  ASSERT_EQ(w.kind, RecordResult::Kind::Written) << w.message;
  EXPECT_FALSE(w.index.reason);
  EXPECT_GE(w.index.nodes, 1u);
  EXPECT_EQ(w.index.dangling, (std::vector<std::string>{"task:50.63-T09"}));
  auto seen = service.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].target, "/health");
  EXPECT_EQ(seen[0].header("x-zid-edada-token"), "");
  seen.erase(std::remove_if(seen.begin(), seen.end(), [](const auto& r) { return r.target == "/health"; }), seen.end());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].target, "/v1/projects/p1/graph/node");
  EXPECT_EQ(seen[0].header("x-zid-edada-token"), "svc-token");
  EXPECT_NE(seen[0].body.find(R"("actor":"agent:w1")"), std::string::npos) << seen[0].body;
  auto stored = work_record::find(root / "p1", w.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->second.dangling, (std::vector<std::string>{"task:50.63-T09"}));
}

namespace {

json::Value parsed_session(std::string_view text) { return *json::parse(text); }

}  // namespace

TEST(SessionFiles, PatchMarkersAndTheTextsOfToolCalls) {
  const std::string patch =
      "*** Begin Patch\r\n*** Update File: src/a.rs\r\n*** Move to: src/b.rs\n@@\n-x\n+y\n"
      "   *** Add File: docs/new.md  \n*** Delete File: old.txt\n*** Update File: src/a.rs\nnot *** Add File: no\n"
      "*** End Patch";
  EXPECT_EQ(work_digest::patch_files(patch),
            (std::vector<std::string>{"src/a.rs", "src/b.rs", "docs/new.md", "old.txt", "src/a.rs"}));
  EXPECT_TRUE(work_digest::patch_files("").empty());

  // The patch inside a JSON text inside a JSON text.
  const json::Value call = parsed_session(
      R"({"arguments":"{\"input\":\"*** Begin Patch\\n*** Update File: src/a.rs\\n*** Move to: src/b.rs\\n\"}","n":3})");
  std::vector<std::string> texts;
  work_digest::collect_texts(call, texts);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(work_digest::patch_files(texts[0]), (std::vector<std::string>{"src/a.rs", "src/b.rs"}));

  struct Case {
    std::string name;
    json::Value value;
    std::vector<std::string> want;
  };
  const std::string big = "{" + std::string(199'999, ' ');  // 200,000 bytes: kept as it is
  const std::string just_under = "[\"in\"" + std::string(199'990, ' ') + "]";
  std::string deep = "\"leaf\"";
  for (int i = 0; i < 6; ++i) deep = "[" + deep + "]";  // the text at depth 6
  std::string deeper = "[" + deep + "]";                // and at depth 7
  const Case cases[] = {
      {"200,000 bytes stay text", json::Value(big), {big}},
      {"under 200,000 bytes are parsed", json::Value(just_under), {"in"}},
      {"not JSON stays text", json::Value("{not json"), {"{not json"}},
      {"empty text kept", json::Value(""), {""}},
      {"numbers, flags and null add nothing", parsed_session(R"([1, true, null, {"a": 2.5}])"), {}},
      {"members in order", parsed_session(R"({"b":"1","a":["2",{"c":"3"}]})"), {"1", "2", "3"}},
      {"depth 6 is collected", parsed_session(deep), {"leaf"}},
      {"depth 7 is not", parsed_session(deeper), {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    work_digest::collect_texts(c.value, got);
    EXPECT_EQ(got, c.want) << c.name;
  }
  // At most 200 texts held before a value is visited: the list ends at 201.
  json::Array many;
  for (int i = 0; i < 300; ++i) many.push_back(json::Value(std::to_string(i)));
  std::vector<std::string> got;
  work_digest::collect_texts(json::Value(std::move(many)), got);
  EXPECT_EQ(got.size(), 201u);
}

TEST(SessionFiles, ACodexPatchInItsArgumentsNamesItsFiles) {
  rt::TempDir d;
  const std::string line =
      R"({"type":"response_item","payload":{"type":"function_call","name":"shell","arguments":)"
      R"("{\"command\":[\"apply_patch\",\"*** Begin Patch\\n*** Update File: src/a.rs\\n*** Move to: src/b.rs\\n*** End Patch\"]}"}})"
      "\n"
      R"({"type":"response_item","payload":{"type":"custom_tool_call","name":"apply_patch","input":"*** Add File: c.md\n"}})"
      "\n";
  rt::write_file(d / "rollout.jsonl", line);
  const auto g = work_digest::from_codex((d / "rollout.jsonl").string());
  EXPECT_EQ(g.files, (std::vector<std::string>{"src/a.rs", "src/b.rs", "c.md"}));
  EXPECT_EQ(g.tools.at("shell"), 1u);
  EXPECT_EQ(g.tools.at("apply_patch"), 1u);
}

TEST(SessionFiles, ALongClaudeFileIsReadInItsLastTwoMebibytes) {
  rt::TempDir d;
  auto user = [](const std::string& text) {
    return R"({"type":"user","message":{"content":")" + text + R"("}})" "\n";
  };
  // Note lines that bring the text to exactly `size` bytes.
  auto pad_to = [](std::string& text, std::size_t size) {
    const std::string head = R"({"type":"note","pad":")", tail = "\"}\n";
    const std::size_t frame = head.size() + tail.size();
    while (text.size() < size) {
      const std::size_t room = size - text.size();
      const std::size_t fill = room >= 2 * frame + 8000 ? 4000 : room - frame;
      text += head + std::string(fill, 'x') + tail;
    }
  };
  // A 3 MiB file: lines up to exactly byte 1,048,576, one that starts
  // there, filler, the last prompt.
  std::string body = user("early prompt");
  pad_to(body, 1'048'576);
  ASSERT_EQ(body.size(), 1'048'576u);
  body += user("from the cut");
  const std::string last = user("last prompt");
  pad_to(body, 3 * 1'048'576 - last.size());
  body += last;
  ASSERT_EQ(body.size(), 3u * 1'048'576);
  rt::write_file(d / "s.jsonl", body);
  claude_sessions::SessionSummary s;
  s.agent = "claude";
  s.file_path = (d / "s.jsonl").string();
  const auto whole = work_digest::from_claude(s);
  EXPECT_EQ(whole.first_prompt, "early prompt");
  EXPECT_EQ(whole.prompts, 3u);
  EXPECT_FALSE(whole.truncated);
  const auto tail = work_digest::from_claude(s, true);
  EXPECT_EQ(tail.first_prompt, "from the cut");
  EXPECT_EQ(tail.last_turn, "last prompt");
  EXPECT_EQ(tail.prompts, 2u);
  EXPECT_TRUE(tail.truncated);

  // One byte more and the cut falls inside that line: it is left out.
  rt::write_file(d / "cut.jsonl", body + "\n");
  s.file_path = (d / "cut.jsonl").string();
  const auto cut = work_digest::from_claude(s, true);
  EXPECT_EQ(cut.first_prompt, "last prompt");
  EXPECT_EQ(cut.prompts, 1u);

  // The listing's prompt stands in when the part read holds none; the
  // finished digest cuts it to 4,000 characters.
  std::string quiet = user("lost to the cut");
  pad_to(quiet, 2'200'000);
  rt::write_file(d / "quiet.jsonl", quiet);
  s.file_path = (d / "quiet.jsonl").string();
  s.first_prompt = "the   listed\n prompt " + std::string(5000, 'p');
  const auto listed = work_digest::read_session_evidence(s);
  EXPECT_TRUE(listed.first_prompt.starts_with("the listed prompt ppp")) << listed.first_prompt.substr(0, 40);
  EXPECT_EQ(listed.first_prompt.size(), 4000u);
  s.file_path = (d / "missing.jsonl").string();
  s.first_prompt.reset();
  EXPECT_TRUE(work_digest::read_session_evidence(s).first_prompt.empty());
}

// The touched files stay bounded however many paths a transcript names.
TEST(SessionFiles, TouchedFilesAreBounded) {
  work_digest::WorkDigest d;
  work_digest::add_file(d, "  src/a.cpp  ");
  work_digest::add_file(d, "src/a.cpp");
  work_digest::add_file(d, "   ");
  work_digest::add_file(d, std::string("a\0b", 3));
  work_digest::add_file(d, std::string(1000, 'k'));
  work_digest::add_file(d, std::string(1001, 'l'));
  ASSERT_EQ(d.files.size(), 2u);
  EXPECT_EQ(d.files[0], "src/a.cpp") << "stored trimmed, once";
  EXPECT_EQ(d.files[1].size(), 1000u);
  for (int i = 0; i < 500; ++i) work_digest::add_file(d, "f" + std::to_string(i));
  EXPECT_EQ(d.files.size(), 400u);
  EXPECT_EQ(d.files.back(), "f397") << "the 401st distinct path is dropped";
  work_digest::add_file(d, "src/a.cpp");
  EXPECT_EQ(d.files.front(), "src/a.cpp") << "a repeat does not move";

  work_digest::set_first_prompt(d, "  fix \n\n the   build ");
  work_digest::set_first_prompt(d, "second");
  EXPECT_EQ(d.first_prompt, "fix the build");
  work_digest::WorkDigest long_one;
  work_digest::set_first_prompt(long_one, std::string(30000, 'w'));
  EXPECT_EQ(long_one.first_prompt.size(), 20000u);
}
