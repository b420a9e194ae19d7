// The content sync on the real kivd with a real Postgres cluster for its
// hash cache and a loopback stand-in for the memory engine.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "memory/dodezidov/stub_engine.hpp"
#include "storedb/db/pg_cluster.hpp"

namespace {

using rez::dodezidov_testing::StubEngine;
using rez::kivd_fixture::member;
using rez::kivd_fixture::num;
using rez::kivd_fixture::Served;
using rez::kivd_fixture::str;

// kivd with a Postgres cluster for its cache and the stand-in engine.
struct WithCluster {
  rez::testing::PgCluster pg;
  StubEngine engine;
  Served s{std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"},
                                              {"DATABASE_URL", pg.url()},
                                              {"DODEZIDOV_API_URL", engine.base()},
                                              {"DODEZIDOV_API_KEY", "k1"}}};
};

TEST(DodezidovSyncKivd, WithoutADatabaseTheSyncSaysSo) {
  StubEngine engine;
  Served s(std::map<std::string, std::string>{
      {"DOZ_IRODAZ", "off"}, {"DODEZIDOV_API_URL", engine.base()}, {"DODEZIDOV_API_KEY", "k1"}});
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  for (const char* path : {"/api/dodezidov/sync/p1", "/api/dodezidov/sync/p1/status"}) {
    auto r = std::string_view(path).ends_with("status") ? s.call("GET", path) : s.call("POST", path, "{\"dryRun\":true}");
    EXPECT_EQ(r.status, 400u) << path;
    EXPECT_EQ(str(r.json(), "error"),
              "075 H3 sync needs Postgres \u2014 the content-hash cache (rez.dodezidov_sync) has no file-backed "
              "fallback. Connect a database first (Settings \u2192 Database).");
  }
  EXPECT_TRUE(engine.heard().empty());
}

TEST(DodezidovSyncKivd, SwitchedOffOnlyADryRunGoesOn) {
  Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  auto run = s.call("POST", "/api/dodezidov/sync/p1", "{}");
  EXPECT_EQ(run.status, 412u);
  EXPECT_EQ(rez::json::write(member(run.json(), "disabled")), "true");
  // A dry run skips the switch and meets the database's absence instead;
  // a body the record refuses runs nothing, not even a dry run.
  EXPECT_EQ(s.call("POST", "/api/dodezidov/sync/p1", R"({"dryRun":true})").status, 400u);
  EXPECT_EQ(s.call("POST", "/api/dodezidov/sync/p1", "").status, 412u);
  EXPECT_EQ(s.call("POST", "/api/dodezidov/sync/p1", "not json").status, 400u);
  auto mistyped = s.call("POST", "/api/dodezidov/sync/p1", R"({"dryRun":"yes"})");
  EXPECT_EQ(mistyped.status, 422u);
  EXPECT_NE(mistyped.body.find("expected a boolean"), std::string::npos) << mistyped.body;
  EXPECT_EQ(s.call("POST", "/api/dodezidov/sync/p1", R"({"sources":"tasks"})").status, 422u);
}

