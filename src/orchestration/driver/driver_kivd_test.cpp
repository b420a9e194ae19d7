// The driver on the real program: project p1 with a git checkout, a check
// declared in its process that runs the target's test command (a shell
// script in the repository), a loop whose check stage the driver runs by
// itself, tickets made from findings, and the knowledge route.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "seats/seats/fake_agent.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "fixture.hpp"
#include "project/project_store/project.hpp"

namespace rez::driver {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

// Runs a real service process and follows it from outside: HTTP calls bring loops to a stage, then
// polling shows what the service did with them by itself. Driven sets up the shared project in the
// order the later steps need, first the project, then its tasks, template, check and target. The
// tests play the worker by posting a stage as done, and compare the loop's JSON with the task
// files, changelog, run records and logs. The restart test builds its own set-up, because two
// services must follow each other on one data directory.
std::string task_file_driver(const std::string& id, const std::string& title) {
  return "---\nid: " + id + "\ntitle: " + title + "\nstatus: todo\ncreatedAt: 2026-01-01T00:00:00Z\n---\n";
}

// The JSON has no id of its own; loops start it as "ck", the name of the file it is written to. A
// red t goes back to a, and maxRounds 2 leaves room for one red round and one more try before
// "@stop".
const char* kCk = R"({"label":"Ck","stages":[
  {"id":"a","label":"A","kind":"seat","role":"worker","instructions":"do {task}","next":"t"},
  {"id":"t","label":"T","kind":"check","on":{"fail":"a","exhausted":"@stop"},"maxRounds":2,"next":"@end"}]})";

// The member order matters: R is read from s, and repo from R, so s must be declared first.
struct Driven {
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}}};
  fs::path R = s.home.root();
  fs::path repo = R / "p1/repo";
  Driven() {
    // EXPECT is used throughout this constructor because gtest's ASSERT macros return from the
    // function, which a constructor does not allow. A failed set-up is therefore reported, and the
    // test body still runs.
    EXPECT_TRUE(s.healthy) << s.k.err();
    auto made = kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1"})", "ui");
    EXPECT_EQ(made ? made->status : 0u, 200u) << (made ? made->body : "");
    for (const char* t : {"t1", "t3", "t5"}) rez::testing::write_file(R / "p1/tasks" / (std::string(t) + ".md"), task_file_driver(t, t));
    rez::testing::write_file(repo / ".rez/loops/ck.json", kCk);
    script("echo boom; exit 1");
    // Edits the stored project straight from the test process while the service runs. The source
    // "target:app:test" names the target app and its command test, which the PATCH below creates.
    auto edited = project::edit(R, "p1", "test", [](project::Project& p) -> Result<json::Value> {
      p.process = project::ProcessSpec{};
      p.process->checks["unit"] = project::CheckSpec{"target:app:test", std::string("test"), true};
      return json::Value();
    });
    EXPECT_TRUE(edited) << edited.error().message;
    // This ties the check to check.sh: the target's test command is "sh check.sh", run in the
    // checkout, so rewriting that script decides whether the next check is red or green.
    auto target = s.call("PATCH", "/api/projects/p1/targets",
                         R"({"app":"app","folder":".","command":"test","ref":{"command":"sh check.sh"}})");
    EXPECT_EQ(target.status, 200u) << target.body;
  }
  void script(const std::string& body) const { rez::testing::write_file(repo / "check.sh", body + "\n"); }
  // Calls as the client "ui", which the service takes for the person in the window; s.call names
  // no client, and the gate test shows such an answer recorded as given by mcp. A call without a
  // reply becomes an empty Answer instead of a dereferenced empty result.
  kf::Answer ui(const std::string& method, const std::string& target, const std::string& body = "") const {
    auto a = kf::call(s.port, method, target, body, "ui");
    return a ? *a : kf::Answer{};
  }
  // Polls until the loop object satisfies done. A value comes back even if that never happens, the
  // last loop or the whole answer when it has no loop, so callers assert the state again and can
  // print what they got.
  json::Value loop(const std::string& key, const std::function<bool(const json::Value&)>& done) const {
    const json::Value v = s.poll("/api/projects/p1/loops/" + key, [&](const json::Value& v) {
      const json::Value* l = v.find("loop");
      return l && l->is_object() && done(*l);
    });
    const json::Value* l = v.find("loop");
    return l ? *l : v;
  }
  std::size_t changelog(const std::string& tool) const {
    auto a = s.call("GET", "/api/projects/p1/changelog?tool=" + tool);
    return kf::member(a.json(), "entries").as_array().size();
  }
  std::string task_text(const std::string& id) const { return rez::testing::read_file(R / "p1/tasks" / (id + ".md")); }
};

