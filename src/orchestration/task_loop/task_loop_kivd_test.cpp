// Task loops on the real program: project p1 with its repository and task
// files, templates listed and refused, a loop started, its stages reported
// done with real commits, a person's gate, stops and lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "seats/seats/fake_agent.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/time/time.hpp"
#include "fixture.hpp"
#include "project/collections/feature_spec.hpp"
#include "project/project_store/project.hpp"

namespace rez::task_loop {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

std::string err_of_task_loop(const kf::Answer& a) { return kf::str(a.json(), "error"); }

// git in the folder, with the committer date given (Unix seconds) when set.
std::string git_task_loop(const fs::path& repo, const std::string& args, std::optional<std::int64_t> date = std::nullopt) {
  // The identity travels in the environment, so commits work on a machine without a git
  // configuration.
  std::string env = "GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t ";
  // Sets author and committer date alike. The @ makes git take the number as seconds since the
  // epoch, whatever its size.
  if (date) env += "GIT_COMMITTER_DATE='@" + std::to_string(*date) + " +0000' GIT_AUTHOR_DATE='@" + std::to_string(*date) + " +0000' ";
  // The output file lies inside .git so that a later `add -A` does not pick it up. The folder must
  // therefore be a repository already.
  const fs::path out = repo / ".git" / "test-out";
  // `args` goes through the shell as written, so callers quote their own file names. Error output
  // lands in the same file and shows up in the failure message.
  const int rc = std::system((env + "git -C '" + repo.string() + "' " + args + " > '" + out.string() + "' 2>&1").c_str());
  // An EXPECT, because ASSERT macros return without a value and cannot be used in a function that
  // returns text.
  EXPECT_EQ(rc, 0) << args << ": " << rez::testing::read_file(out);
  std::string text = rez::testing::read_file(out);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The date is part of the file's content, so committing the same file again at another date still
// has a change to commit. Returns the full hash, stripped of its newline by git_task_loop, ready
// to go into a JSON body.
std::string commit_at(const fs::path& repo, const std::string& file, std::int64_t date) {
  rez::testing::write_file(repo / file, file + std::to_string(date));
  git_task_loop(repo, "add '" + file + "'");
  git_task_loop(repo, "commit -q -m '" + file + "'", date);
  return git_task_loop(repo, "rev-parse HEAD");
}

// Front matter alone, with no body text and no labels; tests that need more write their own file.
std::string task_file_task_loop(const std::string& id, const std::string& title) {
  return "---\nid: " + id + "\ntitle: " + title + "\nstatus: todo\ncreatedAt: 2026-01-01T00:00:00Z\n---\n";
}

// One running server with its own home for each test, so no state passes between tests. `s` is
// declared first because `R` and `repo` are built from it, and members are initialized in the
// order of declaration.
struct Loops_task_loop_kivd {
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}}};
  fs::path R = s.home.root();
  fs::path repo = R / "p1/repo";
  Loops_task_loop_kivd() {
    // EXPECT and not ASSERT: the latter contains a return of a value type that a constructor does
    // not allow. A failure here is reported, and the test goes on.
    EXPECT_TRUE(s.healthy) << s.k.err();
    auto made = kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1"})", "ui");
    EXPECT_EQ(made ? made->status : 0u, 200u) << (made ? made->body : "");
    // The tasks are written straight to disk, not through the API. There is no t2 here, which
    // StartDoneGateStopAndLists relies on and StartBodyForms makes up for.
    rez::testing::write_file(R / "p1/tasks/t1.md", task_file_task_loop("t1", "First"));
    rez::testing::write_file(R / "p1/tasks/t3.md", task_file_task_loop("t3", "Third"));
  }
  // Sends the call with the "ui" argument, which the gate test shows is needed for a person's
  // answer. No reply at all becomes an empty Answer, so the test fails on its checks instead of on
  // an empty optional.
  kf::Answer ui(const std::string& method, const std::string& target, const std::string& body = "") const {
    auto a = kf::call(s.port, method, target, body, "ui");
    return a ? *a : kf::Answer{};
  }
  // Dereferences the parse result unchecked, so call it after a loop has been started; before that
  // there is no file to parse.
  json::Value store() const { return *json::parse(rez::testing::read_file(R / "p1/.rez/task-loops.json")); }
  std::vector<json::Value> changelog(const std::string& tool) const {
    auto a = s.call("GET", "/api/projects/p1/changelog?tool=" + tool);
    const json::Value v = a.json();
    return kf::member(v, "entries").as_array();
  }
};

