// The typed forms of open requests and tab reports: what the readers take
// and refuse, and what the event carries; and the window's answers handed
// to the one waiter of their request.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "terminals/tab_bridge/answers.hpp"
#include "terminals/tab_bridge/control.hpp"
#include "terminals/tab_bridge/open.hpp"
#include "terminals/tab_bridge/requests.hpp"
#include "files/run_scripts/discover.hpp"

namespace json = rez::json;
using namespace rez::tab_bridge;

namespace {

// The written request, or "! <failure>".
std::string written(std::string_view body) {
  // Goes through the text reader, so the cases cover parsing, the typed form and the writing back
  // in one step.
  auto r = read_open_request_text(body);
  // The leading "! " keeps a refusal from being mistaken for a written request, which starts with
  // a brace.
  if (!r) return "! " + std::to_string(r.error().status) + " " + r.error().text;
  return json::write(*r);
}

// A projects root holding project rp9 over an empty folder of code.
struct ProjectOverRepo {
  // Must be declared before root and repo, whose initialisers use it; members are initialised in
  // the order of their declaration.
  rez::testing::TempDir t;
  std::filesystem::path root = t / "root", repo = t / "repo";
  ProjectOverRepo() {
    std::filesystem::create_directories(repo);
    // The path goes through the JSON writer so that quotes or backslashes in it are escaped and
    // the project file stays valid.
    rez::testing::write_file(root / "rp9/project.json", R"({"meta":{"id":"rp9","title":"P","repo":)" +
                                                            json::write(json::Value(repo.string())) + "}}");
  }
};

}  // namespace

