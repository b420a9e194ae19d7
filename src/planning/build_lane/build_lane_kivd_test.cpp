// The led build through the real kivd: the lane and its setting, the lead
// switching to the fast lane and moving the window, completions recorded
// and committed in a real repository, the lead's own command run, and the
// briefing an agent reads first.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

namespace kf = kivd_fixture;
namespace fs = std::filesystem;

// Joins status and error sentence into one string, as in "404 no such project: nope", so a single
// comparison checks both.
std::string said_lane(const kf::Answer& a) { return std::to_string(a.status) + " " + kf::str(a.json(), "error"); }

// Builds steps and blocks in project p1, which must already exist. Titles and types are spliced
// into the JSON without escaping, so they must hold no quotes or backslashes. A failed call is
// reported but does not stop the test.
struct LaneLedProject {
  kf::Served& s;
  std::string step(const std::string& title) {
    auto a = s.call("POST", "/api/projects/p1/steps", R"({"title":")" + title + R"("})");
    EXPECT_EQ(a.status, 200u) << a.body;
    return kf::str(a.json(), "stepId");
  }
  // Here props is a finished JSON object, inserted as it stands and not as a quoted string.
  std::string block(const std::string& step_id, const std::string& type, const std::string& props) {
    auto a = s.call("POST", "/api/projects/p1/blocks",
                    R"({"stepId":")" + step_id + R"(","type":")" + type + R"(","props":)" + props + "}");
    EXPECT_EQ(a.status, 200u) << a.body;
    return kf::str(a.json(), "blockId");
  }
};

// Returns what the command printed and drops its exit status, so a failing command shows only
// through its output or through later checks.
std::string lane_sh(const fs::path& dir, const std::string& cmd) {
  auto r = testing::run_shell("cd '" + dir.string() + "' && " + cmd);
  return r.out;
}

