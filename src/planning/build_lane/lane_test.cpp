// The fast lane's reduction, the done marks, the cursor and what a
// completion records, over project documents built in memory.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "planning/build_lane/lane.hpp"

namespace rez::lead {
namespace {

// `props` must be a JSON object, since the parse result is used without a check. Id and type stay
// outside `rest`, where the lane code expects only the other members.
project::Block lane_block(std::string id, std::string type, std::string_view props = "{}") {
  project::Block b;
  b.id = std::move(id);
  b.type = std::move(type);
  b.rest = json::parse(props)->as_object();
  return b;
}

// The id is copied rather than moved because the title on the next line is built from it.
project::Step lane_step(std::string id, std::vector<project::Block> blocks) {
  project::Step s;
  s.id = id;
  s.title = "Step " + id;
  s.blocks = std::move(blocks);
  return s;
}

project::Project doc(std::vector<project::Step> steps) {
  project::Project p;
  p.meta.id = "p1";
  p.meta.title = "P1";
  p.steps = std::move(steps);
  return p;
}

// Three steps cover the reduction: the first keeps only its command, the second loses both blocks,
// and the third gathers the edge cases of each block type.
TEST(LanePlan, KeepsWhatTheServiceOrThePersonDoesAndTheWarnings) {
  auto p = doc({
      lane_step("s0", {lane_block("h", "heading", R"({"text":"Intro"})"), lane_block("c1", "command", R"({"run":"  make\r\nmore"})"),
                  lane_block("i", "callout", R"({"variant":"info","text":"fyi"})")}),
      lane_step("s1", {lane_block("t1", "task", R"({"text":"Solder","lane":"full"})"), lane_block("x", "image")}),
      lane_step("s2", {lane_block("w", "callout", R"({"variant":"warn","title":"Hot","text":"careful"})"),
                  lane_block("k", "check", R"({"verify":"","text":"Looks right"})"),
                  lane_block("kc", "check", R"({"verify":"compile","text":"Builds"})"),
                  lane_block("cl", "checklist", R"({"items":[{"id":"a","text":"One"},"bare",{"id":"b"}]})"),
                  lane_block("sk", "sketch", R"({"artifactPath":"fw/build/main.hex","explain":"why"})"),
                  lane_block("d", "command", R"({"run":"rm -rf x","danger":true,"timeoutMs":0,"label":"Clean"})"),
                  lane_block("d2", "command", R"({"run":"rm -rf x","timeoutMs":-1})"),
                  lane_block("e", "command", R"({"timeoutMs":"5"})"), lane_block("f", "heading", R"({"lane":"fast","text":"Go"})"),
                  lane_block("ib", "callout", R"({"variant":"info","lane":"both","body":"both ways"})"),
                  lane_block("ncl", "checklist", R"({"items":[1],"text":"no items"})"), lane_block("td", "task", R"({"danger":true})")}),
  });
  const LanePlan plan = lane_plan(p);
  // Step s1 disappears because its task is tagged "full" and an untagged image is not a type the
  // lane takes.
  ASSERT_EQ(plan.stages.size(), 2u);
  EXPECT_EQ(plan.stages[0].step_index, 0u);
  EXPECT_EQ(plan.stages[1].step_index, 2u) << "a left-out step still counts";
  // The label is cut and trimmed to "make" while the command keeps its spaces and second line.
  EXPECT_EQ(json::write(action_json(plan.stages[0].actions[0])),
            R"({"id":"c1","kind":"run","label":"make","command":"  make\r\nmore","danger":false,"auto":true,"timeoutMs":900000})");
  EXPECT_TRUE(plan.stages[0].notes.empty()) << "an info callout is skipped";
  EXPECT_TRUE(plan.stages[0].fully_automatic);

  const auto& s = plan.stages[1];
  std::vector<std::string> got;
  for (const auto& a : s.actions) got.push_back(json::write(action_json(a)));
  // The empty `verify` of k reads as "human". Of the checklist only item a has a string text, so
  // "bare" and item b give nothing. A timeout of 0 survives, while -1 and "5" become 900000. Block
  // e has no `run`, so its label and command are both empty.
  const std::vector<std::string> want = {
      R"({"id":"k","kind":"manual","label":"Looks right","verify":"human","danger":false,"auto":false,"timeoutMs":900000})",
      R"({"id":"kc","kind":"verify","label":"Builds","verify":"compile","danger":false,"auto":true,"timeoutMs":900000})",
      R"({"id":"cl","kind":"manual","label":"One","itemId":"a","danger":false,"auto":false,"timeoutMs":900000})",
      R"({"id":"sk","kind":"flash","label":"Compile and upload main.hex","detail":"why","danger":false,"auto":true,"timeoutMs":900000})",
      R"({"id":"d","kind":"run","label":"Clean","command":"rm -rf x","danger":true,"auto":true,"timeoutMs":0})",
      R"({"id":"d2","kind":"run","label":"rm -rf x","command":"rm -rf x","danger":false,"auto":true,"timeoutMs":900000})",
      R"({"id":"e","kind":"run","label":"","command":"","danger":false,"auto":true,"timeoutMs":900000})",
      R"({"id":"td","kind":"manual","label":"","danger":false,"auto":false,"timeoutMs":900000})",
  };
  EXPECT_EQ(got, want);
  std::vector<std::string> notes;
  for (const auto& n : s.notes) notes.push_back(json::write(note_json(n)));
  // The heading f gets in through its "fast" tag and the info callout ib through "both", taking
  // its text from `body`. The checklist ncl has no usable item and falls back to a note.
  EXPECT_EQ(notes, (std::vector<std::string>{R"({"id":"w","variant":"warn","title":"Hot","text":"careful"})",
                                             R"({"id":"f","variant":"info","text":"Go"})",
                                             R"({"id":"ib","variant":"info","text":"both ways"})",
                                             R"({"id":"ncl","variant":"info","text":"no items"})"}));
  EXPECT_FALSE(s.fully_automatic);
  // The six are c1, kc, sk, d, d2 and e; the manual three are k, the one item of cl, and td.
  EXPECT_EQ(plan.auto_count, 6u);
  EXPECT_EQ(plan.manual_count, 3u);
  // Commands follow guide order across stages, with the repeat kept and an empty entry for e.
  EXPECT_EQ(plan.commands, (std::vector<std::string>{"  make\r\nmore", "rm -rf x", "rm -rf x", ""}));
  // This comes from d alone: the `danger` on task td is not read, as its expected row shows.
  EXPECT_TRUE(plan.has_danger);

  // An untagged heading is not taken, so the only step drops out and the plan is written with
  // empty lists and zero counts.
  const LanePlan empty = lane_plan(doc({lane_step("a", {lane_block("h", "heading")})}));
  EXPECT_EQ(json::write(plan_json(empty)),
            R"({"projectId":"p1","title":"P1","stages":[],"autoCount":0,"manualCount":0,"commands":[],"hasDanger":false})");
}

// Walks one guide from its first mark to finished. Stages n1, n2 and z hold only notes, a has one
// action and b has six, so there are seven actions in five stages.
TEST(LeadCursor, DoneMarksHandoffsNotesAndUpcoming) {
  auto p = doc({
      lane_step("a", {lane_block("c", "command", R"({"run":"make"})")}),
      lane_step("n1", {lane_block("w1", "callout", R"({"variant":"warn","text":"first"})")}),
      lane_step("n2", {lane_block("w2", "callout", R"({"variant":"danger","text":"second"})")}),
      lane_step("b", {lane_block("cl", "checklist", R"({"items":[{"id":"i1","text":"One"},{"id":"i2","text":"Two"}]})"),
                 lane_block("t", "task", R"({"text":"Wire it"})"), lane_block("k", "check", R"({"humanVerdict":"pass"})"),
                 lane_block("s", "slot"), lane_block("r", "command", R"({"run":"x","auto":false})")}),
      lane_step("z", {lane_block("wz", "callout", R"({"variant":"warn","text":"last"})")}),
  });
  project_state::ProjectState st;
  st.verdicts["c"] = "pass";
  // A check recorded as false must count the same as no check.
  st.checks["t"] = false;
  st.verdicts["s"] = "pass";  // a verdict never makes a manual action done
  const LanePlan plan = lane_plan(p);
  const DoneKeys done = done_keys(plan, p, st);
  // Key c comes from its verdict in the state and k from the `humanVerdict` in the document; t and
  // s leave no key at all.
  EXPECT_EQ(json::write(done_json(done)), R"({"c":true,"k":true})");

  BuildCursor c = build_cursor(plan, done);
  ASSERT_TRUE(c.action);
  EXPECT_EQ(c.action->item_id, "i1");
  EXPECT_EQ(c.owner, "human");
  EXPECT_EQ(c.handoff, "Confirm this yourself.");
  std::string notes;
  for (const auto& n : c.notes) notes += n.text + ";";
  EXPECT_EQ(notes, "first;second;") << "the run of note-only stages before the current one";
  ASSERT_EQ(c.upcoming.size(), 3u);
  EXPECT_EQ(c.upcoming[0].id, "t") << "the checklist's other items are not upcoming";
  EXPECT_EQ(c.upcoming[1].id, "s");
  EXPECT_EQ(c.upcoming[2].id, "r");
  // Two done are c and k out of 1 + 6 actions. The current stage b is fourth of five, and k is the
  // one done among its six.
  EXPECT_EQ(json::write(stage_progress_json(c).find("progress") ? *stage_progress_json(c).find("progress") : json::Value()),
            R"({"done":2,"total":7,"stageDone":1,"stageTotal":6,"stageNumber":4,"stageCount":5})");
  EXPECT_EQ(json::write(*stage_progress_json(c).find("stage")), R"({"stepId":"b","stepIndex":3,"title":"Step b"})");

  struct Case {
    std::string tick;
    std::string handoff;
  } cases[] = {
      {"i1", "Confirm this yourself."},
      {"i2", "A physical step \u2014 it needs your hands."},
      {"t", "Needs a photo of the bench. A camera could answer this once one is set up \u2014 until then it is your eyes."},
  };
  // The marks add up from case to case, so their order matters. Ticking i1 moves the cursor to i2,
  // ticking i2 moves it to t, and ticking t passes over k, already done, to the slot s.
  for (const auto& k : cases) {
    st.checks[k.tick] = true;
    // The project overload rebuilds plan and done keys each time, so a new mark in `st` shows at
    // once.
    c = build_cursor(p, st);
    EXPECT_EQ(c.handoff, k.handoff) << k.tick;
  }
  // Only r is left now. It is a command, so it needs no board and `blocked` stays empty although
  // the person owns it.
  st.checks["s"] = true;
  c = build_cursor(p, st);
  EXPECT_EQ(c.action->id, "r");
  EXPECT_EQ(c.owner, "human") << "a command the author marked not automatic";
  EXPECT_FALSE(c.blocked);

  // A verdict completes r because its kind is "run"; that the person runs it does not move its
  // mark to `checks`.
  st.verdicts["r"] = "pass";
  c = build_cursor(p, st);
  EXPECT_TRUE(c.finished);
  // A finished cursor has no action, handoff, stage or blocked member, and its stage counts stay
  // 0. The note comes from z, which follows the last action.
  EXPECT_EQ(json::write(stage_progress_json(c)),
            R"({"finished":true,"owner":"human","notes":[{"id":"wz","variant":"warn","text":"last"}],)"
            R"("progress":{"done":7,"total":7,"stageDone":0,"stageTotal":0,"stageNumber":5,"stageCount":5},"upcoming":[]})");

  // A sketch is the agent's by default, and needs a board either way.
  auto sk = doc({lane_step("a", {lane_block("sk", "sketch", R"({"label":"Flash"})")})});
  c = build_cursor(sk, {});
  EXPECT_EQ(c.owner, "agent");
  EXPECT_FALSE(c.handoff);
  EXPECT_TRUE(c.blocked);
  // Changing `auto` moves the step to the person and brings a handoff, but the kind is still
  // "flash", so the board message remains.
  sk.steps[0].blocks[0].rest.set("auto", false);
  c = build_cursor(sk, {});
  EXPECT_EQ(c.handoff, "A physical step \u2014 it needs your hands.");
  EXPECT_TRUE(c.blocked);

  // With no stages the cursor is finished from the start and its stage number is 0.
  const BuildCursor none = build_cursor(doc({}), {});
  EXPECT_EQ(json::write(stage_progress_json(none)),
            R"({"finished":true,"owner":"human","notes":[],"progress":{"done":0,"total":0,"stageDone":0,"stageTotal":0,)"
            R"("stageNumber":0,"stageCount":0},"upcoming":[]})");
}

// One block of each completable type, plus a heading that is refused, checks where a completion
// goes.
TEST(CompletionTarget, WhatEachBlockRecordsAndTheRefusals) {
  auto p = doc({lane_step("a", {lane_block("t", "task"), lane_block("sl", "slot"), lane_block("kp", "check", R"({"verify":"photo"})"),
                           lane_block("ks", "check", R"({"verify":"serial"})"), lane_block("c", "command", R"({"run":"x"})"),
                           lane_block("cl", "checklist", R"({"items":[{"id":"i1","text":"One"}]})"),
                           lane_block("h", "heading")})});
  // Flattens result and variant into one string so each expectation fits a line. The last std::get
  // is valid because the other two alternatives have already been ruled out.
  auto kind = [&](std::string_view id, std::optional<std::string> item, bool pass) -> std::string {
    auto t = completion_target(p, id, item, pass);
    if (!t) return "error: " + t.error().message;
    if (auto* c = std::get_if<CheckTarget>(&*t)) return "check " + c->key;
    if (auto* h = std::get_if<HumanVerdictTarget>(&*t)) return "human " + h->block_id;
    auto& v = std::get<VerdictTarget>(*t);
    return "verdict " + v.block_id + " " + v.outcome;
  };
  EXPECT_EQ(kind("t", std::nullopt, false), "check t");
  EXPECT_EQ(kind("sl", std::nullopt, true), "check sl");
  // "photo" is neither "serial" nor "compile", so this check is recorded as a human verdict.
  EXPECT_EQ(kind("kp", std::nullopt, true), "human kp");
  EXPECT_EQ(kind("ks", std::nullopt, false), "verdict ks fail");
  EXPECT_EQ(kind("c", std::nullopt, true), "verdict c pass");
  EXPECT_EQ(kind("cl", "i1", true), "check i1");
  EXPECT_EQ(kind("cl", std::nullopt, true), "error: block cl is a checklist \u2014 name which item with itemId");
  // The item is looked up before the type, so this is a refusal and not a passing verdict for c.
  EXPECT_EQ(kind("c", "i1", true), "error: block c has no checklist item 'i1'");
  EXPECT_EQ(kind("h", std::nullopt, true), "error: a 'heading' block is not something to complete");
  // This message comes from the block lookup and is passed on unchanged.
  EXPECT_EQ(kind("gone", std::nullopt, true), "error: no such block: gone");
}

// The id "cl" names a checklist in one step and a task in the next, which shows apart what is
// found by done key and what by block id.
TEST(LaneRows, DoneByTheDoneKeyOnly) {
  auto p = doc({lane_step("a", {lane_block("cl", "checklist", R"({"items":[{"id":"i1","text":"One"}]})")}),
                lane_step("b", {lane_block("cl", "task", R"({"text":"again"})")})});
  project_state::ProjectState st;
  // Marks the task only: the checklist's item is kept under "i1", so it stays undone.
  st.checks["cl"] = true;
  const LanePlan plan = lane_plan(p);
  const DoneKeys done = done_keys(plan, p, st);
  const json::Value rows = stage_rows(plan, done);
  EXPECT_EQ(json::write(rows.as_array()[0].find("actions")->as_array()[0]),
            R"({"id":"cl","itemId":"i1","kind":"manual","label":"One","detail":null,"owner":"human","danger":false,"done":false})")
      << "an item is looked up by its own id";
  // Of the two actions only the task counts, through its key "cl".
  EXPECT_EQ(done_count(plan, done), 1u);
  EXPECT_EQ(find_action(plan, "cl")->item_id, "i1") << "the earlier stage wins";
}

}  // namespace
}  // namespace rez::lead