// The pointer leads into the loop passed in, so that loop must be a named value that outlives it.
// Null when no stage has the id.
const json::Value* stage_of(const json::Value& loop, const std::string& id) {
  for (const auto& s : kf::member(loop, "stages").as_array())
    if (kf::str(s, "id") == id) return &s;
  return nullptr;
}

TEST(DriverKivd, CheckStagesRunByThemselves) {
  Driven d;
  // With spawn false no seat is started for stage a; the test does the worker's part itself by
  // posting done.
  auto started = d.ui("POST", "/api/projects/p1/tasks/t1/loop/start", R"({"templateId":"ck","spawn":false})");
  ASSERT_EQ(started.status, 200u) << started.body;
  auto done = d.ui("POST", "/api/projects/p1/tasks/t1/loop/done", R"({"stage":"a","note":"made it","spawn":false})");
  ASSERT_EQ(done.status, 200u) << done.body;

  // Red: no further call, and the loop is back at a for its second round.
  json::Value back = d.loop("t1", [](const json::Value& l) { return kf::str(l, "current") == "a" && kf::num(l, "round") == 1; });
  // The poll above asks for round 1 as well as for stage a, because the loop also begins at a and
  // would match before the check had run.
  ASSERT_EQ(kf::str(back, "current"), "a") << json::write(back);
  const json::Value* t = stage_of(back, "t");
  ASSERT_TRUE(t);
  const std::string note = kf::str(*t, "note");
  EXPECT_TRUE(note.starts_with("check unit failed (exit 1, ")) << note;
  EXPECT_NE(note.find("Last lines:\nboom"), std::string::npos) << note;
  const std::string task = d.task_text("t1");
  EXPECT_NE(task.find("loop:t"), std::string::npos) << task;
  EXPECT_NE(task.find("check unit failed (exit 1, "), std::string::npos) << task;
  EXPECT_NE(task.find("kind: check"), std::string::npos) << task;
  // Exact counts, so a second job for the same entry into t would show up here.
  EXPECT_EQ(d.changelog("check_run"), 1u);
  EXPECT_EQ(d.changelog("check_done"), 1u);

  // Green on the second round: the loop is done.
  d.script("exit 0");
  // The script has to be green before this call, since the check may begin as soon as a is done.
  // Another exit 1 would use up the second and last round.
  done = d.ui("POST", "/api/projects/p1/tasks/t1/loop/done", R"({"stage":"a","note":"fixed","spawn":false})");
  ASSERT_EQ(done.status, 200u) << done.body;
  json::Value end = d.loop("t1", [](const json::Value& l) { return kf::str(l, "status") == "done"; });
  ASSERT_EQ(kf::str(end, "status"), "done") << json::write(end);
  // The task's note counts rounds from 1 and the loop's JSON from 0: round 1 above is "(round 2)"
  // here.
  EXPECT_TRUE(d.task_text("t1").find("(round 2) check unit: green (exit 0, ") != std::string::npos) << d.task_text("t1");

  // No checkout: the stage is blocked with the reason, and stays so.
  fs::rename(d.repo, d.R / "p1/elsewhere");
  ASSERT_EQ(d.ui("POST", "/api/projects/p1/tasks/t3/loop/start", R"({"templateId":"ck","spawn":false})").status, 400u)
      << "without a checkout the project's template is not there";
  fs::rename(d.R / "p1/elsewhere", d.repo);
  // The loop has to start while the checkout is in place, because its template lives there. The
  // checkout is then moved away again before a is done, so the check is the step that misses it.
  ASSERT_EQ(d.ui("POST", "/api/projects/p1/tasks/t3/loop/start", R"({"templateId":"ck","spawn":false})").status, 200u);
  fs::rename(d.repo, d.R / "p1/elsewhere");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(d.ui("POST", "/api/projects/p1/tasks/t3/loop/done", R"({"stage":"a","note":"n","spawn":false})").status, 200u);
  // Waits for blocked to be a string, so neither a missing member nor a null one counts as
  // blocked.
  json::Value blocked = d.loop("t3", [](const json::Value& l) {
    const json::Value* st = stage_of(l, "t");
    return st && st->find("blocked") && st->find("blocked")->is_string();
  });
  const json::Value* bt = stage_of(blocked, "t");
  ASSERT_TRUE(bt && bt->find("blocked")) << json::write(blocked);
  EXPECT_TRUE(kf::str(*bt, "blocked").starts_with("project 'p1' has no checkout to run its checks in: ")) << json::write(*bt);
  // Logged once: the passes of the next seconds do not try it again.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  // The four seconds just slept span at least one pass, which come 3 seconds apart, but stay below
  // the 30 seconds after which a blocked check is due again. A much longer sleep would allow a
  // second try.
  std::size_t said = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(d.s.home.dir / "logs", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) {
      const std::string text = rez::testing::read_file(it->path());
      // Each search resumes one character after the last hit, so repeated lines within one log
      // file are counted too.
      for (auto at = text.find("p1/t3: project 'p1' has no checkout"); at != std::string::npos;
           at = text.find("p1/t3: project 'p1' has no checkout", at + 1))
        ++said;
    }
  EXPECT_EQ(said, 1u);
  fs::rename(d.R / "p1/elsewhere", d.repo);
}