// First the setting and an empty build, then the same project with two steps, so that the lead is
// seen both with nothing to do and with work waiting.
TEST(BuildLaneOverHttp, LaneSettingLeadNextAndTheRefusals) {
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);

  auto lane = s.call("GET", "/api/projects/p1/lane");
  ASSERT_EQ(lane.status, 200u) << lane.body;
  EXPECT_EQ(kf::str(lane.json(), "lane"), "full");
  EXPECT_EQ(kf::member(lane.json(), "trustCommands"), json::Value(false));
  EXPECT_EQ(json::write(kf::member(lane.json(), "stages")), "[]");

  // The rows run in order on one project and each starts from what the last one left. "{}" changes
  // nothing and so shows that the refused "Fast" was not stored; the final row takes the trust
  // back. A 200 is compared by its whole body, anything else by status and sentence.
  struct Case {
    std::string body, answer;
  } cases[] = {
      {R"({"lane":"Fast"})", "400 lane 'Fast' must be 'fast' or 'full'"},
      {"{}", R"({"lane":"full","trustCommands":false})"},
      {R"({"trustCommands":true})", R"({"lane":"full","trustCommands":true})"},
      {R"({"lane":"full","trustCommands":false})", R"({"lane":"full","trustCommands":false})"},
  };
  for (const auto& c : cases) {
    auto a = s.call("POST", "/api/projects/p1/lane", c.body);
    EXPECT_EQ(a.status == 200 ? a.body : said_lane(a), c.answer) << c.body;
  }
  EXPECT_EQ(said_lane(s.call("GET", "/api/projects/nope/lane")), "404 no such project: nope");
  EXPECT_EQ(said_lane(s.call("POST", "/api/projects/nope/build/lead")), "404 no such project: nope");
  EXPECT_EQ(said_lane(s.call("POST", "/api/projects/nope/build/next")), "404 no such project: nope");

  // No steps: the lead switches the lane and finds the build finished.
  auto led = s.call("POST", "/api/projects/p1/build/lead");
  ASSERT_EQ(led.status, 200u) << led.body;
  // The table left the lane at "full", so it is the lead's call that turned it to "fast"; the next
  // line reads it back to show that the change was stored.
  EXPECT_EQ(kf::str(led.json(), "lane"), "fast");
  EXPECT_EQ(kf::str(s.call("GET", "/api/projects/p1/lane").json(), "lane"), "fast");
  auto next = s.call("POST", "/api/projects/p1/build/next");
  ASSERT_EQ(next.status, 200u) << next.body;
  EXPECT_EQ(kf::member(kf::member(next.json(), "cursor"), "finished"), json::Value(true));
  EXPECT_EQ(kf::str(kf::member(next.json(), "cursor"), "owner"), "human");
  EXPECT_EQ(kf::str(s.call("GET", "/api/session").json(), "projectId"), "p1") << "the window follows the lead";

  // With work: the cursor stands on the first undone action, and the window
  // is moved to its step.
  LaneLedProject lp{s};
  const std::string s0 = lp.step("Prepare"), s1 = lp.step("Wire");
  // A callout is a note and not an action, so "Prepare" has nothing to do and the cursor passes
  // over it to the task in "Wire".
  lp.block(s0, "callout", R"({"variant":"warn","text":"Unplug first"})");
  const std::string task = lp.block(s1, "task", R"({"text":"Solder the header"})");
  const std::string cmd = lp.block(s1, "command", R"({"run":"echo built","label":"Build"})");
  auto brief = s.call("POST", "/api/projects/p1/build/lead");
  ASSERT_EQ(brief.status, 200u) << brief.body;
  const json::Value b = brief.json();
  const json::Value& cursor = kf::member(b, "cursor");
  EXPECT_EQ(kf::str(kf::member(cursor, "action"), "id"), task);
  EXPECT_EQ(kf::str(cursor, "handoff"), "A physical step \u2014 it needs your hands.");
  // The warning belongs to the first step, yet it comes with the cursor in the second: notes
  // passed on the way to an action are handed over with it. The note's id is read from the first
  // stage of the same briefing.
  EXPECT_EQ(json::write(kf::member(cursor, "notes")), R"([{"id":")" + kf::str(kf::member(kf::member(b, "stages").as_array()[0], "notes").as_array()[0], "id") +
                                                       R"(","variant":"warn","text":"Unplug first"}])");
  EXPECT_EQ(json::write(kf::member(b, "commands")), R"(["echo built"])");
  // Steps count from 0, so 1 is "Wire", the step of the cursor's action.
  EXPECT_EQ(kf::num(s.call("GET", "/api/projects/p1/state").json(), "currentStep"), 1);
  auto view = s.call("GET", "/api/projects/p1/build");
  ASSERT_EQ(view.status, 200u) << view.body;
  const json::Value v = view.json();
  for (const char* key : {"projectId", "title", "lane", "trustCommands", "cursor", "commands"})
    EXPECT_EQ(kf::member(v, key), kf::member(b, key)) << key << ": the read-only briefing is the lead's";
  // The build view names each stage's step `step` and lists its actions
  // without their ids; the lead's rows carry `stepId` and the ids.
  const json::Value& lead_stage = kf::member(b, "stages").as_array()[1];
  EXPECT_EQ(kf::str(lead_stage, "stepId"), s1);
  EXPECT_EQ(kf::str(kf::member(lead_stage, "actions").as_array()[1], "id"), cmd);
  ASSERT_EQ(kf::member(v, "stages").as_array().size(), 2u);
  // Compared as text, so key order counts too. The two rows follow the order in which the blocks
  // were added; the task is "manual" and owned by the human, the command is "run" and owned by the
  // agent.
  EXPECT_EQ(json::write(kf::member(v, "stages").as_array()[1]),
            R"({"step":")" + s1 +
                R"(","stepIndex":1,"title":"Wire","notes":[],"actions":[)"
                R"({"itemId":null,"kind":"manual","label":"Solder the header","detail":null,"owner":"human","danger":false,"done":false},)"
                R"({"itemId":null,"kind":"run","label":"Build","detail":null,"owner":"agent","danger":false,"done":false}]})");
}