// Compares whole outputs, so a change in key order, in null against omitted, or in the spelling of
// a key shows up here.
TEST(TabBridgeRequests, ReadAndWrittenInTheEventsForm) {
  // The opening shared by the refusals whose full text is compared.
  const std::string kBody = "! 422 Failed to deserialize the JSON body into the target type: ";
  const struct {
    std::string_view body;
    std::string want;
  } cases[] = {
      // Aliases read as their main names, which are the ones written.
      {R"({"kind":"run","script":"build","auto_start":true})",
       R"({"kind":"run","script":"build","title":null,"autoStart":true,"worktree":null,"focus":null,"group":null,"preview":null,"scope":null})"},
      {R"({"artifact_id":"intro","kind":"artifact"})",
       R"({"kind":"artifact","artifactId":"intro","title":null,"worktree":null,"focus":null,"group":null,"scope":null})"},
      {R"({"kind":"terminal","resume_session_id":"s","fork_session":false})",
       R"({"kind":"terminal","profile":"","worktree":null,"label":null,"focus":null,"prompt":null,"group":null,"resumeSessionId":"s","forkSession":false,"cwd":null,"scope":null})"},
      // A key differing only in case, or unknown, is skipped.
      {R"({"kind":"run","script":"b","AutoStart":true})",
       R"({"kind":"run","script":"b","title":null,"autoStart":null,"worktree":null,"focus":null,"group":null,"preview":null,"scope":null})"},
      {R"({"kind":"code-map","colour":"red"})",
       R"({"kind":"code-map","title":null,"worktree":null,"focus":null,"group":null,"scope":null})"},
      // A file's line and mode, a seat's fields, only when set.
      {R"({"kind":"file","path":"README.md","line":0,"read_only":true})",
       R"({"kind":"file","path":"README.md","readOnly":true,"worktree":null,"focus":null,"group":null,"scope":null,"line":0})"},
      {R"({"kind":"terminal","agent":"ann","forAgent":"bob"})",
       R"({"kind":"terminal","profile":"","worktree":null,"label":null,"focus":null,"prompt":null,"group":null,"resumeSessionId":null,"forkSession":null,"cwd":null,"scope":null,"agent":"ann","forAgent":"bob"})"},
      // The scope: its tag anywhere, written kind, path, name.
      {R"({"kind":"worker","name":"api","path":"workers/api","scope":{"name":"api","path":"workers/api","kind":"function","x":1}})",
       R"({"kind":"worker","name":"api","path":"workers/api","main":null,"worktree":null,"focus":null,"group":null,"scope":{"kind":"function","path":"workers/api","name":"api"}})"},
      {R"(["run","build"])",
       R"({"kind":"run","script":"build","title":null,"autoStart":null,"worktree":null,"focus":null,"group":null,"preview":null,"scope":null})"},
      // Refusals.
      {R"({"kind":"run"})", kBody + "missing field `script`"},
      {R"({"kind":"worker","name":"api"})", kBody + "missing field `path`"},
      {R"({"kind":"Terminal"})",
       kBody + "kind: unknown variant `Terminal`, expected one of `terminal`, `file`, `browser`, `run`, `emulator`, "
               "`artifact`, `code-map`, `worker`, `workflow`, `history`, `graphify` at line 1 column 18"},
      {R"({"kind":"codemap"})", ""},
      {R"({"kind":"file","path":"README.md","line":-1})", ""},
      {R"({"kind":"file","path":"README.md","path":"package.json"})", ""},
      {R"({"kind":"terminal","resumeSessionId":"a","resume_session_id":"b"})", ""},
      {R"(["worker","api"])", ""},
      {R"({"kind":"run","script":"b","scope":{"kind":"function","path":"a"}})", ""},
      {R"({"kind":"run","script":"b","scope":{"kind":"Function","path":"a","name":"b"}})", ""},
      {R"({"kind":"run","script":"b","scope":{"kind":"function","path":"a","name":null}})", ""},
      {R"({"kind":"run","script":"b","scope":{}})", ""},
      {R"("run")", ""},
  };
  for (const auto& c : cases) {
    const std::string got = written(c.body);
    // An empty expectation means that only the 422 status is checked. The fragments of text that
    // matter for some of these cases are looked for after the loop.
    if (c.want.empty())
      EXPECT_TRUE(got.starts_with("! 422 ")) << c.body << " -> " << got;
    else
      EXPECT_EQ(got, c.want) << c.body;
  }
  // A repeated key is an error; neither the first nor the last value wins.
  EXPECT_NE(written(R"({"kind":"file","path":"README.md","path":"package.json"})").find("duplicate field `path`"),
            std::string::npos);
  // The message uses the main name even though the second key sent was the alias, because both
  // lead to one field.
  EXPECT_NE(written(R"({"kind":"terminal","resumeSessionId":"a","resume_session_id":"b"})")
                .find("duplicate field `resumeSessionId`"),
            std::string::npos);
  // The 7 counts the worker's fields without the tag: name, path, main, worktree, focus, group and
  // scope.
  EXPECT_NE(written(R"(["worker","api"])").find("struct variant OpenTabRequest::Worker with 7 elements"),
            std::string::npos);
  // The scope may be left out, but once it is given its own required keys count, and the failure
  // names the inner key.
  EXPECT_NE(written(R"({"kind":"run","script":"b","scope":{"kind":"function","path":"a"}})").find("missing field `name`"),
            std::string::npos);

  // The common fields of any kind.
  const json::Value term = *read_open_request(json::parse(R"({"kind":"terminal","worktree":"wt"})").value());
  // A second kind with a required key of its own, to show that the worktree is found in the same
  // way whatever the kind.
  const json::Value graph =
      *read_open_request(json::parse(R"({"kind":"graphify","application":"a","worktree":"wt"})").value());
  EXPECT_EQ(request_worktree(term), "wt");
  EXPECT_EQ(request_worktree(graph), request_worktree(term));
  // No scope was sent, so the written request holds null there and the helper gives nothing.
  EXPECT_FALSE(request_scope(term));
}