TEST(DodezidovSyncKivd, DryRunRunUnchangedAndAFailedRetainIsSentAgain) {
  WithCluster c;
  auto& [pg, engine, s] = c;
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  for (const char* t : {R"({"title":"First","fields":{"body":"one"}})", R"({"title":"Second"})"})
    ASSERT_EQ(s.call("POST", "/api/projects/p1/c/tasks", t).status, 200u) << t;

  auto dry = s.call("POST", "/api/dodezidov/sync/p1", R"({"dryRun":true,"sources":["tasks"]})");
  ASSERT_EQ(dry.status, 200u) << dry.body;
  auto d = dry.json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"projectId", "bank", "dryRun", "sources", "considered", "retained",
                                            "unchanged", "deleted", "errors", "estimatedTokens", "items"}));
  EXPECT_EQ(str(d, "bank"), "rez-p1");
  EXPECT_EQ(num(d, "considered"), 2);
  EXPECT_EQ(num(d, "retained"), 2);
  const auto& items = member(d, "items").as_array();
  ASSERT_EQ(items.size(), 2u);
  for (const auto& i : items) {
    EXPECT_EQ(str(i, "action"), "retain");
    EXPECT_EQ(rez::json::write(member(i, "tags")), "[\"type:task\",\"source:tasks\"]");
  }
  EXPECT_TRUE(engine.heard().empty());

  auto unknown = s.call("POST", "/api/dodezidov/sync/p1", R"({"sources":["nope"]})");
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(str(unknown.json(), "error"),
            "unknown source 'nope' \u2014 one of: records, tasks, planning, handbook, artifacts, canvases, sessions, "
            "history");

  // The first task's retain fails once: its row is "error" and the next run
  // sends it again; the other stays unchanged.
  engine.rules(R"([{"match":"/memories","method":"POST","bodyHas":"First","status":500,"type":"application/json",
                    "body":"{\"detail\":\"boom\"}"}])");
  auto run = s.call("POST", "/api/dodezidov/sync/p1", R"({"sources":["tasks"]})");
  ASSERT_EQ(run.status, 200u) << run.body;
  EXPECT_EQ(num(run.json(), "retained"), 1);
  EXPECT_EQ(num(run.json(), "errors"), 1);
  auto heard = engine.heard();
  ASSERT_EQ(heard.size(), 6u);
  std::multiset<std::string> seen;
  for (const auto& h : heard) seen.insert(str(h, "method") + " " + str(h, "path").substr(0, str(h, "path").find("/", 26)));
  EXPECT_EQ(seen.count("DELETE /v1/default/banks/rez-p1/documents"), 2u);
  EXPECT_EQ(seen.count("PATCH /v1/default/banks/rez-p1/config"), 2u);
  EXPECT_EQ(seen.count("POST /v1/default/banks/rez-p1/memories"), 2u);
  auto st = s.call("GET", "/api/dodezidov/sync/p1/status").json();
  EXPECT_EQ(num(st, "documentsTracked"), 2);
  EXPECT_EQ(num(st, "errorCount"), 1);
  EXPECT_EQ(member(st, "recentErrors").as_array().size(), 1u);

  engine.rules("[]");
  engine.forget();
  auto retry = s.call("POST", "/api/dodezidov/sync/p1", R"({"sources":["tasks"]})");
  EXPECT_EQ(num(retry.json(), "retained"), 1) << retry.body;
  EXPECT_EQ(num(retry.json(), "unchanged"), 1);
  EXPECT_EQ(engine.heard().size(), 3u);

  engine.forget();
  auto again = s.call("POST", "/api/dodezidov/sync/p1", R"({"sources":["tasks"]})");
  EXPECT_EQ(num(again.json(), "unchanged"), 2) << again.body;
  EXPECT_EQ(num(again.json(), "retained"), 0);
  EXPECT_TRUE(engine.heard().empty());
  st = s.call("GET", "/api/dodezidov/sync/p1/status").json();
  EXPECT_EQ(num(st, "documentsTracked"), 2);
  EXPECT_EQ(num(st, "errorCount"), 0);
  EXPECT_EQ(str(st, "bank"), "rez-p1");

  // With a cap of 1 the second task falls outside the run: a dry run shows
  // its cached document as a delete, a run deletes it from the bank and the
  // cache.
  auto capped = s.call("POST", "/api/dodezidov/sync/p1", R"({"dryRun":true,"sources":["tasks"],"limit":0})").json();
  EXPECT_EQ(num(capped, "considered"), 2);
  EXPECT_EQ(num(capped, "unchanged"), 1);
  EXPECT_EQ(num(capped, "deleted"), 1);
  ASSERT_EQ(member(capped, "items").as_array().size(), 2u);
  EXPECT_EQ(str(member(capped, "items").as_array()[0], "action"), "skip-unchanged");
  EXPECT_EQ(str(member(capped, "items").as_array()[1], "action"), "delete");
  EXPECT_TRUE(engine.heard().empty());
  auto cut = s.call("POST", "/api/dodezidov/sync/p1", R"({"sources":["tasks"],"limit":1})").json();
  EXPECT_EQ(num(cut, "deleted"), 1);
  heard = engine.heard();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(str(heard[0], "method"), "DELETE");
  EXPECT_EQ(num(s.call("GET", "/api/dodezidov/sync/p1/status").json(), "documentsTracked"), 1);
  // A run of other sources leaves the tasks' documents alone: the records
  // source gives the project's technology choice.
  ASSERT_EQ(s.call("POST", "/api/projects/p1/technology", R"({"layer":"data","choice":"SQLite","why":"small"})").status,
            200u);
  engine.forget();
  auto others = s.call("POST", "/api/dodezidov/sync/p1", R"({"sources":["records"]})").json();
  EXPECT_EQ(num(others, "deleted"), 0);
  EXPECT_EQ(num(others, "retained"), 1);
  heard = engine.heard();
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_NE(str(heard[2], "body").find(R"("content":"data: SQLite\n\nsmall","context":"tech")"), std::string::npos)
      << str(heard[2], "body");
  EXPECT_NE(str(heard[2], "body").find(R"("tags":["type:tech","source:records"])"), std::string::npos);
  EXPECT_EQ(num(s.call("GET", "/api/dodezidov/sync/p1/status").json(), "documentsTracked"), 2);

  // The history: the project's changelog events, kept verbatim with their
  // own tags.
  auto history = s.call("POST", "/api/dodezidov/sync/p1", R"({"dryRun":true,"sources":["history"]})");
  ASSERT_EQ(history.status, 200u) << history.body;
  std::size_t events = 0;
  const auto report = history.json();
  for (const auto& i : member(report, "items").as_array()) {
    EXPECT_TRUE(str(i, "documentId").starts_with("event:")) << str(i, "documentId");
    EXPECT_EQ(rez::json::write(member(i, "tags")), "[\"type:event\",\"source:history\"]");
    ++events;
  }
  EXPECT_GE(events, 3u) << history.body;  // the project, its two tasks, its technology choice
}