// One build is walked from its first action to its last. The cursor moves in the order the blocks
// are added: the command, i1, i2, the task, the dangerous command, then the check. Calls without a
// blockId depend on where the earlier ones left it.
TEST(BuildLaneOverHttp, DoneRecordsCommitsAndRunsTheLeadsCommand) {
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  const fs::path repo = s.home.root() / "p1/repo";
  testing::write_file(repo / "a.txt", "0\n");
  // A repository is made only if the project has none yet. The name and mail are set in it because
  // git refuses to commit without an identity, and the first commit gives the later count its
  // starting point of 1.
  lane_sh(repo, "(test -d .git || git init -q) && git config user.email t@t && git config user.name t && git add -A && "
                "git commit -qm init");
  LaneLedProject lp{s};
  const std::string st = lp.step("Only");
  const std::string cmd = lp.block(st, "command", R"({"run":"echo built > out.txt","label":"Build"})");
  const std::string list = lp.block(st, "checklist", R"({"items":[{"id":"i1","text":"Look"},{"id":"i2","text":"Feel"}]})");
  const std::string task = lp.block(st, "task", R"({"text":"Tidy"})");
  const std::string danger = lp.block(st, "command", R"({"run":"echo x","danger":true,"label":"Wipe"})");
  const std::string look = lp.block(st, "check", R"({"text":"Looks right","verify":"human"})");

  // Nothing approved yet: the lead's run of the command is refused.
  auto refused = s.call("POST", "/api/projects/p1/build/run", "{}");
  EXPECT_EQ(said_lane(refused), "400 block " + cmd + " has not been approved. Send {\"confirmed\": true} for this one command, "
                                                  "or grant the project blanket trust with POST /api/projects/p1/lane "
                                                  "{\"trustCommands\": true} \u2014 after showing the human every command it will run.");
  ASSERT_EQ(s.call("POST", "/api/projects/p1/lane", R"({"trustCommands":true})").status, 200u);
  // The trust goes to the file under .local and must stay out of state.json, which the next check
  // confirms.
  EXPECT_NE(testing::read_file(s.home.root() / "p1/.local/machine.json").find("\"trustCommands\": true"), std::string::npos)
      << "the trust is this machine's own";
  EXPECT_EQ(testing::read_file(s.home.root() / "p1/state.json").find("trustCommands"), std::string::npos);
  // The same command that was refused above now runs without "confirmed", because the project's
  // trust covers it.
  auto ran = s.call("POST", "/api/projects/p1/build/run", R"({"port":"3000"})");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  const json::Value ran_answer = ran.json();
  const json::Value& outcome = kf::member(ran_answer, "outcome");
  EXPECT_EQ(kf::str(outcome, "kind"), "run");
  EXPECT_EQ(kf::member(outcome, "stillRunning"), json::Value(false)) << ran.body;
  EXPECT_EQ(kf::str(kf::member(outcome, "run"), "state"), "ok") << ran.body;
  // out.txt is looked for beside the repo folder and not inside it: the working directory is p1,
  // not p1/repo.
  EXPECT_TRUE(fs::exists(s.home.root() / "p1/out.txt")) << "the command runs in the project's folder";
  // No completion was sent for the command; its successful run alone counts as done.
  EXPECT_EQ(kf::str(kf::member(kf::member(ran.json(), "cursor"), "action"), "itemId"), "i1")
      << "the passed run moved the cursor on";
  auto lane = s.call("GET", "/api/projects/p1/lane").json();
  EXPECT_EQ(kf::member(kf::member(lane, "done"), cmd), json::Value(true));
  // One entry only, since the run refused for want of approval never started.
  EXPECT_EQ(kf::member(lane, "runs").as_array().size(), 1u);

  // A checklist is completed item by item, so naming the block alone is not enough. The dangerous
  // command is refused even though trustCommands is on at this point. None of these calls moves
  // the cursor, and the completion after the table still finds i1.
  struct Refusal {
    std::string path, body, answer;
  } refusals[] = {
      {"done", R"({"blockId":")" + list + R"("})", "400 block " + list + " is a checklist \u2014 name which item with itemId"},
      {"done", R"({"blockId":")" + list + R"(","itemId":"zz"})", "400 block " + list + " has no checklist item 'zz'"},
      {"done", R"({"blockId":"gone"})", "404 no such block: gone"},
      {"run", R"({"blockId":"gone"})", "404 no such action: gone"},
      {"run", R"({"blockId":")" + task + R"("})", "400 \"Tidy\" needs a person, not the machine. Ask them to do it, then record it with /build/done."},
      {"run", R"({"blockId":")" + danger + R"("})",
       "400 block " + danger + " is marked dangerous \u2014 send {\"confirmed\": true} to run it. Project-wide trust "
                               "deliberately does not cover dangerous commands, which is the only thing the mark means."},
  };
  for (const auto& r : refusals) EXPECT_EQ(said_lane(s.call("POST", "/api/projects/p1/build/" + r.path, r.body)), r.answer) << r.body;

  // The cursor's own item, passed: ticked and committed.
  testing::write_file(repo / "a.txt", "1\n");
  // Neither block nor item is named, so both come from the cursor; the answer repeats which ones
  // were meant.
  auto done = s.call("POST", "/api/projects/p1/build/done", R"({"pass":true})");
  ASSERT_EQ(done.status, 200u) << done.body;
  EXPECT_EQ(json::write(kf::member(done.json(), "completed")), R"({"blockId":")" + list + R"(","itemId":"i1","pass":true})");
  EXPECT_EQ(kf::member(kf::member(done.json(), "checkpoint"), "committed"), json::Value(true)) << done.body;
  EXPECT_EQ(lane_sh(repo, "git log -1 --format=%s"), "build " + list + " / i1: done\n");
  EXPECT_EQ(kf::str(kf::member(kf::member(done.json(), "cursor"), "action"), "itemId"), "i2");

  // Not passed: the tick is false and nothing is committed.
  auto undone = s.call("POST", "/api/projects/p1/build/done", R"({"blockId":")" + task + R"("})");
  // The body leaves "pass" out, and that is recorded as not passed. The checkpoint is then null,
  // where a passed completion gives an object.
  ASSERT_EQ(undone.status, 200u) << undone.body;
  EXPECT_EQ(kf::member(undone.json(), "checkpoint"), json::Value());
  // A checklist tick is filed under the item's id and a task's under the block's. The command that
  // ran is not among them.
  EXPECT_EQ(kf::member(kf::member(s.call("GET", "/api/projects/p1/state").json(), "state"), "checks"),
            json::parse(R"({")" + task + R"(":false,"i1":true})").value());
  // Two commits: "init" and the one for i1. The completion that did not pass has added none.
  EXPECT_EQ(lane_sh(repo, "git rev-list --count HEAD"), "2\n");
  EXPECT_EQ(s.call("GET", "/api/projects/p1/checks").json(),
            json::parse(R"({"checks":{")" + task + R"(":false,"i1":true}})").value())
      << "every tick by its id, in id order, a false one too";

  // The ids are known only at run time, so each body carries a capital word that the loop swaps
  // for the real id. This completes i2, the task that was false before, and the dangerous command,
  // which is recorded as done without being run through this server.
  for (const char* body : {R"({"itemId":"i2","blockId":"LIST","pass":true})", R"({"blockId":"TASK","pass":true})",
                           R"({"blockId":"DANGER","pass":true})"}) {
    std::string b = body;
    for (auto [from, to] : {std::pair<std::string, std::string>{"LIST", list}, {"TASK", task}, {"DANGER", danger}})
      if (auto at = b.find(from); at != std::string::npos) b.replace(at, from.size(), to);
    ASSERT_EQ(s.call("POST", "/api/projects/p1/build/done", b).status, 200u) << b;
  }
  // The person's judgement of a check lands on the block itself.
  auto judged = s.call("POST", "/api/projects/p1/build/done", R"({"pass":true})");
  ASSERT_EQ(judged.status, 200u) << judged.body;
  EXPECT_EQ(kf::str(kf::member(judged.json(), "completed"), "blockId"), look);
  const json::Value outline = s.call("GET", "/api/projects/p1/lane").json();
  EXPECT_EQ(kf::member(kf::member(outline, "done"), look), json::Value(true)) << json::write(outline);
  // With every action done, a call that leaves the choice to the cursor has nothing to take, and
  // both routes refuse it with 400 instead of answering an empty success.
  EXPECT_EQ(said_lane(s.call("POST", "/api/projects/p1/build/done", "{}")), "400 nothing left to complete \u2014 the build is finished");
  EXPECT_EQ(said_lane(s.call("POST", "/api/projects/p1/build/run", "{}")), "400 nothing left to run \u2014 the build is finished");
}