// Follows a loop that begins without a task: its finding becomes a ticket once the find stage is
// done. The second half calls the knowledge route for an ordinary task and for input it must
// refuse.
TEST(DriverKivd, FindingsBecomeTicketsAndKnowledgeIsUpdated) {
  Driven d;
  // The pool's places in the health answer.
  auto health = d.s.call("GET", "/api/health");
  const json::Value places = kf::member(kf::member(health.json(), "pool"), "places");
  EXPECT_EQ(kf::num(places, "limit"), 384);
  EXPECT_EQ(kf::num(places, "siteLimit"), 64);
  EXPECT_EQ(json::write(kf::member(places, "fullSites")), "[]");
  EXPECT_TRUE(places.find("running")) << health.body;
  auto begun = d.ui("POST", "/api/projects/p1/loops",
                    R"({"finding":{"fingerprint":"f1","title":"Crash","evidence":["```x```","line 2"]},"templateId":"bug-hunt","spawn":false})");
  ASSERT_EQ(begun.status, 200u) << begun.body;
  // Having no task yet, the loop is addressed by the key finding:f1 in the task's place in the
  // path. The polls below show that it keeps this key after the ticket exists.
  auto found_it = d.ui("POST", "/api/projects/p1/tasks/finding:f1/loop/done", R"({"stage":"find","note":"at x.cpp:1","spawn":false})");
  ASSERT_EQ(found_it.status, 200u) << found_it.body;
  // The ticket is made by a later stage and not in the reply to done, so its id has to be polled
  // for.
  json::Value on = d.loop("finding:f1", [](const json::Value& l) { return !kf::str(l, "taskId").empty(); });
  const std::string ticket = kf::str(on, "taskId");
  ASSERT_FALSE(ticket.empty()) << json::write(on);
  const std::string file = d.task_text(ticket);
  EXPECT_NE(file.find("labels: [bug, finding:f1]\n"), std::string::npos) << file;
  // Offset 4 is just past the opening "---\n". The closing fence searched for is five characters
  // long, so the body begins at cut + 5.
  const auto cut = file.find("\n---\n", 4);
  ASSERT_NE(cut, std::string::npos) << file;
  const std::string body = file.substr(cut + 5);
  EXPECT_TRUE(body.starts_with("Found by a Rez loop.\n\n")) << body;
  // The evidence holds a line with three backticks, so the block around it needs a fence of four;
  // with three, that line would close the block early.
  EXPECT_NE(body.find("````text\ntitle: Crash\nlines:\n```x```\nline 2\n````"), std::string::npos) << body;
  EXPECT_NE(body.find("## What the loop found before this ticket\n"), std::string::npos) << body;
  EXPECT_EQ(kf::str(kf::member(d.loop("finding:f1", [](const json::Value&) { return true; }), "stages").as_array()[1], "note"),
            "ticket " + ticket + " — Crash");

  // The knowledge route: no body, a report and its note on the task.
  auto k = d.s.call("POST", "/api/projects/p1/tasks/t5/knowledge");
  ASSERT_EQ(k.status, 200u) << k.body;
  EXPECT_EQ(kf::str(kf::member(k.json(), "report"), "taskId"), "t5");
  EXPECT_NE(d.task_text("t5").find("knowledge updated: 0 link(s), 0 feature(s)"), std::string::npos) << d.task_text("t5");
  EXPECT_EQ(d.changelog("update_knowledge"), 1u);
  // Status words are matched by case: "Done" is refused although "done" is accepted. The count of
  // 1 at the end of the test covers this call too, so a refusal leaves no changelog entry.
  auto refused = d.s.call("POST", "/api/projects/p1/tasks/t5/knowledge", R"({"status":"Done"})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(kf::str(refused.json(), "error"), "status 'Done' — accepted: todo, doing, blocked, review, done");
  // No such task, no such project: 404, and nothing is noted anywhere.
  for (const char* target : {"/api/projects/p1/tasks/nope/knowledge", "/api/projects/nope/tasks/t5/knowledge"}) {
    auto missing = d.s.call("POST", target);
    EXPECT_EQ(missing.status, 404u) << target << ": " << missing.body;
    EXPECT_FALSE(kf::str(missing.json(), "error").empty()) << target;
  }
  EXPECT_EQ(d.changelog("update_knowledge"), 1u);
}

// A done stage whose loop goes on by itself gets the next stage's seat,
// started with the stage's brief and a grant of its own.
TEST(DriverKivd, TheNextStageGetsItsSeat) {
  rez::testing::TempDir w;
  // The fake agent must be installed before the service starts, as the service gets its PATH at
  // launch. The directory w is declared before s and so is removed after the service has gone.
  const fs::path bin = rez::fake_agent::install(w.path());
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"PATH", rez::fake_agent::path_with(bin)}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1"})", "ui")->status, 200u);
  rez::testing::write_file(s.home.root() / "p1/tasks/t3.md", task_file_driver("t3", "Third"));
  // No templateId is given, so the service picks the loop; its stages research and implement are
  // the ones used below.
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects/p1/tasks/t3/loop/start", R"({"spawn":false})", "ui")->status, 200u);
  // Unlike the start call, this one leaves spawn out, and that lets the next stage's seat start.
  // The seat's name is made of the task and the stage: loop-t3-implement.
  auto done = kf::call(s.port, "POST", "/api/projects/p1/tasks/t3/loop/done", R"({"stage":"research","note":"read it all"})", "ui");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, 200u) << done->body;
  const fs::path home = s.home.dir / "home";
  const json::Value launched = rez::fake_agent::wait_start(home, "loop-t3-implement");
  ASSERT_TRUE(launched.is_object()) << done->body;
  const std::string token = kf::str(kf::member(launched, "env"), "REZ_API_TOKEN");
  // Finding the service's own machine token here would mean that the seat had been given the
  // service's rights instead of its own grant.
  EXPECT_FALSE(token.empty() || token == kf::kToken) << token;
  const std::string brief = rez::fake_agent::hex_of(
      "You are the implement stage of the REZ Task loop for task t3 — \"Third\" — in project p1.");
  std::string read;
  // The agent can report its start before the brief has reached it, so its input is read again for
  // up to 10 seconds (100 times 100 ms). Reading all of it each time also finds a brief that
  // arrives in pieces.
  for (int i = 0; i < 100 && read.find(brief) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    read = rez::fake_agent::hex(rez::fake_agent::bytes(home, "loop-t3-implement"));
  }
  EXPECT_NE(read.find(brief), std::string::npos);
}