// First the report's round trip and its refusals, then which differences between two reports
// workspace_changed counts.
TEST(TabBridgeRequests, TheWindowsReportAndWhatCountsAsAChange) {
  auto report = [](std::string_view text) { return read_report(json::parse(text).value()); };
  auto r = report(R"({"workspaceKey":"w","projectId":"p","tabs":[{"id":"t","kind":"run","title":"dev","url":"u",)"
                  R"("task":{"project":"p","id":"k"},"extra":1}]})");
  // Must be an ASSERT, because the next check dereferences the result.
  ASSERT_TRUE(r) << r.error().message;
  // The unknown "extra" key is gone, the task's id now comes before its project, and the tab's
  // unset keys are left out. The workspace's own unset keys appear as null, and the missing time
  // as 0.
  EXPECT_EQ(json::write(to_value(*r)),
            R"({"workspaceKey":"w","projectId":"p","worktree":null,"activeId":null,"tabs":[{"id":"t","kind":"run",)"
            R"("title":"dev","url":"u","task":{"id":"k","project":"p"}}],"reportedAt":0})");
  // Refused for the missing workspaceKey and projectId; the empty list of tabs is fine.
  EXPECT_FALSE(report(R"({"tabs":[]})"));
  // Null is not the same as absent for the tabs: the first report above could have left the key
  // out.
  EXPECT_FALSE(report(R"({"workspaceKey":"w","projectId":"p","tabs":null})"));
  // The tab has no title, and that fails the whole report rather than dropping the one tab.
  EXPECT_FALSE(report(R"({"workspaceKey":"w","projectId":"p","tabs":[{"id":"t","kind":"run"}]})"));

  // Each case below differs from this report in one respect only, so its result can be put down to
  // that difference.
  const auto base = *report(R"({"workspaceKey":"w","projectId":"p","activeId":"a",)"
                            R"("tabs":[{"id":"a","kind":"browser","title":"A","url":"x","state":"s"}]})");
  // A new url alone (x to y) is no change. A new title, a state that is gone, an active tab that
  // is gone and a removed tab each are.
  const struct {
    std::string_view now;
    bool changed;
  } cases[] = {
      {R"({"workspaceKey":"w","projectId":"p","activeId":"a","tabs":[{"id":"a","kind":"browser","title":"A","url":"y","state":"s"}]})", false},
      {R"({"workspaceKey":"w","projectId":"p","activeId":"a","tabs":[{"id":"a","kind":"browser","title":"B","url":"x","state":"s"}]})", true},
      {R"({"workspaceKey":"w","projectId":"p","activeId":"a","tabs":[{"id":"a","kind":"browser","title":"A","url":"x"}]})", true},
      {R"({"workspaceKey":"w","projectId":"p","tabs":[{"id":"a","kind":"browser","title":"A","url":"x","state":"s"}]})", true},
      {R"({"workspaceKey":"w","projectId":"p","activeId":"a","tabs":[]})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(workspace_changed(base, *report(c.now)), c.changed) << c.now;
}

TEST(TabBridgeAnswers, OneAnswerReachesTheOneWaiterOfItsRequest) {
  // With nobody waiting under the id, the answer is turned away and not kept for later.
  EXPECT_FALSE(answer_window_request("req_nobody", json::Value(1)));

  // A second waiter under the same id ends the first without an answer.
  auto first = await_window_answer("req_a");
  // Registering the same id again takes the place of the first waiter.
  auto second = await_window_answer("req_a");
  // A false result from give means that the waiter was already settled, here by being replaced.
  EXPECT_FALSE(first.give(json::Value(0))) << "the replaced waiter was ended";
  EXPECT_TRUE(answer_window_request("req_a", json::Value(2)));
  // The first answer used up the registration, so a second finds no waiter under that id.
  EXPECT_FALSE(answer_window_request("req_a", json::Value(3))) << "one answer only";

  // A waiter that gave up and removed itself: the late answer is dropped.
  auto gone = await_window_answer("req_b");
  // Removes the registration only; the waiter object itself is still held by the test.
  forget_window_request("req_b");
  EXPECT_FALSE(answer_window_request("req_b", json::Value(4)));
  // Giving succeeds only on a waiter that is not settled yet, so this proves that the late answer
  // never got through.
  EXPECT_TRUE(gone.give(json::Value(5))) << "nothing reached it";
}

TEST(TabBridgeChecks, FileModesAndThePreviewAddress) {
  // A false result means no complaint; a mode that is refused gives back the sentence to show.
  EXPECT_FALSE(check_file_mode("split"));
  // Modes are compared with case, so "Preview" is refused although "preview" is allowed.
  EXPECT_EQ(check_file_mode("Preview"), "mode 'Preview' is not one of preview, split, source");
  EXPECT_EQ(preview_url(std::string("http://localhost:5173"), true).value(), "http://localhost:5173");
  // An empty address counts as set and is passed through; only a missing one leads to the error
  // below.
  EXPECT_EQ(preview_url(std::string(""), true).value(), "");
  EXPECT_EQ(preview_url(std::nullopt, true).error().message,
            "this project has no preview URL — set one in Project settings or pass url");
  // An address is there, but without the preview flag it is not used, and the caller is told to
  // pass a url.
  EXPECT_EQ(preview_url(std::string("http://x"), false).error().message,
            "url is required (or set preview:true to use this project's preview URL)");
}

// A provider names run-script ids discovery does not list: its label
// titles the tab, its guarded steps are the person's to start, and its
// refusal is a 404 with its sentence.
TEST(TabBridgeChecks, RunScriptIdsAProviderNames) {
  ProjectOverRepo p;
  const auto& root = p.root;
  // Sets a hook that lives outside this test's objects, which is why it is taken away again at the
  // end.
  rez::run_scripts::set_provided_scripts([](const std::filesystem::path&,
                                       std::string_view id) -> std::optional<rez::Result<rez::run_scripts::RunScript>> {
    // An empty optional says that the id is not this provider's, which is different from the error
    // returned for an id it knows but refuses.
    if (!id.starts_with("cloud-test:")) return std::nullopt;
    if (id == "cloud-test:gone") return rez::Result<rez::run_scripts::RunScript>(std::unexpected(rez::Error{"gone"}));
    rez::run_scripts::RunScript s;
    s.id = std::string(id);
    s.label = "Deploy api";
    // Only the deploy id is guarded, so "cloud-test:tail" serves as the unguarded counterpart.
    s.guarded = id == "cloud-test:deploy";
    return s;
  });
  // The two contexts differ only in the second flag, which the routes set when the caller is the
  // window.
  const OpenContext agent{root, false, false}, person{root, true, false};
  auto open = [](const OpenContext& cx, std::string_view body) {
    const TabAnswer a = open_tab(cx, "rp9", json::parse(body).value());
    return std::to_string(a.status) + " " + json::write(a.body);
  };
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the text begins with "403 ".
  EXPECT_EQ(open(agent, R"({"kind":"run","script":"cloud-test:deploy","autoStart":true})").rfind("403 ", 0), 0u);
  // The same body as the refused one: the caller alone makes the difference.
  EXPECT_EQ(open(person, R"({"kind":"run","script":"cloud-test:deploy","autoStart":true})").rfind("200 ", 0), 0u);
  // An agent may start a script that is not guarded, so the refusal above comes from the guard and
  // not from autoStart itself.
  EXPECT_EQ(open(agent, R"({"kind":"run","script":"cloud-test:tail","autoStart":true})").rfind("200 ", 0), 0u);
  const std::string gone = open(agent, R"({"kind":"run","script":"cloud-test:gone"})");
  EXPECT_EQ(gone.rfind("404 ", 0), 0u) << gone;
  EXPECT_NE(gone.find("gone"), std::string::npos) << gone;
  // The guard is asked about directly here, with no request and no autoStart involved.
  EXPECT_TRUE(is_guarded_script(agent, "rp9", std::nullopt, "cloud-test:deploy"));
  EXPECT_FALSE(is_guarded_script(agent, "rp9", std::nullopt, "cloud-test:tail"));
  // The provider passes on this id and the project's folder is empty, so nothing can supply the
  // script.
  const std::string missing = open(agent, R"({"kind":"run","script":"nope"})");
  EXPECT_EQ(missing.rfind("404 ", 0), 0u) << missing;
  // Without this, tests that run later in the same process would still see the provider.
  rez::run_scripts::set_provided_scripts(nullptr);
}

// A terminal tab resuming or forking a session: the profile's agent, what
// that agent can do, who asks, then the id's shape; a fork needs a session.
TEST(TabBridgeChecks, TerminalTabsResumeByTheAgentsAndTheCallersRules) {
  ProjectOverRepo p;
  const auto& root = p.root;
  // A well-formed id of 36 characters. The malformed cases are cut from it: one ends in "g", which
  // is no hex digit, and one has its first hyphen, at index 8, replaced by "0".
  const std::string id = "0b7e6c1a-54f2-4c1e-9a43-2f0d9e8b7a61";
  const std::string f10 = "resumeSessionId is only accepted for the profiles of Claude Code, Codex and Antigravity";
  const std::string agy =
      "an Antigravity (agy) terminal is started only by the owner's own press of Resume session in "
      "the window: agents use Antigravity only through ACP on a Google API key, and never an agy "
      "terminal on the owner's consumer plan (50.66-Q03, 50.50-D03)";
  // Expected when the actor is an agent and asks for a fork; the same fork asked for by "cli" is
  // accepted.
  const std::string agent_fork =
      "an agent forks with a summary (summary: true): that starts a seat under your own "
      "grant, while a plain fork opens a terminal with the owner's rights";
  // Where a case breaks several rules, the expected text shows which is judged first. An agent's
  // fork with the bad id "s1" gets the 403 about forks and not the 400 about the id.
  const struct {
    std::string actor, profile, session;
    bool fork;
    std::string want;  // "<status> <error>", or "200"
  } cases[] = {
      {"cli", "claude", id, false, "200"},
      {"agent:ann", "claude-interactive", id, false, "200"},
      {"cli", "codex-auto", id, true, "200"},
      {"ui", "agy", id, false, "200"},
      {"agent:ann", "claude", id, true, "403 " + agent_fork},
      {"cli", "agy", id, false, "403 " + agy},
      {"agent:ann", "agy-yolo", id, false, "403 " + agy},
      {"ui", "agy", id, true,
       "400 Antigravity CLI has no fork: its only way back into a conversation is `agy --conversation <id>`, which "
       "continues the same one"},
      {"ui", "gemini", "s1", false,
       "400 Gemini CLI resumes by list position (`--resume <number>` or `latest`), never by session id, and keeps no "
       "record REZ can read"},
      {"ui", "opencode", id, false,
       "400 REZ keeps no record of OpenCode sessions, so it has no session to resume or fork"},
      {"ui", "shell", id, false, "400 " + f10},
      {"ui", "", id, false, "400 " + f10},
      {"cli", "claude", "s1", false, "400 resumeSessionId 's1' is not a valid session id"},
      {"cli", "claude", id.substr(0, 35) + "g", false,
       "400 resumeSessionId '" + id.substr(0, 35) + "g' is not a valid session id"},
      {"cli", "claude", std::string(id).replace(8, 1, "0"), false,
       "400 resumeSessionId '" + std::string(id).replace(8, 1, "0") + "' is not a valid session id"},
      // The shape is judged last: an agent's fork is refused whatever the id.
      {"agent:ann", "claude", "s1", true, "403 " + agent_fork},
      {"cli", "claude", "", true, "400 forkSession requires resumeSessionId"},
  };
  for (const auto& c : cases) {
    // The flag is true for "ui" alone. Both "cli" and the agents have it false, so the actor's
    // name has to be passed too for the fork rule to tell them apart.
    const OpenContext cx{root, c.actor == "ui", false, c.actor};
    json::Object req;
    req.push_back("kind", "terminal");
    req.push_back("profile", c.profile);
    // An empty session leaves the key out altogether, so the last case sends a fork with no
    // session rather than with an empty one.
    if (!c.session.empty()) req.push_back("resumeSessionId", c.session);
    if (c.fork) req.push_back("forkSession", true);
    const TabAnswer a = open_tab(cx, "rp9", json::Value(std::move(req)));
    const json::Value* error = a.body.find("error");
    // A 200 is compared by its status alone. For other statuses the error sentence is added, and a
    // body without one leaves the bare number, which then fails to match.
    const std::string got =
        std::to_string(a.status) + (a.status == 200 || !error ? std::string() : " " + error->as_string());
    EXPECT_EQ(got, c.want) << c.actor << " " << c.profile << " " << c.session << " " << c.fork;
  }
}