// The planning, sessions and history sources over the project's own files
// and the agent sessions that ran in its folder: each item's key, text,
// context and tags as the engine gets them.
TEST(DodezidovSyncKivd, PlanningSessionsAndHistoryGiveTheirItems) {
  WithCluster c;
  auto& [pg, engine, s] = c;
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  struct Made {
    const char* collection;
    const char* body;
  } made[] = {
      {"scope", R"({"title":"Offline mode","body":"works without a network"})"},
      {"prd", R"({"title":"Goals","body":"ship it"})"},
      {"brainstorm", R"({"title":"Who pays?","fields":{"round":"users-workflows"}})"},
  };
  std::vector<std::string> ids;
  for (const auto& m : made) {
    auto r = s.call("POST", std::string("/api/projects/p1/c/") + m.collection, m.body);
    ASSERT_EQ(r.status, 200u) << m.collection << ": " << r.body;
    const auto v = r.json();
    const auto* rec = v.find("record");
    const auto* id = (rec ? *rec : v).find("id");
    ASSERT_TRUE(id && id->is_string()) << r.body;
    ids.push_back(std::string(m.collection) + ":" + id->as_string());
  }
  // A hand-off to the project's triage view (an agent panel of its layout).
  ASSERT_EQ(s.call("PUT", "/api/projects/p1/layout",
                   R"({"overlay":{"views":{"add":[{"id":"triage","label":"Triage","widgets":[{"id":"w1",)"
                   R"("component":"agent-panel","props":{"role":"triager"}}]}]}}})")
                .status,
            200u);
  auto handoff = s.call("POST", "/api/projects/p1/handoffs", R"({"to":"triage","summary":"pick up the build"})");
  ASSERT_EQ(handoff.status, 200u) << handoff.body;

  // Claude Code transcripts: one run below the project's folder (a secret in
  // its reply), one elsewhere, one with the person's words only and one
  // with no words at all.
  const std::string inside = (s.home.root() / "p1" / "src").string();
  const auto claude = s.home.dir / "home/.claude/projects";
  auto transcript = [&](const std::string& folder, const std::string& id, const std::string& cwd,
                        const std::string& user, const std::string& reply) {
    std::string text = R"({"type":"user","sessionId":")" + id + R"(","cwd":")" + cwd +
                       R"(","timestamp":"2026-01-01T10:00:00Z","message":{"role":"user","content":")" + user + R"("}})" "\n";
    if (!reply.empty())
      text += R"({"type":"assistant","timestamp":"2026-01-01T10:00:05Z","message":{"role":"assistant","content":[{"type":"text","text":")" +
              reply + R"("}]}})" "\n";
    rez::testing::write_file(claude / folder / (id + ".jsonl"), text);
  };
  const std::string secret = "ghp_" + std::string(36, 'a');
  transcript("-in", "11111111-2222-3333-4444-555555555555", inside, "fix the build",
             "done: it builds; the token was " + secret);
  transcript("-out", "66666666-2222-3333-4444-555555555555", "/tmp/elsewhere", "fix the build", "done");
  transcript("-in", "77777777-2222-3333-4444-555555555555", inside, "   ", "");

  auto dry = s.call("POST", "/api/dodezidov/sync/p1", R"({"dryRun":true,"sources":["planning","sessions"]})");
  ASSERT_EQ(dry.status, 200u) << dry.body;
  std::vector<std::string> seen;
  const auto preview = dry.json();
  for (const auto& i : member(preview, "items").as_array()) seen.push_back(str(i, "documentId"));
  ids.push_back("session:11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(seen, ids) << dry.body;

  // A run sends each with its title, a blank line and its text, the kind as
  // context; planning and sessions concise, the history verbatim.
  struct Want {
    const char* piece;
    const char* context;
    const char* tags;
  };
  auto run_and_check = [&](const char* sources, const char* mode, std::initializer_list<Want> wants) {
    engine.forget();
    auto run = s.call("POST", "/api/dodezidov/sync/p1", std::string(R"({"sources":)") + sources + "}");
    ASSERT_EQ(run.status, 200u) << run.body;
    EXPECT_EQ(num(run.json(), "errors"), 0) << run.body;
    std::vector<std::string> posts;
    std::size_t patches = 0;
    for (const auto& h : engine.heard()) {
      if (str(h, "method") == "POST" && str(h, "path") == "/v1/default/banks/rez-p1/memories")
        posts.push_back(str(h, "body"));
      if (str(h, "method") == "PATCH") {
        ++patches;
        EXPECT_EQ(str(h, "body"), std::string(R"({"updates":{"retain_extraction_mode":")") + mode + "\"}}");
      }
    }
    EXPECT_EQ(patches, posts.size());
    for (const auto& w : wants) {
      std::string b;
      for (const auto& p : posts)
        if (p.find(w.piece) != std::string::npos) b = p;
      ASSERT_FALSE(b.empty()) << w.piece << " in none of " << posts.size() << " retains";
      EXPECT_NE(b.find(w.context), std::string::npos) << b;
      EXPECT_NE(b.find(w.tags), std::string::npos) << b;
      if (std::string_view(w.context).find("handoff") != std::string_view::npos)
        EXPECT_NE(b.find("\"occurred_at\":\""), std::string::npos) << "a hand-off carries when it was made: " << b;
    }
    for (const auto& p : posts) {
      EXPECT_EQ(p.find("/tmp/elsewhere"), std::string::npos) << p;
      EXPECT_EQ(p.find(secret), std::string::npos) << p;
    }
  };
  run_and_check(R"(["planning","sessions"])", "concise",
                {{R"("content":"Offline mode\n\nworks without a network")", R"("context":"scope")",
                  R"("tags":["type:scope","source:planning"])"},
                 {R"("content":"Goals\n\nship it")", R"("context":"prd")", R"("tags":["type:prd","source:planning"])"},
                 {R"("content":"Who pays?")", R"("context":"brainstorm")",
                  R"("tags":["type:brainstorm","source:planning"])"},
                 {R"("content":"First message: fix the build\n\nLatest reply: done: it builds; the token was )",
                  R"("context":"Claude Code session, an earlier session )",
                  R"("tags":["type:session","source:claude-sessions"])"}});
  run_and_check(R"(["history"])", "verbatim",
                {{R"(\n\npick up the build")", R"("context":"handoff")", R"("tags":["type:handoff","source:history"])"},
                 {R"("document_id":"event:)", R"("context":"event")", R"("tags":["type:event","source:history"])"}});
}

// Runs a sync with `body` and stops Postgres while the engine holds the
// run's request of `method` whose path or body has `needle`, starting it
// again once the run has answered. Whether the engine got that request.
bool stop_postgres_while_held(rez::testing::PgCluster& pg, const StubEngine& engine, const Served& s,
                              const std::string& body, const std::string& method, const std::string& needle) {
  rez::kivd_fixture::Answer during;
  std::thread run([&] { during = s.call("POST", "/api/dodezidov/sync/p1", body); });
  bool held = false;
  for (int i = 0; i < 400 && !held; ++i) {
    for (const auto& h : engine.heard())
      held = held || (str(h, "method") == method && (str(h, "path") + str(h, "body")).find(needle) != std::string::npos);
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (held) pg.stop("fast");
  run.join();
  if (held) pg.start();
  EXPECT_TRUE(held) << method << " " << needle << " never reached the engine: " << during.body;
  return held;
}

// The body of the last retain of the bank the engine heard, "" for none.
std::string last_retain(const StubEngine& engine) {
  std::string last;
  for (const auto& h : engine.heard())
    if (str(h, "method") == "POST" && str(h, "path") == "/v1/default/banks/rez-p1/memories") last = str(h, "body");
  return last;
}

// A retain drops the engine's copy of the document before it sends the new
// text. When the database goes away while the engine holds the retain, the
// run cannot write the retain's row: an "ok" left by the retain before must
// not outlive it. Once the text is back as it was, the next run sends it
// again — whether the engine refused the new text (it holds nothing) or
// took it (it holds the edit).
TEST(DodezidovSyncKivd, ARetainWhoseRowCannotBeWrittenIsSentAgain) {
  WithCluster c;
  auto& [pg, engine, s] = c;
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  const std::string sync = "/api/dodezidov/sync/p1", tasks = R"({"sources":["tasks"]})";
  struct Case {
    const char* engine_answers;
    unsigned status;
  } cases[] = {{"the engine refuses the edit", 500}, {"the engine takes the edit", 200}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine_answers);
    const std::string title = "Original " + std::to_string(++n), edit = "Edited " + std::to_string(n);
    auto made = s.call("POST", "/api/projects/p1/c/tasks", R"({"title":")" + title + R"("})");
    ASSERT_EQ(made.status, 200u) << made.body;
    const auto v = made.json();
    const auto* rec = v.find("record");
    const std::string task = "/api/projects/p1/c/tasks/" + str(rec ? *rec : v, "id");
    auto first = s.call("POST", sync, tasks);
    ASSERT_EQ(num(first.json(), "errors"), 0) << first.body;
    ASSERT_EQ(s.call("PATCH", task, R"({"title":")" + edit + R"("})").status, 200u);

    engine.rules(R"([{"match":"/memories","method":"POST","bodyHas":")" + edit + R"(","status":)" +
                 std::to_string(c.status) + R"(,"type":"application/json","body":"{}","delayMs":1500}])");
    engine.forget();
    ASSERT_TRUE(stop_postgres_while_held(pg, engine, s, tasks, "POST", edit));

    engine.rules("[]");
    ASSERT_EQ(s.call("PATCH", task, R"({"title":")" + title + R"("})").status, 200u);
    engine.forget();
    auto after = s.call("POST", sync, tasks);
    ASSERT_EQ(after.status, 200u) << after.body;
    EXPECT_EQ(num(after.json(), "retained"), 1) << after.body;
    EXPECT_EQ(num(after.json(), "errors"), 0) << after.body;
    EXPECT_NE(last_retain(engine).find("\"content\":\"" + title + "\""), std::string::npos) << last_retain(engine);
  }
}

// The same for a stale document's delete: the engine took it, the row could
// not be forgotten. When the document is part of a run again it is sent
// again, not taken as unchanged.
TEST(DodezidovSyncKivd, ADeleteWhoseRowCannotBeForgottenIsSentAgainWhenTheDocumentReturns) {
  WithCluster c;
  auto& [pg, engine, s] = c;
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  std::string second;
  for (const char* title : {"Kept", "Capped"}) {
    auto made = s.call("POST", "/api/projects/p1/c/tasks", std::string(R"({"title":")") + title + R"("})");
    ASSERT_EQ(made.status, 200u) << made.body;
    const auto v = made.json();
    const auto* rec = v.find("record");
    second = str(rec ? *rec : v, "id");
  }
  auto first = s.call("POST", "/api/dodezidov/sync/p1", R"({"sources":["tasks"]})");
  ASSERT_EQ(num(first.json(), "retained"), 2) << first.body;

  // A cap of 1 makes the second task's document stale.
  engine.rules(R"([{"match":"/documents/task%3A)" + second +
               R"(","method":"DELETE","status":200,"type":"application/json","body":"{}","delayMs":1500}])");
  engine.forget();
  ASSERT_TRUE(stop_postgres_while_held(pg, engine, s, R"({"sources":["tasks"],"limit":1})", "DELETE", second));

  engine.rules("[]");
  engine.forget();
  auto after = s.call("POST", "/api/dodezidov/sync/p1", R"({"sources":["tasks"]})");
  ASSERT_EQ(after.status, 200u) << after.body;
  EXPECT_EQ(num(after.json(), "retained"), 1) << after.body;
  EXPECT_NE(last_retain(engine).find("\"content\":\"Capped\""), std::string::npos) << last_retain(engine);
}