// A service killed while a check runs: the next one carries the loop on,
// closes the run that was cut off and begins a new one.
TEST(DriverKivd, ARestartCarriesTheLoopOn) {
  // The home is declared outside the block of the first service, so the second one starts on the
  // same data and project files. Port 0 lets the system choose a port, which is why both starts
  // read it from the service's info.
  kf::Home home;
  const fs::path R = home.root();
  const std::vector<std::string> args{"--data-dir", home.data().string(), "--root", R.string(), "--port", "0"};
  // A file that does not parse counts as no runs, so a poll that meets it simply tries again.
  auto runs = [&] {
    auto v = json::parse(rez::testing::read_file(R / "p1/checks.json"));
    return v ? kf::member(*v, "runs").as_array() : json::Array{};
  };
  // Tries for about 10 seconds (200 times 50 ms), then asks once more, and that last answer is the
  // result.
  auto wait_for = [](const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  };
  {
    kf::Child k(home, args, {{"MACHINE_TOKEN", kf::kToken}});
    auto info = kf::wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    const auto port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port)) << k.err();
    ASSERT_EQ(kf::call(port, "POST", "/api/projects", R"({"id":"p1","title":"P1"})", "ui")->status, 200u);
    rez::testing::write_file(R / "p1/tasks/t1.md", task_file_driver("t1", "t1"));
    rez::testing::write_file(R / "p1/repo/.rez/loops/ck.json", kCk);
    // The check has to outlast the kill, and the run begun after the restart must still be open
    // when the test looks at it; a quick script would finish in both places.
    rez::testing::write_file(R / "p1/repo/check.sh", "sleep 30\n");
    ASSERT_TRUE(project::edit(R, "p1", "test", [](project::Project& p) -> Result<json::Value> {
      p.process = project::ProcessSpec{};
      p.process->checks["unit"] = project::CheckSpec{"target:app:test", std::string("test"), true};
      return json::Value();
    }));
    ASSERT_EQ(kf::call(port, "PATCH", "/api/projects/p1/targets",
                       R"({"app":"app","folder":".","command":"test","ref":{"command":"sh check.sh"}})", "ui")->status,
              200u);
    ASSERT_EQ(kf::call(port, "POST", "/api/projects/p1/tasks/t1/loop/start", R"({"templateId":"ck","spawn":false})", "ui")->status, 200u);
    ASSERT_EQ(kf::call(port, "POST", "/api/projects/p1/tasks/t1/loop/done", R"({"stage":"a","note":"n","spawn":false})", "ui")->status, 200u);
    // The kill must wait until the run is on record, or the next service would have no cut-off run
    // to close.
    ASSERT_TRUE(wait_for([&] { return runs().size() == 1; })) << "the check began";
    // SIGKILL cannot be caught, so the service gets no chance to close its run. Waiting for its
    // end keeps two services from working on the same data.
    k.signal(SIGKILL);
    k.wait();
  }
  // The killed service leaves this file behind. It is removed so that the wait below cannot take
  // the old service's port for the new one's.
  fs::remove(home.data() / "kivd.json");
  kf::Child k(home, args, {{"MACHINE_TOKEN", kf::kToken}});
  auto info = kf::wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  ASSERT_TRUE(kf::wait_healthy(kf::port_of(*info))) << k.err();
  ASSERT_TRUE(wait_for([&] { return runs().size() == 2; })) << rez::testing::read_file(R / "p1/checks.json");
  const auto r = runs();
  // Runs are kept in the order they began: r[0] is the one cut off, now closed with the lost line
  // as its whole tail, and r[1] is its successor, still in its 30-second sleep.
  EXPECT_EQ(json::write(kf::member(r[0], "tail")), R"(["!! lost — Rez restarted before this run finished"])");
  EXPECT_FALSE(r[1].find("finishedAt")) << "a new run began";
  std::string logs;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home.dir / "logs", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) logs += rez::testing::read_file(it->path());
  // The logs of both services are searched together. The first one started before any project
  // existed, so the one line must come from the second.
  const std::string said = "1 project(s) have a loop that was running: the driver carries them on";
  ASSERT_NE(logs.find(said), std::string::npos);
  EXPECT_EQ(logs.find(said, logs.find(said) + 1), std::string::npos) << "said once:\n" << logs;
}