// Checks the built-in list, then writes one project file again and again in good and broken forms.
// A broken file does not fail the listing: the answer stays 200 and names the file and its
// problems under "broken".
TEST(TaskLoopKivd, TemplatesListedAndProjectFilesRefused) {
  Loops_task_loop_kivd t;
  auto all = t.s.call("GET", "/api/loop-templates");
  ASSERT_EQ(all.status, 200u) << all.body;
  std::string ids;
  const json::Value listed_all = all.json();
  for (const auto& x : kf::member(listed_all, "templates").as_array()) ids += kf::str(x, "id") + ",";
  // Compares the order as well as the ids, so adding or moving a built-in template means changing
  // this line.
  EXPECT_EQ(ids, "task,feature,bug-hunt,quality-loop,feature-tdd,change-feature,fix-defect,refine-code,");
  // Left without its closing brace, so that each case can either close it or add `maxRounds` and
  // `on` first. Together with the check stage, whose fail goes back to a, it forms a loop from a
  // to b and round again.
  const std::string seat_a = R"({"id":"a","label":"A","kind":"seat","role":"worker","instructions":"do","next":"b")";
  const std::string check_b = R"({"id":"b","label":"B","kind":"check","on":{"fail":"a"}})";
  struct Case {
    std::string text, broken;
  };
  // Each expected text is a prefix of the first problem; an empty one means the file is valid. The
  // second case breaks the endless round with `maxRounds`. The last is 70,000 bytes, which is 68
  // whole KB and over the limit of 64 KB, or 65,536 bytes.
  const Case cases[] = {
      {R"({"label":"Mini","stages":[)" + seat_a + "}," + check_b + "]}",
       "stages: the loop can go round a → b for ever: one of them needs a maxRounds (and an on.exhausted)"},
      {R"({"label":"Mini","stages":[)" + seat_a + R"(,"maxRounds":3,"on":{"exhausted":"@stop"}},)" + check_b + "]}", ""},
      {R"({"id":"other","label":"Mini","stages":[)" + seat_a + "}," + check_b + "]}",
       "id: the file is mini.json, so the template's id is "},
      {std::string(70'000, ' '), ".rez/loops/mini.json: is 68 KB, and a template is at most 64 KB"},
  };
  for (const auto& c : cases) {
    // The same path is overwritten in each case, so the listing has to notice a changed file: a
    // remembered answer from the case before would fail the next one.
    rez::testing::write_file(t.repo / ".rez/loops/mini.json", c.text);
    auto listed = t.s.call("GET", "/api/projects/p1/loop-templates");
    ASSERT_EQ(listed.status, 200u) << listed.body;
    const json::Value lv = listed.json();
    const auto& broken = kf::member(lv, "broken").as_array();
    if (c.broken.empty()) {
      EXPECT_TRUE(broken.empty()) << listed.body;
      // The valid file holds no id of its own, so "mini" in the listing comes from the file's
      // name.
      EXPECT_NE(listed.body.find(R"("id":"mini","label":"Mini")"), std::string::npos) << listed.body;
      continue;
    }
    ASSERT_EQ(broken.size(), 1u) << listed.body;
    EXPECT_EQ(kf::str(broken[0], "file"), ".rez/loops/mini.json");
    EXPECT_TRUE(kf::member(broken[0], "problems").as_array()[0].as_string().starts_with(c.broken)) << listed.body;
  }
  EXPECT_EQ(err_of_task_loop(t.s.call("GET", "/api/projects/nope/loop-templates")), "no such project: nope");
}

// The start body: blank is every default, an unknown key or another JSON
// kind is refused naming the body's record, the array form reads.
TEST(TaskLoopKivd, StartBodyForms) {
  Loops_task_loop_kivd t;
  // The refusals below all use t1, and the two accepted starts use t2 and t3, so no case depends
  // on a loop that another one left behind.
  rez::testing::write_file(t.R / "p1/tasks/t2.md", task_file_task_loop("t2", "Second"));
  const std::string start = "/api/projects/p1/tasks/t1/loop/start";
  // The body is valid JSON but a string, so it is the type that is refused and not the syntax.
  auto text = t.ui("POST", start, R"("x")");
  EXPECT_EQ(text.status, 400u);
  EXPECT_TRUE(err_of_task_loop(text).starts_with(
      R"(the start body: invalid type: string "x", expected struct StartBody)")) << text.body;
  // Column 8 is the closing quote of the key: the brace is column 1, the opening quote 2 and the
  // letters of stage 3 to 7.
  auto stage = t.ui("POST", start, R"({"stage":"a","spawn":false})");
  EXPECT_EQ(stage.status, 400u);
  EXPECT_EQ(err_of_task_loop(stage),
            "the start body: unknown field `stage`, expected one of `from`, `spawn`, `autorun`, `templateId` at line 1 "
            "column 8");
  // For `spawn` a null is not the same as leaving the field out: it has to be a boolean.
  auto spawn_null = t.ui("POST", start, R"({"spawn":null})");
  EXPECT_EQ(spawn_null.status, 400u);
  EXPECT_TRUE(err_of_task_loop(spawn_null).starts_with("the start body: invalid type: null, expected a boolean"))
      << spawn_null.body;
  // A vertical tab is neither JSON white space nor part of a blank body, so it is refused, while
  // the tab, form feed and line ends further down count as blank.
  auto vt = t.ui("POST", start, "\v{}");
  EXPECT_EQ(vt.status, 400u) << vt.body;
  // Has to come before the accepted starts, since the first of those creates the file.
  EXPECT_FALSE(fs::exists(t.R / "p1/.rez/task-loops.json")) << "nothing started";
  // The array gives the fields by position, in the order the unknown-field message lists them:
  // `from` null, `spawn` false, and the two left out take their defaults.
  auto arr = t.ui("POST", "/api/projects/p1/tasks/t2/loop/start", "[null,false]");
  ASSERT_EQ(arr.status, 200u) << arr.body;
  EXPECT_TRUE(kf::member(arr.json(), "spawn").is_null()) << arr.body;
  auto blank = t.ui("POST", "/api/projects/p1/tasks/t3/loop/start", " \t\f\r\n");
  ASSERT_EQ(blank.status, 200u) << blank.body;
  // The default is to start the seat, so `spawn` holds a result here. Whether the seat really came
  // up is not checked, as this test installs no fake agent.
  EXPECT_FALSE(kf::member(blank.json(), "spawn").is_null()) << blank.body;
}

// One walk through the default template, in which each part starts from the state the part before
// left. The refused reports in between must leave the loop at its stage, because the next accepted
// report names the same stage.
TEST(TaskLoopKivd, StartDoneGateStopAndLists) {
  Loops_task_loop_kivd t;
  // Start: the built-in task template, the seat not started.
  auto started = t.ui("POST", "/api/projects/p1/tasks/t1/loop/start", R"({"spawn":false})");
  ASSERT_EQ(started.status, 200u) << started.body;
  const json::Value sv = started.json();
  std::string keys;
  for (const auto& [k, v] : sv.as_object()) keys += k + ",";
  // Pins the members of the answer and their order; `spawn` is present even when no seat was asked
  // for, and is null then.
  EXPECT_EQ(keys, "loop,plan,spawn,");
  EXPECT_EQ(kf::str(kf::member(sv, "loop"), "status"), "running");
  EXPECT_EQ(kf::str(kf::member(sv, "loop"), "current"), "research");
  EXPECT_TRUE(kf::member(sv, "spawn").is_null());
  // The name agent_base_name gives for key t1 and part research; at 16 characters it needs no
  // digest.
  EXPECT_EQ(kf::str(kf::member(sv, "plan"), "agent"), "loop-t1-research");
  {
    const json::Value doc = t.store();
    const json::Value& loop = kf::member(kf::member(doc, "loops"), "t1");
    // All six stages are stored from the start, the ones not yet entered included.
    EXPECT_EQ(kf::member(loop, "stages").as_array().size(), 6u);
    // The default template is stored without its id, and a round of 0 is skipped on writing, so
    // neither key may appear.
    EXPECT_FALSE(loop.find("templateId") || loop.find("round")) << json::write(loop);
  }
  // Naming another template for a running loop is refused, whereas the empty body further down,
  // which names none, is accepted on the same loop.
  auto again = t.ui("POST", "/api/projects/p1/tasks/t1/loop/start", R"({"templateId":"feature","spawn":false})");
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(err_of_task_loop(again),
            "t1 already has a task loop, running at research — finish or stop it first; a loop does not change its "
            "template while it runs");
  auto bad = t.ui("POST", "/api/projects/p1/tasks/t1/loop/start", "{");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_TRUE(err_of_task_loop(bad).starts_with("the start body: ")) << bad.body;
  auto empty = t.ui("POST", "/api/projects/p1/tasks/t1/loop/start", "");
  EXPECT_EQ(empty.status, 200u) << empty.body;
  EXPECT_FALSE(kf::member(empty.json(), "spawn").is_null()) << empty.body;  // spawn defaults to yes

  // Research: a blank note is refused, a note passes and lands on the task.
  const std::string done = "/api/projects/p1/tasks/t1/loop/done";
  // White space alone does not count as a note.
  auto blank = t.ui("POST", done, R"({"stage":"research","note":"   ","spawn":false})");
  EXPECT_EQ(err_of_task_loop(blank),
            "the research stage is not done: it needs a `note` with what has to change, where, and the risks");
  auto noted = t.ui("POST", done, R"({"stage":"research","note":"change a.txt","spawn":false})");
  ASSERT_EQ(noted.status, 200u) << noted.body;
  EXPECT_EQ(kf::str(kf::member(noted.json(), "loop"), "current"), "implement");
  const std::string task_text = rez::testing::read_file(t.R / "p1/tasks/t1.md");
  EXPECT_NE(task_text.find("loop:research"), std::string::npos) << task_text;
  {
    auto task = t.s.call("GET", "/api/projects/p1/c/tasks/t1");
    ASSERT_EQ(task.status, 200u) << task.body;
    const json::Value tv = task.json();
    const json::Value* evidence = kf::member(kf::member(tv, "record"), "fields").find("evidence");
    ASSERT_TRUE(evidence && evidence->is_array()) << task.body;
    // Exactly one entry: the refused blank note left nothing on the task.
    ASSERT_EQ(evidence->as_array().size(), 1u) << task.body;
    const json::Value& note = evidence->as_array()[0];
    EXPECT_EQ(kf::str(note, "kind"), "note") << task.body;
    EXPECT_EQ(kf::str(note, "ref"), "loop:research") << task.body;
    EXPECT_EQ(kf::str(note, "note"), "change a.txt") << task.body;
    EXPECT_FALSE(kf::str(note, "at").empty()) << task.body;
  }
  // Counts one entry after two reports, so the refused one is not logged.
  ASSERT_EQ(t.changelog("task_loop_done").size(), 1u);

  // Implement: commits dated against the stage's start.
  std::string began;
  const json::Value stored = t.store();
  for (const auto& st : kf::member(kf::member(kf::member(stored, "loops"), "t1"), "stages").as_array())
    if (kf::str(st, "id") == "implement") began = kf::str(st, "startedAt");
  // The parsed time is in milliseconds, while git_task_loop takes seconds.
  const std::int64_t start_s = *time::parse_rfc3339(began) / 1000;
  // 150 seconds before the stage began is refused, and 90 seconds before, further down, is
  // accepted. The gate therefore allows some slack, and its limit lies between the two; keep both
  // values clear of it when changing either.
  const std::string early = commit_at(t.repo, "early.txt", start_s - 150);
  auto too_early = t.ui("POST", done, R"({"stage":"implement","commits":[")" + early + R"("],"spawn":false})");
  EXPECT_EQ(err_of_task_loop(too_early),
            "commit " + early.substr(0, 10) + " was made before this stage began — the gate needs one made in it");
  // Text that looks like a git option has to be treated as the name of a commit, which does not
  // exist, and not passed on as an option.
  auto option = t.ui("POST", done, R"({"stage":"implement","commits":["--all"],"spawn":false})");
  EXPECT_EQ(err_of_task_loop(option), "no commit '--all' in this repository");
  const std::string fine = commit_at(t.repo, "a.txt", start_s - 90);
  auto implemented = t.ui("POST", done, R"({"stage":"implement","commits":[")" + fine + R"("],"spawn":false})");
  ASSERT_EQ(implemented.status, 200u) << implemented.body;
  EXPECT_EQ(kf::str(kf::member(implemented.json(), "loop"), "current"), "test");
  // The test stage passes on a note alone, with no commits or checks given.
  ASSERT_EQ(t.ui("POST", done, R"({"stage":"test","note":"all green","spawn":false})").status, 200u);

  // Review: the implementer's own verdict does not pass.
  auto verdict = t.ui("PATCH", "/api/projects/p1/c/tasks/t1",
                      R"({"fields":{"review":{"agent":{"verdict":"approve","summary":"fine","reviewer":"loop-t1-implement"}}}})");
  ASSERT_EQ(verdict.status, 200u) << verdict.body;
  // The verdict is an approval, but its reviewer is the name seat_agent_name gives the first
  // implement run of t1, so the stage counts it as the implementer's own and stays open.
  auto own = t.ui("POST", done, R"({"stage":"review","spawn":false})");
  EXPECT_EQ(err_of_task_loop(own), "the review stage is not done: it needs a verdict from another seat than the one that implemented it");

  // Stop twice, then the refusals of stop, lists and views.
  auto stop1 = t.ui("POST", "/api/projects/p1/tasks/t1/loop/stop");
  // Stopping a loop that is already stopped is not an error.
  auto stop2 = t.ui("POST", "/api/projects/p1/tasks/t1/loop/stop");
  ASSERT_EQ(stop1.status, 200u) << stop1.body;
  ASSERT_EQ(stop2.status, 200u) << stop2.body;
  EXPECT_EQ(kf::str(kf::member(stop2.json(), "loop"), "status"), "stopped");
  // Timestamps of the same form sort as text in time order. The strict comparison shows that the
  // second stop wrote a new time as well.
  EXPECT_LT(kf::str(kf::member(stop1.json(), "loop"), "updatedAt"), kf::str(kf::member(stop2.json(), "loop"), "updatedAt"));
  struct Refusal {
    std::string method, target;
    unsigned status;
    std::string error;
  };
  // The first row names a task that does not exist either, yet the stop complains about the loop
  // and answers 400. Viewing the loop of an unknown task answers 404, as does an unknown project.
  const Refusal refusals[] = {
      {"POST", "/api/projects/p1/tasks/t2/loop/stop", 400, "t2 has no loop"},
      {"POST", "/api/projects/nope/tasks/t1/loop/stop", 404, "no such project: nope"},
      {"GET", "/api/projects/p1/loops?status=paused", 400, "status 'paused' — accepted: running, stopped, done, open"},
      {"GET", "/api/projects/p1/loops/t9", 400, "no loop for 't9'"},
      {"GET", "/api/projects/p1/tasks/t9/loop", 404, "no such task: t9"},
  };
  for (const auto& r : refusals) {
    auto a = t.ui(r.method, r.target);
    EXPECT_EQ(a.status, r.status) << r.target << " " << a.body;
    EXPECT_EQ(err_of_task_loop(a), r.error) << r.target;
  }
  // A stopped loop still counts as open: t1 was stopped at review and is listed, with `current`
  // kept. It is the one loop here, since t3 has none.
  auto open = t.s.call("GET", "/api/projects/p1/loops?status=open");
  ASSERT_EQ(open.status, 200u) << open.body;
  const json::Value ov = open.json();
  ASSERT_EQ(kf::member(ov, "loops").as_array().size(), 1u);
  EXPECT_EQ(kf::str(kf::member(ov, "loops").as_array()[0], "current"), "review");
  EXPECT_TRUE(kf::member(t.s.call("GET", "/api/projects/p1/loops?status=done").json(), "loops").as_array().empty());
  // A task without a loop is no error: the loop is null, and the six stages of the default
  // template are shown instead.
  auto without = t.s.call("GET", "/api/projects/p1/tasks/t3/loop");
  ASSERT_EQ(without.status, 200u) << without.body;
  const json::Value wv = without.json();
  EXPECT_TRUE(kf::member(wv, "loop").is_null());
  EXPECT_EQ(kf::member(wv, "stages").as_array().size(), 6u);
}

// Follows a loop to a human gate, tries to answer it in ways that must fail, then answers it as
// the person. The failed tries come first because the accepted answer ends the loop.
TEST(TaskLoopKivd, AHumanGateIsThePersonsInTheWindow) {
  Loops_task_loop_kivd t;
  // Two stages with no `next` or `on`: the loop goes from a to g in the order of the list, and g
  // is the last. The file name supplies the id "hm" used by the start.
  rez::testing::write_file(t.repo / ".rez/loops/hm.json",
                           R"({"label":"Hm","stages":[{"id":"a","label":"A","kind":"seat","role":"worker","instructions":"do it"},)"
                           R"({"id":"g","label":"Go","kind":"human","gate":"ship it?"}]})");
  ASSERT_EQ(t.ui("POST", "/api/projects/p1/tasks/t3/loop/start", R"({"templateId":"hm","spawn":false})").status, 200u);
  // This worker stage passes without a note or commits, unlike the research and implement stages
  // of the built-in template.
  ASSERT_EQ(t.ui("POST", "/api/projects/p1/tasks/t3/loop/done", R"({"stage":"a","spawn":false})").status, 200u);
  auto view = t.s.call("GET", "/api/projects/p1/tasks/t3/loop");
  const json::Value vv = view.json();
  const json::Value& gate = kf::member(vv, "gate");
  ASSERT_TRUE(gate.is_object()) << view.body;
  EXPECT_EQ(kf::str(gate, "stage"), "g");
  // Reporting stage a done was enough to have the gate's question asked; no further call was made
  // for it.
  EXPECT_EQ(kf::str(gate, "questionStatus"), "open") << view.body;
  // Kept as raw text so that the comparison after the refused calls catches any rewrite of the
  // file, even of a timestamp.
  const std::string before = rez::testing::read_file(t.R / "p1/.rez/task-loops.json");
  const std::string gate_path = "/api/projects/p1/tasks/t3/loop/gate";
  const std::string sentence =
      "a human gate is answered by a person in the window (or in the Inbox): this call did not come from it";
  // Holds the machine token but lacks the "ui" argument, so a valid token alone does not make the
  // caller a person.
  auto bare = kf::request(t.s.port, "POST", gate_path, "127.0.0.1", {{"x-rez-token", kf::kToken}}, R"({"answer":"approve"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 400u);
  EXPECT_EQ(err_of_task_loop(*bare), sentence);
  const std::string credential = t.s.terminal_credential();
  ASSERT_FALSE(credential.empty());
  // The reverse of the call above: it passes "ui" but with a terminal's credential, and is refused
  // with the same sentence.
  auto tool = kf::call_as(t.s.port, credential, "POST", gate_path, R"({"answer":"approve"})", "ui");
  EXPECT_EQ(tool.status, 400u);
  EXPECT_EQ(err_of_task_loop(tool), sentence);
  EXPECT_EQ(rez::testing::read_file(t.R / "p1/.rez/task-loops.json"), before);
  // Comes from the window, so it gets past the caller check and fails on the word itself: answers
  // are case-sensitive.
  auto capital = t.ui("POST", gate_path, R"({"answer":"Approve"})");
  EXPECT_EQ(err_of_task_loop(capital), "answer 'Approve' — accepted: approve, reject, skip");
  // The array form: stage, answer, text, spawn.
  auto approved = t.ui("POST", gate_path, R"(["g","approve",null,false])");
  ASSERT_EQ(approved.status, 200u) << approved.body;
  // g is the last stage, so approving it ends the loop and does not enter another stage.
  EXPECT_EQ(kf::str(kf::member(approved.json(), "loop"), "status"), "done");
  auto logged = t.changelog("task_loop_gate");
  // One entry after four answers: the three refused ones were not logged.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(kf::str(kf::member(logged[0], "args"), "answer"), "approve");
  // The Inbox card of the gate was answered with it.
  auto answered = t.s.call("GET", "/api/projects/p1/tasks/t3/loop");
  EXPECT_TRUE(kf::member(answered.json(), "gate").is_null()) << answered.body;
}

}  // namespace
}  // namespace rez::task_loop

namespace rez::task_loop {
namespace {

// Starts a real seat process, with a fake agent standing in for the real program, and checks what
// that process was given.
TEST(TaskLoopKivd, TheStageSeatStartsWithItsBrief) {
  rez::testing::TempDir w;
  const fs::path bin = rez::fake_agent::install(w.path());
  // Builds its own server and not the shared fixture, because PATH has to point at the fake agent
  // when the server starts.
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"PATH", rez::fake_agent::path_with(bin)}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1"})", "ui")->status, 200u);
  rez::testing::write_file(s.home.root() / "p1/tasks/t1.md", task_file_task_loop("t1", "First"));
  // An empty body takes the defaults, which include starting the seat.
  auto started = kf::call(s.port, "POST", "/api/projects/p1/tasks/t1/loop/start", "", "ui");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200u) << started->body;
  const json::Value v = started->json();
  EXPECT_EQ(json::write(kf::member(v, "spawn")), R"({"started":true,"agent":"loop-t1-research"})") << started->body;
  // The start answers before the program has necessarily come up, so wait for the record the fake
  // agent leaves.
  const json::Value launched = rez::fake_agent::wait_start(s.home.dir / "home", "loop-t1-research");
  ASSERT_TRUE(launched.is_object());
  // The brief is the seat's instructions; the seat never holds the machine token.
  const std::string instructions = rez::testing::read_file(s.home.root() / "p1/.rez/agents/loop-t1-research.md");
  EXPECT_NE(instructions.find("You are one stage (research) of the Rez task loop."), std::string::npos) << instructions;
  const std::string token = kf::str(kf::member(launched, "env"), "REZ_API_TOKEN");
  // The seat must hold a token, and one that differs from the machine's own.
  EXPECT_FALSE(token.empty() || token == kf::kToken) << token;
  // The seat is busy or idle now: a second start of the same stage does not
  // start another one.
  auto again = kf::call(s.port, "POST", "/api/projects/p1/tasks/t1/loop/start", "", "ui");
  ASSERT_TRUE(again);
  const json::Value av = again->json();
  EXPECT_FALSE(kf::member(av, "spawn").is_null()) << again->body;
}