// Follows the briefing through its two sources: the text composed from the project's state, and
// the edited file that replaces it once it holds more than white space.
TEST(BriefingOverHttp, ComposedEditedAndDrafted) {
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  auto got = s.call("GET", "/api/projects/p1/briefing");
  ASSERT_EQ(got.status, 200u) << got.body;
  const json::Value b = got.json();
  EXPECT_EQ(kf::str(b, "source"), "composed");
  EXPECT_EQ(kf::member(b, "planDrift"), json::Value());
  // The full text is fixed, so any change of wording in the composer must be made here too. Only
  // the title and the repository path come from this project; with no steps added, the part on the
  // work says that the plan has not been written.
  EXPECT_EQ(kf::str(b, "briefing"),
            "# P1\n\nYou are working on this project inside the Rez Zevireru. Everything below is the current state of "
            "it \u2014 read this before proposing changes.\n\n**Repository:** `" + (s.home.root() / "p1/repo").string() +
                "`\n\n## Where the decisions are\n\n| Question | Where |\n|---|---|\n"
            "| Colour, type, spacing, states | Styling \u2192 Standards, and `GET /api/projects/p1/standards` |\n"
            "| What the stack is, and what was rejected | Technology |\n| What we are building and why | Scoping, then the "
            "Project tab |\n| Decisions already argued out | Decisions |\n| Screenshots, mockups, exports | Files (each has a "
            "stable URL) |\n| What changed | Git |\n\n## Where the work is\n\nNo steps yet \u2014 the plan has not been "
            "written. Propose one before writing code.\n\n## How to work here\n\n- Follow the approved house style above. "
            "If a rule is wrong, reject it in Styling \u2192 Standards with a reason rather than quietly ignoring it.\n- "
            "Record a stack decision in Technology, with what you rejected and why \u2014 the rejected list is what stops "
            "the same argument twice.\n- Put files through the Files tab so they get a stable URL, and reference that URL "
            "rather than a path.\n- Tick tasks as you finish them; the project is done when the Project tab says so.\n");

  const fs::path edited = s.home.root() / "p1/docs/text/briefing.md";
  // The file exists but holds only spaces and line ends, so it must not hide the composed text.
  testing::write_file(edited, "  \n\n");
  EXPECT_EQ(kf::str(s.call("GET", "/api/projects/p1/briefing").json(), "source"), "composed") << "blank is not edited";
  testing::write_file(edited, "\n  My own words  \n");
  const json::Value mine = s.call("GET", "/api/projects/p1/briefing").json();
  EXPECT_EQ(kf::str(mine, "source"), "edited");
  // Leading and trailing space is ignored when deciding whether the file counts as edited, but it
  // is kept in what is returned.
  EXPECT_EQ(kf::str(mine, "briefing"), "\n  My own words  \n");

  auto d1 = s.call("POST", "/api/projects/p1/briefing/compose");
  auto d2 = s.call("POST", "/api/projects/p1/briefing/compose");
  ASSERT_EQ(d1.status, 200u) << d1.body;
  // The edited file is in force by now, yet the draft equals the composed text from the start of
  // the test: composing works from the project and ignores the edit.
  EXPECT_EQ(kf::str(d1.json(), "draft"), kf::str(b, "briefing"));
  // Two drafts of an unchanged project are the same to the byte, so the answer can hold nothing
  // that varies from call to call, such as a time.
  EXPECT_EQ(d1.body, d2.body);
  EXPECT_EQ(testing::read_file(edited), "\n  My own words  \n") << "a draft writes nothing";
  EXPECT_EQ(said_lane(s.call("GET", "/api/projects/nope/briefing")), "404 no such project: nope");
}

}  // namespace
}  // namespace rez