// The gate g names no next stage, so approving it ends the loop; the test sees that as status
// done.
const char* kHm = R"({"id":"hm","label":"HM","description":"","stages":[
  {"id":"a","label":"A","kind":"seat","role":"worker","instructions":"do","gateRule":"note","next":"g"},
  {"id":"g","label":"G","kind":"human","instructions":"Look","gate":"ship it?"}]})";

// A task brought to its gate: the Inbox question's id.
std::string to_the_gate(const Driven& d, const std::string& task) {
  // Driven makes no t4, so the task file is written here; for t3 and t5 it replaces the one
  // already there.
  rez::testing::write_file(d.R / "p1/tasks" / (task + ".md"), task_file_driver(task, task));
  const std::string at = "/api/projects/p1/tasks/" + task + "/loop";
  EXPECT_EQ(d.ui("POST", at + "/start", R"({"templateId":"hm","spawn":false})").status, 200u);
  auto done = d.ui("POST", at + "/done", R"({"stage":"a","note":"n","spawn":false})");
  EXPECT_EQ(done.status, 200u) << done.body;
  // The question may be asked after the reply to done, so its id is polled for. If none appears
  // the result is an empty string, which the caller asserts against.
  const json::Value v = d.s.poll(at, [](const json::Value& v) {
    const json::Value* g = v.find("gate");
    return g && g->is_object() && g->find("questionId") && g->find("questionId")->is_string();
  });
  const json::Value* g = v.find("gate");
  return g && g->is_object() && g->find("questionId") ? kf::str(*g, "questionId") : std::string();
}