// The seat of the stage a loop waits at is one seat: while it is idle a
// start of the stage types the stage's prompt into it again, and while it
// works the start is refused and nothing is typed. Its state comes from the
// hooks of its session, posted as Claude Code would post them.
TEST(TaskLoopKivd, ALiveStageSeatIsPromptedWhenIdleAndLeftAloneWhenWorking) {
  using namespace std::chrono_literals;
  rez::testing::TempDir w;
  const fs::path bin = rez::fake_agent::install(w.path());
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"PATH", rez::fake_agent::path_with(bin)}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1"})", "ui")->status, 200u);
  rez::testing::write_file(s.home.root() / "p1/tasks/t1.md", task_file_task_loop("t1", "First"));
  const fs::path home = s.home.dir / "home";
  const std::string seat = "loop-t1-research";
  const std::string start = "/api/projects/p1/tasks/t1/loop/start";
  auto first = kf::call(s.port, "POST", start, "", "ui");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200u) << first->body;
  // Taken from the plan in the answer, so the test does not depend on the wording of the prompt.
  const std::string prompt = kf::str(kf::member(first->json(), "plan"), "prompt");
  ASSERT_FALSE(prompt.empty()) << first->body;
  // The program must have started before its launches and typed bytes are counted below.
  ASSERT_TRUE(rez::fake_agent::wait_start(home, seat).is_object());
  // Counts launches by the agent name in the environment of each start, so another agent's start
  // would not be counted.
  const auto starts_of_seat = [&] {
    std::size_t n = 0;
    for (const auto& st : rez::fake_agent::starts(home))
      if (kf::str(kf::member(st, "env"), "REZ_AGENT") == seat) ++n;
    return n;
  };
  const auto seat_state = [&] {
    auto a = s.call("GET", "/api/agents/" + seat);
    // An answer other than 200 gives an empty state, which keeps wait_state polling instead of
    // failing at once.
    return a.status == 200 ? kf::str(kf::member(a.json(), "agent"), "agent_status") : std::string();
  };
  // Polls up to 200 times with 50 ms between tries, about 10 seconds, and returns the last state
  // seen, so that a failed comparison shows where the seat got stuck.
  const auto wait_state = [&](const std::string& want) {
    std::string now;
    for (int i = 0; i < 200 && (now = seat_state()) != want; ++i) std::this_thread::sleep_for(50ms);
    return now;
  };
  // How often the prompt's first line reached the agent.
  const std::string line = prompt.substr(0, prompt.find('\n'));
  // Turns both the bytes the agent received and the searched line to hex, then counts matches that
  // do not overlap. The search moves on by the needle's full length after each match.
  const auto prompts_typed = [&] {
    const std::string all = rez::fake_agent::hex(rez::fake_agent::bytes(home, seat));
    const std::string needle = rez::fake_agent::hex_of(line);
    std::size_t n = 0;
    for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
    return n;
  };
  ASSERT_EQ(wait_state("idle"), "idle");
  // The first start may itself have typed the prompt, so the test compares with this count and not
  // with zero.
  const std::size_t typed_before = prompts_typed();

  // Idle: the same seat is given the prompt again, no second program starts.
  auto again = kf::call(s.port, "POST", start, "", "ui");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200u) << again->body;
  EXPECT_EQ(json::write(kf::member(again->json(), "spawn")), R"({"started":true,"agent":"loop-t1-research"})")
      << again->body;
  std::size_t typed = typed_before;
  // Typing reaches the agent some time after the answer, so poll until the count moves, for at
  // most about 10 seconds.
  for (int i = 0; i < 200 && (typed = prompts_typed()) == typed_before; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(typed, typed_before + 1) << "the idle seat was not given the stage's prompt: " << line;
  // Still one launch: the prompt went to the program already running.
  EXPECT_EQ(starts_of_seat(), 1u);

  // Working, by its session's hooks: the start is refused, nothing typed.
  const auto agent = s.call("GET", "/api/agents/" + seat).json();
  // The hook event has to name the session and folder of this very seat, so both are read back
  // from the agent's record.
  const std::string session = kf::str(kf::member(agent, "agent"), "sessionId");
  const std::string cwd = kf::str(kf::member(agent, "agent"), "cwd");
  ASSERT_FALSE(session.empty()) << json::write(agent);
  // The hook route takes a token of its own, which the server leaves in this file.
  const auto ep = json::parse(rez::testing::read_file(s.home.config() / "rez-zevireru/agent-hooks/endpoint.json"));
  ASSERT_TRUE(ep);
  auto hooked = kf::request(s.port, "POST", "/api/hooks/claude", "127.0.0.1", {{"x-rez-hook-token", kf::str(*ep, "token")}},
                            R"({"hook_event_name":"UserPromptSubmit","session_id":")" + session + R"(","cwd":")" + cwd +
                                R"(","prompt":"go"})");
  ASSERT_TRUE(hooked && hooked->status == 200) << (hooked ? hooked->body : "no answer");
  ASSERT_EQ(wait_state("working"), "working");
  // Measured once the seat is working and before the start that must not type anything. All bytes
  // are counted, not just the prompt, so any typing would show.
  const auto bytes_before = rez::fake_agent::bytes(home, seat).size();
  auto busy = kf::call(s.port, "POST", start, "", "ui");
  ASSERT_TRUE(busy);
  // The call still answers 200: the refusal concerns the seat alone and is carried in `spawn`.
  ASSERT_EQ(busy->status, 200u) << busy->body;
  // Copied into a value, because the parsed answer is a temporary that is gone after this line.
  const json::Value spawn = kf::member(busy->json(), "spawn");
  EXPECT_EQ(json::write(kf::member(spawn, "started")), "false") << busy->body;
  EXPECT_EQ(kf::str(spawn, "error"),
            "the seat loop-t1-research is working: it was not started again. When it is idle (or stopped with "
            "rez_agent_stop) the stage can be resumed");
  // That nothing arrives cannot be polled for, so wait long enough for stray typing to show up
  // before comparing the sizes.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rez::fake_agent::bytes(home, seat).size(), bytes_before) << "the working seat was typed into";
  EXPECT_EQ(starts_of_seat(), 1u);
  EXPECT_EQ(seat_state(), "working");
}

}  // namespace
}  // namespace rez::task_loop