// A session's digest, captured when its agent stops, is retained as the
// same document the sessions source syncs: the engine then holds the
// digest, not the text the cache's "ok" row was taken of, and the next sync
// sends the session again.
TEST(DodezidovSyncKivd, ASessionDigestMakesTheNextSyncSendTheSessionAgain) {
  WithCluster c;
  auto& [pg, engine, s] = c;
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  auto meta = s.call("POST", "/api/projects/p1/meta", R"({"memoryAuto":{"recall":false,"retain":true}})");
  ASSERT_EQ(meta.status, 200u) << meta.body;
  const auto endpoint = rez::json::parse(
      rez::testing::read_file(s.home.config() / "rez-zevireru/agent-hooks/endpoint.json"));
  ASSERT_TRUE(endpoint);
  const std::string hook_token = str(*endpoint, "token");
  const std::string session = "11111111-2222-3333-4444-555555555555";
  auto hook = [&](const std::string& event) {
    const std::string body = R"({"hook_event_name":")" + event + R"(","cwd":")" + (s.home.root() / "p1").string() +
                             R"(","session_id":")" + session + R"(","prompt":"fix the build"})";
    auto a = rez::kivd_fixture::request(s.port, "POST", "/api/hooks/claude", "127.0.0.1",
                                        {{"x-rez-hook-token", hook_token}}, body);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 200u) << a->body;
  };
  // The capture task runs detached: its end shows in the retain count.
  auto captured = [&](std::int64_t calls) {
    auto st = s.poll("/api/dodezidov/auto/status?projectId=p1", [&](const rez::json::Value& v) {
      return num(member(v, "telemetry"), "retainCalls") >= calls;
    });
    ASSERT_EQ(num(member(st, "telemetry"), "retainCalls"), calls) << rez::json::write(st);
  };
  auto digests = [&] {
    std::size_t n = 0;
    for (const auto& h : engine.heard())
      if (str(h, "method") == "POST" && str(h, "body").find("Session " + session) != std::string::npos &&
          str(h, "body").find("Last assistant turn: ") != std::string::npos)
        ++n;
    return n;
  };

  // The session's transcript, which the sessions source and the digest read.
  rez::testing::write_file(s.home.dir / "home/.claude/projects/x" / (session + ".jsonl"),
                           R"({"type":"user","sessionId":")" + session + R"(","cwd":")" + (s.home.root() / "p1").string() +
                               R"(","timestamp":"2026-01-01T10:00:00Z","message":{"content":"fix the build"}})" "\n"
                               R"({"type":"assistant","timestamp":"2026-01-01T10:00:05Z","message":{"content":[{"type":"text","text":"The build is green."}]}})" "\n");
  hook("UserPromptSubmit");
  auto first = s.call("POST", "/api/dodezidov/sync/p1", R"({"sources":["sessions"]})");
  ASSERT_EQ(num(first.json(), "retained"), 1) << first.body;
  auto same = s.call("POST", "/api/dodezidov/sync/p1", R"({"sources":["sessions"]})");
  ASSERT_EQ(num(same.json(), "unchanged"), 1) << same.body;

  engine.forget();
  hook("Stop");
  ASSERT_NO_FATAL_FAILURE(captured(1));
  EXPECT_EQ(digests(), 1u);

  engine.forget();
  auto after = s.call("POST", "/api/dodezidov/sync/p1", R"({"sources":["sessions"]})");
  ASSERT_EQ(after.status, 200u) << after.body;
  EXPECT_EQ(num(after.json(), "retained"), 1) << after.body;
  EXPECT_EQ(num(after.json(), "unchanged"), 0) << after.body;
  EXPECT_NE(last_retain(engine).find("fix the build"), std::string::npos) << last_retain(engine);
}

}  // namespace