// The Inbox answer moves the gate only when the person gave it in the window;
// any other answer and a dismissal say on the stage why the loop still waits.
TEST(DriverKivd, OnlyThePersonsInboxAnswerMovesTheGate) {
  Driven d;
  rez::testing::write_file(d.repo / ".rez/loops/hm.json", kHm);
  const std::string q3 = to_the_gate(d, "t3"), q4 = to_the_gate(d, "t4"), q5 = to_the_gate(d, "t5");
  ASSERT_FALSE(q3.empty() || q4.empty() || q5.empty());
  EXPECT_EQ(d.ui("POST", "/api/projects/p1/questions/" + q3 + "/answer", R"({"optionIds":["approve"]})").status, 200u);
  // The route accepts this answer with 200 although no person gave it. The refusal comes later,
  // when the driver looks at the gate, and shows up as the stage's blocked text.
  const auto no_client = d.s.call("POST", "/api/projects/p1/questions/" + q4 + "/answer", R"({"optionIds":["approve"]})");
  EXPECT_EQ(no_client.status, 200u) << no_client.body;
  EXPECT_EQ(d.ui("POST", "/api/projects/p1/questions/" + q5 + "/dismiss", "").status, 200u);

  auto view = [&](const std::string& task, const std::function<bool(const json::Value&)>& done) {
    const json::Value v = d.s.poll("/api/projects/p1/tasks/" + task + "/loop", [&](const json::Value& v) {
      const json::Value* l = v.find("loop");
      return l && l->is_object() && done(*l);
    }, std::chrono::seconds(10));
    const json::Value* l = v.find("loop");
    return l ? *l : v;
  };
  // A missing or null blocked gives an empty string, so the polls below can wait for a text that
  // is not empty.
  auto blocked_of = [](const json::Value& loop) {
    const json::Value* g = stage_of(loop, "g");
    const json::Value* b = g ? g->find("blocked") : nullptr;
    return b && b->is_string() ? b->as_string() : std::string();
  };
  const json::Value t3 = view("t3", [](const json::Value& l) { return kf::str(l, "status") == "done"; });
  EXPECT_EQ(kf::str(t3, "status"), "done") << json::write(t3);
  const json::Value t4 = view("t4", [&](const json::Value& l) { return !blocked_of(l).empty(); });
  EXPECT_EQ(kf::str(t4, "current"), "g");
  EXPECT_EQ(kf::str(t4, "status"), "running");
  EXPECT_EQ(blocked_of(t4),
            "the question was answered by mcp, not by a person in the window: answer it from the Inbox or the loop "
            "panel in the window");
  const json::Value t5 = view("t5", [&](const json::Value& l) { return !blocked_of(l).empty(); });
  EXPECT_EQ(blocked_of(t5), "the question was dismissed in the Inbox: answer it from the loop panel, or reopen it");

  // One gate entry, for t3, with the person's answer.
  auto log = d.s.call("GET", "/api/projects/p1/changelog?tool=task_loop_gate");
  const json::Value logged = log.json();
  // The entries are a reference into logged, which is why the parsed answer is kept in a variable.
  const auto& entries = kf::member(logged, "entries").as_array();
  ASSERT_EQ(entries.size(), 1u) << log.body;
  EXPECT_EQ(kf::str(kf::member(entries[0], "args"), "answer"), "approve");
  EXPECT_EQ(kf::str(kf::member(entries[0], "args"), "task"), "t3");
  // A while later t4 still waits at its gate.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  // The sleep is longer than the 3 seconds between passes, so the gate has been looked at again by
  // now. The predicate accepts whatever state the loop is in, which leaves the judgement to the
  // checks below.
  const json::Value t4_later = view("t4", [](const json::Value&) { return true; });
  EXPECT_EQ(kf::str(t4_later, "current"), "g") << json::write(t4_later);
  EXPECT_EQ(kf::str(t4_later, "status"), "running");
}

}  // namespace
}  // namespace rez::driver