namespace rez::task_loop {
namespace {

// Follows a loop that begins from a finding and has no task at first: on bug-hunt up to the stage
// that needs a ticket, then on the default template, where the start makes the ticket itself.
TEST(TaskLoopKivd, FindingsBeginAndAPersonsSkip) {
  Loops_task_loop_kivd t;
  auto none = t.ui("POST", "/api/projects/p1/loops", "{}");
  EXPECT_EQ(none.status, 400u);
  EXPECT_EQ(err_of_task_loop(none), "a loop needs a task or a finding");
  // The blank in the fingerprint is what is refused.
  auto bad = t.ui("POST", "/api/projects/p1/loops", R"({"finding":{"fingerprint":"a b","title":"x"}})");
  EXPECT_EQ(err_of_task_loop(bad), "finding.fingerprint: 1 to 64 characters of letters, digits and _ . : -");
  // On bug-hunt the ticket stage makes the ticket: no task yet.
  const std::string finding = R"({"fingerprint":"fp-1","title":"Crash  at\nstart","evidence":["line 1","line 2"]})";
  auto begun = t.ui("POST", "/api/projects/p1/loops", R"({"templateId":"bug-hunt","spawn":false,"finding":)" + finding + "}");
  ASSERT_EQ(begun.status, 200u) << begun.body;
  const json::Value bv = begun.json();
  // No ticket yet, so the task id is empty and the loop is reached through its key, "finding:" and
  // the fingerprint.
  EXPECT_EQ(kf::str(kf::member(bv, "loop"), "taskId"), "");
  // The double space and the line break of the title sent are each brought down to one space.
  EXPECT_EQ(kf::str(kf::member(kf::member(bv, "loop"), "finding"), "title"), "Crash at start");
  EXPECT_EQ(kf::str(kf::member(bv, "loop"), "current"), "find");
  // The same fingerprint again does not begin a second loop: the running one records that it was
  // seen again, with the evidence lines joined by " / ".
  auto seen = t.ui("POST", "/api/projects/p1/loops", R"({"templateId":"bug-hunt","spawn":false,"finding":)" + finding + "}");
  ASSERT_EQ(seen.status, 200u) << seen.body;
  const json::Value sv = seen.json();
  EXPECT_EQ(json::write(kf::member(kf::member(sv, "loop"), "seenAgain")),
            R"(["seen again (untrusted text from the log): line 1 / line 2"])");
  const std::string done = "/api/projects/p1/tasks/finding:fp-1/loop/done";
  ASSERT_EQ(t.ui("POST", done, R"({"stage":"find","note":"in main.c:3","spawn":false})").status, 200u);
  auto at_ticket = t.s.call("GET", "/api/projects/p1/loops/finding:fp-1");
  ASSERT_EQ(at_ticket.status, 200u) << at_ticket.body;
  const json::Value tv = at_ticket.json();
  EXPECT_EQ(kf::str(kf::member(tv, "loop"), "current"), "ticket");
  // The ticket stage waits for neither a seat nor a person, so there is no plan and no gate to
  // show.
  EXPECT_TRUE(kf::member(tv, "plan").is_null());
  EXPECT_TRUE(kf::member(tv, "gate").is_null());
  // The platform's own stage is not a seat's to report, nor a gate to
  // approve; a person skips it.
  EXPECT_EQ(err_of_task_loop(t.ui("POST", done, R"({"stage":"ticket","spawn":false})")),
            "the ticket stage is the platform's own — start the loop again and it runs");
  const std::string gate = "/api/projects/p1/tasks/finding:fp-1/loop/gate";
  EXPECT_EQ(err_of_task_loop(t.ui("POST", gate, R"({"answer":"approve"})")),
            "the ticket stage is not a person's to answer: it is the platform's");
  auto skipped = t.ui("POST", gate, R"({"answer":"skip","spawn":false})");
  ASSERT_EQ(skipped.status, 200u) << skipped.body;
  // Skipping the ticket moves the loop on to fix without a task behind it, which is why the fix
  // report below is refused.
  EXPECT_EQ(kf::str(kf::member(skipped.json(), "loop"), "current"), "fix");
  EXPECT_EQ(t.changelog("task_loop_skip").size(), 1u);
  EXPECT_EQ(err_of_task_loop(t.ui("POST", done, R"({"stage":"fix","commits":["HEAD"],"spawn":false})")),
            "finding:fp-1 has no ticket yet — the fix stage works on a task");
  // On task, which has no ticket stage, the ticket is made at the start.
  auto ticketed = t.ui("POST", "/api/projects/p1/loops", R"({"spawn":false,"finding":{"fingerprint":"fp-2","title":"Slow page"}})");
  ASSERT_EQ(ticketed.status, 200u) << ticketed.body;
  const std::string ticket = kf::str(kf::member(ticketed.json(), "loop"), "taskId");
  ASSERT_FALSE(ticket.empty()) << ticketed.body;
  // The loop keeps its finding key after the ticket is made, and the ticket's id leads to the same
  // loop.
  auto by_ticket = t.s.call("GET", "/api/projects/p1/tasks/" + ticket + "/loop");
  ASSERT_EQ(by_ticket.status, 200u) << by_ticket.body;
  EXPECT_EQ(kf::str(by_ticket.json(), "key"), "finding:fp-2");
  // Two loops exist by now, so one entry for a limit of 0 shows that the limit is raised to 1 and
  // not read as none or unlimited.
  const json::Value every = t.s.call("GET", "/api/loops?limit=0").json();
  EXPECT_EQ(kf::member(every, "loops").as_array().size(), 1u);
  EXPECT_TRUE(kf::member(every, "errors").as_array().empty());
}

// The knowledge route on a project with a feature tree: the feature linker
// links the task to the feature its label names and the commit whose
// trailer names the task to that feature, the new file of the commit
// whose trailer names the task becomes the feature's part through the tree,
// and the graph's reindex job is started.
TEST(TaskLoopKivd, TheKnowledgeUpdateLinksFeaturesAndStartsAReindex) {
  Loops_task_loop_kivd t;
  // The fixture's project declares no collections, and without this one the features route used
  // below has nowhere to keep a record. It replaces the whole list.
  auto declared = project::edit(t.R, "p1", "test", [](project::Project& p) -> Result<json::Value> {
    p.collections = {rez::features::canonical_spec()};
    return json::Value();
  });
  ASSERT_TRUE(declared) << declared.error().message;
  // Overwrites the fixture's t1 to add the label, which matches the title of the feature made
  // next.
  rez::testing::write_file(t.R / "p1/tasks/t1.md", "---\nid: t1\ntitle: Invoice totals\nstatus: todo\nlabels: [billing]\n"
                                                   "createdAt: 2026-01-01T00:00:00Z\n---\n");
  auto made = t.s.call("POST", "/api/projects/p1/c/features",
                       R"({"title":"Billing","fields":{"kind":"capability","parts":{"backend":[{"ref":"src/billing/api.ts"}]}}})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const std::string fid = kf::str(kf::member(made.json(), "record"), "id");
  // Three files with different fates: api.ts is a part of the feature already, invoice.ts is new
  // and gets added, and invoice.test.ts is new but left out.
  rez::testing::write_file(t.repo / "src/billing/api.ts", "export const api = 1;\n");
  rez::testing::write_file(t.repo / "src/billing/invoice.ts", "export const total = 2;\n");
  rez::testing::write_file(t.repo / "src/billing/invoice.test.ts", "test('total', () => {});\n");
  git_task_loop(t.repo, "add -A");
  // Each -m becomes a paragraph of its own, so "Task: t1" stands in the last one, where git
  // expects trailers.
  git_task_loop(t.repo, "commit -q -m 'Invoice totals' -m 'Task: t1'");
  // The graph's own triggers may have a job of the project under way (a slow
  // run sees it still running); the route starts its reindex once none is.
  t.s.poll("/api/projects/p1/kg/jobs", [](const json::Value& jobs) {
    // An answer that is not a list counts as not ready, so the poll goes on.
    if (!jobs.is_array()) return false;
    for (const auto& j : jobs.as_array())
      if (kf::str(j, "status") == "queued" || kf::str(j, "status") == "running") return false;
    return true;
  }, std::chrono::seconds(30));

  auto k = t.s.call("POST", "/api/projects/p1/tasks/t1/knowledge", "{}");
  ASSERT_EQ(k.status, 200u) << k.body;
  EXPECT_EQ(k.body.find("not built yet"), std::string::npos) << k.body;
  const json::Value report = kf::member(k.json(), "report");
  // One link for the task by its label and one for the commit by its trailer, both to the same
  // feature, whose id appears once under nodes.
  EXPECT_EQ(json::write(kf::member(report, "links")), R"({"tasks":1,"prd":0,"commits":1,"nodes":[")" + fid + R"("]})");
  EXPECT_EQ(json::write(kf::member(report, "features")),
            R"([{"id":")" + fid + R"(","title":"Billing","partsAdded":["src/billing/invoice.ts"],"status":null}])");
  const std::string reindex = kf::str(report, "reindex");
  ASSERT_TRUE(reindex.starts_with("started kgjob_")) << reindex;
  // "started " is 8 characters long; what follows is the job's id.
  const std::string job = reindex.substr(8);
  const json::Value listed = t.s.call("GET", "/api/projects/p1/kg/jobs").json();
  std::string triggers;
  // `triggers` stays empty when the job is not in the list, so the comparison below also proves
  // that the reported job exists.
  for (const auto& j : listed.as_array())
    if (kf::str(j, "id") == job) triggers = kf::str(j, "trigger") + " " + json::write(kf::member(j, "sources"));
  EXPECT_EQ(triggers, R"(update_knowledge ["tasks","git","people","features"])") << json::write(listed);
  // The sentence on the task adds up the report: 1 task and 1 commit make 2 links.
  EXPECT_NE(rez::testing::read_file(t.R / "p1/tasks/t1.md").find("knowledge updated: 2 link(s), 1 feature(s)"),
            std::string::npos);

  // The feature as the tree keeps it: its new part, the link and its provenance.
  auto feature = t.s.call("GET", "/api/projects/p1/features/" + fid);
  ASSERT_EQ(feature.status, 200u) << feature.body;
  // Reads the feature back through its own route, so the report is checked against what was really
  // stored.
  EXPECT_NE(feature.body.find("src/billing/invoice.ts"), std::string::npos) << feature.body;
  EXPECT_EQ(feature.body.find("invoice.test.ts"), std::string::npos) << feature.body;
  EXPECT_NE(feature.body.find(R"("by":"knowledge","task":"t1")"), std::string::npos) << feature.body;

  // Again: nothing left to link or add; the report says so.
  auto again = t.s.call("POST", "/api/projects/p1/tasks/t1/knowledge", "{}");
  ASSERT_EQ(again.status, 200u) << again.body;
  const json::Value second = kf::member(again.json(), "report");
  EXPECT_EQ(json::write(kf::member(second, "features")), "[]");
  EXPECT_EQ(kf::num(kf::member(second, "links"), "tasks"), 0);
}

}  // namespace
}  // namespace rez::task_loop
