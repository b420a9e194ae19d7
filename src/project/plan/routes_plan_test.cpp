// The plan's routes through the real control plane in this process: what
// each answers, what it stores and journals, and how refusals come back.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/project.hpp"
#include "v2/project_records/records.hpp"

namespace rez::project {
namespace {

using Plane = control_plane::InProcess;

// Status and body go into one string, so a single comparison covers both and a mismatch prints the
// whole answer.
std::string text_routes_plan(const Plane::Answer& a) { return std::to_string(a.status) + " " + a.body; }

// A project of two steps, stp_1 (blk_1, blk_2) and stp_2 (blk_3), stored in
// the chosen layout.
void make_project_routes_plan(const std::filesystem::path& root, bool plain) {
  // The layout is chosen through a process-wide variable. The other branch unsets it, so a value
  // inherited from the shell cannot turn the second layout into the first.
  if (plain)
    rez::env::set_process("REZ_STORE_FORMAT", "1");
  else
    rez::env::unset_process("REZ_STORE_FORMAT");
  // The ids set the numbers expected later: with stp_2 and blk_3 as the highest here, the first
  // step added becomes stp_3 and the first block blk_4.
  auto p = read_project(R"({"meta":{"id":"p","title":"P"},"steps":[
      {"id":"stp_1","title":"A","blocks":[{"id":"blk_1","type":"text","text":"a"},{"id":"blk_2","type":"check","text":"b"}]},
      {"id":"stp_2","title":"B","blocks":[{"id":"blk_3","type":"divider"}]}]})");
  // Stops before `*p` is used when the JSON was refused. Fatal assertions need a function that
  // returns void, which is why this helper hands nothing back.
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_TRUE(save(root, *p));
  // Cleared again after the save, so the requests that follow run with the same environment in
  // both layouts and only the stored project differs.
  rez::env::unset_process("REZ_STORE_FORMAT");
}

// Loads the project from the store instead of trusting an answer, so the comparison sees what was
// really saved. A load failure comes back as its message and shows up in the failed comparison.
std::string steps_of_routes_plan(const Plane& plane) {
  auto p = get(plane.root(), "p");
  if (!p) return p.error().message;
  json::Array a;
  for (const Step& s : p->steps) a.push_back(json::to_value(s));
  return json::write(json::Value(std::move(a)));
}

// Reduces each journal entry to its tool and its arguments, so other members of an entry do not
// affect the comparison. Both members must be present, since the results of `find` are
// dereferenced. A failed read gives a list holding just the error message.
std::vector<std::string> tools_of(const Plane& plane) {
  std::vector<std::string> out;
  auto all = changelog::read_all(plane.root(), "p");
  if (!all) return {all.error().message};
  for (const auto& e : *all) out.push_back(e.find("tool")->as_string() + " " + json::write(*e.find("args")));
  return out;
}

// The parameter is the `plain` flag of make_project_routes_plan, so each test body runs once per
// layout against the same expected answers.
class PlanRoutes : public ::testing::TestWithParam<bool> {};

TEST_P(PlanRoutes, AnswersStoresAndJournals) {
  Plane plane;
  make_project_routes_plan(plane.root(), GetParam());
  // The rows are one sequence on one project, so adding or reordering a row can change later
  // answers. Adding stp_3 after stp_1 gives stp_1, stp_3, stp_2; moving stp_1 to 99 then lands it
  // at the end. Moving blk_3 to stp_3 leaves stp_2 empty, so its removal reports 0 blocks. Columns
  // in the 422 texts count characters of the body sent: in {"to":-1} the number ends at column 8.
  struct Case {
    std::string method, target, body, want;
  } cases[] = {
      {"POST", "/api/projects/p/steps", R"({"title":"C","after":"stp_1"})", R"(200 {"stepId":"stp_3"})"},
      {"POST", "/api/projects/p/steps", R"({"title":"D","after":"stp_9"})", R"(404 {"error":"no such step: stp_9"})"},
      {"POST", "/api/projects/p/steps", R"({"after":"stp_1"})",
       "422 Failed to deserialize the JSON body into the target type: missing field `title` at line 1 column 17"},
      {"PATCH", "/api/projects/p/steps/stp_3", R"({"title":"  C2 ","eyebrow":"  e "})",
       R"(200 {"step":{"id":"stp_3","title":"C2","eyebrow":"  e ","blocks":[]}})"},
      {"PATCH", "/api/projects/p/steps/stp_3", R"({"eyebrow":null})",
       R"(200 {"step":{"id":"stp_3","title":"C2","blocks":[]}})"},
      {"PATCH", "/api/projects/p/steps/stp_3", R"({"title":" "})", R"(400 {"error":"a step title cannot be empty"})"},
      {"PATCH", "/api/projects/p/steps/S1", R"({"title":"x"})", R"(404 {"error":"no such step: S1"})"},
      {"POST", "/api/projects/p/steps/stp_1/move", R"({"to":99})", R"(200 {"order":["stp_3","stp_2","stp_1"]})"},
      {"POST", "/api/projects/p/steps/stp_1/move", R"({"to":-1})",
       "422 Failed to deserialize the JSON body into the target type: to: invalid value: integer `-1`, expected usize at "
       "line 1 column 8"},
      {"POST", "/api/projects/p/steps/stp_2/narration", R"({"short":"s","long":"l"})",
       R"(200 {"ok":true,"stepId":"stp_2"})"},
      {"POST", "/api/projects/p/steps/stp_2/narration", R"({"short":null})", R"(200 {"ok":true,"stepId":"stp_2"})"},
      {"POST", "/api/projects/p/blocks", R"({"stepId":"stp_2","type":"command","props":{"run":"ls"}})",
       R"(400 {"error":"a command block needs `label` (what it does, a few words) or `explain` (one sentence) — the fast lane shows it instead of the shell line once the command has run"})"},
      {"POST", "/api/projects/p/blocks", R"({"stepId":"stp_9","type":"divider"})",
       R"(404 {"error":"no such step: stp_9"})"},
      {"POST", "/api/projects/p/blocks", R"({"stepId":"stp_2","type":"divider","after":"blk_1"})",
       R"(404 {"error":"no such block in step: blk_1"})"},
      {"POST", "/api/projects/p/blocks", R"({"stepId":"stp_3","type":"divider"})", R"(200 {"blockId":"blk_4"})"},
      {"POST", "/api/projects/p/blocks/blk_1", R"({"text":"a2","lane":"full"})", R"(200 {"ok":true})"},
      {"POST", "/api/projects/p/blocks/blk_1", R"({"text":null})",
       R"(400 {"error":"block type 'text' requires prop 'text'"})"},
      {"POST", "/api/projects/p/blocks/blk_9", "{}", R"(404 {"error":"no such block: blk_9"})"},
      {"POST", "/api/projects/p/blocks/blk_2/move", "{}", R"(200 {"ok":true,"stepId":"stp_1"})"},
      {"POST", "/api/projects/p/blocks/blk_2/move", R"({"after":"blk_2"})",
       R"(404 {"error":"no such block in target step: blk_2"})"},
      {"POST", "/api/projects/p/blocks/blk_3/move", R"({"stepId":"stp_3","after":"start"})",
       R"(200 {"ok":true,"stepId":"stp_3"})"},
      {"POST", "/api/projects/p/blocks/blk_9/move", "{}", R"(404 {"error":"no such block: blk_9"})"},
      {"DELETE", "/api/projects/p/blocks/blk_4", "", R"(200 {"ok":true})"},
      {"DELETE", "/api/projects/p/blocks/blk_4", "", R"(404 {"error":"no such block: blk_4"})"},
      {"DELETE", "/api/projects/p/steps/stp_2", "", R"(200 {"removedBlocks":0})"},
      {"DELETE", "/api/projects/p/steps/stp_2", "", R"(404 {"error":"no such step: stp_2"})"},
      {"POST", "/api/projects/nope/steps", R"({"title":"x"})", R"(404 {"error":"no such project: nope"})"},
  };
  // Non-fatal, so one wrong row does not hide the rest. The request is printed because all rows
  // share this source line.
  for (const auto& c : cases)
    EXPECT_EQ(text_routes_plan(plane.call(c.method, c.target, c.body)), c.want) << c.method << " " << c.target << " " << c.body;
  // A patch that is not an object is the body reader's refusal.
  auto list = plane.call("POST", "/api/projects/p/blocks/blk_1", "[1]");
  EXPECT_EQ(list.status, 422u);
  // Only the start of the text is fixed; whatever the reader appends after it may vary.
  EXPECT_TRUE(list.body.starts_with(
      "Failed to deserialize the JSON body into the target type: invalid type: sequence, expected a map"))
      << list.body;

  // blk_3 outlives the removal of stp_2 because it was moved first. The eyebrow of stp_3 is gone
  // after the null patch, and the refused patch that set `text` to null left blk_1 with "a2".
  EXPECT_EQ(steps_of_routes_plan(plane),
            R"([{"id":"stp_3","title":"C2","blocks":[{"id":"blk_3","type":"divider"}]},)"
            R"({"id":"stp_1","title":"A","blocks":[{"id":"blk_1","type":"text","text":"a2","lane":"full"},)"
            R"({"id":"blk_2","type":"check","text":"b"}]}])");
  // One entry for each of the twelve edits answered 200, in order; refused requests leave none.
  // The move sent as 99 is journaled as 2, the last index among three steps. A step update records
  // just the id, while a block update records its whole patch.
  EXPECT_EQ(tools_of(plane), (std::vector<std::string>{
                                 R"(step_add {"title":"C","after":"stp_1","id":"stp_3"})",
                                 R"(step_update {"stepId":"stp_3"})",
                                 R"(step_update {"stepId":"stp_3"})",
                                 R"(step_move {"stepId":"stp_1","to":2})",
                                 R"(step_narration {"stepId":"stp_2"})",
                                 R"(step_narration {"stepId":"stp_2"})",
                                 R"(block_add {"stepId":"stp_3","type":"divider","id":"blk_4"})",
                                 R"(block_update {"id":"blk_1","patch":{"text":"a2","lane":"full"}})",
                                 R"(block_move {"id":"blk_2","toStep":"stp_1","after":null})",
                                 R"(block_move {"id":"blk_3","toStep":"stp_3","after":"start"})",
                                 R"(block_remove {"id":"blk_4"})",
                                 R"(step_remove {"stepId":"stp_2","blocks":0})",
                             }));
}

// Removing a step forgets the checks and verdicts of its blocks; the outline
// carries the meta, the parts count and the steps' block ids and types.
TEST_P(PlanRoutes, StepRemovalForgetsItsBlocksAndTheOutlineFollows) {
  Plane plane;
  make_project_routes_plan(plane.root(), GetParam());
  // The keys probe how blocks are matched. Removing stp_1 must drop blk_1 and its item key
  // blk_1:item-3, yet keep blk_10, which merely begins with the same characters, and blk_3, which
  // belongs to the other step.
  testing::write_file(plane.root() / "p/state.json",
                      R"({"checks":{"blk_1":true,"blk_1:item-3":true,"blk_10":true,"blk_3":true},"verdicts":{"blk_2":"pass"}})");
  EXPECT_EQ(text_routes_plan(plane.call("DELETE", "/api/projects/p/steps/stp_1")), R"(200 {"removedBlocks":2})");
  auto state = json::parse(testing::read_file(plane.root() / "p/state.json"));
  ASSERT_TRUE(state);
  // (the state is written whole, as its record, with the time of the save)
  EXPECT_EQ(json::write(*state->find("checks")), R"({"blk_10":true,"blk_3":true})");
  // The only verdict belonged to blk_2, so the member stays as an empty object instead of
  // disappearing.
  EXPECT_EQ(json::write(*state->find("verdicts")), "{}");
  // The seeded file had no such member, so a non-empty value shows that the removal saved the
  // state. The time itself differs on each run and is not compared.
  EXPECT_FALSE(state->find("updatedAt")->as_string().empty());

  // Asked after the removal, so stp_2 alone should be listed.
  auto outline = plane.call("GET", "/api/projects/p/outline");
  ASSERT_EQ(outline.status, 200u) << outline.body;
  const json::Value got = outline.json();
  ASSERT_TRUE(got.is_object()) << outline.body;
  // Collected in the order they are met, so the comparison fixes the order of the members as well
  // as their names.
  std::vector<std::string> keys;
  for (const auto& m : got.as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"meta", "partsCount", "steps"}));
  EXPECT_EQ(*got.find("partsCount"), json::Value(0u));
  EXPECT_EQ(*got.find("meta")->find("id"), json::Value("p"));
  EXPECT_EQ(json::write(*got.find("steps")),
            R"([{"id":"stp_2","title":"B","blocks":[{"id":"blk_3","type":"divider"}]}])");
  EXPECT_EQ(text_routes_plan(plane.call("GET", "/api/projects/nope/outline")), R"(404 {"error":"no such project: nope"})");
}

// The generator replaces the numeric suffix, so a failure names its layout. GoogleTest requires
// these names to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Layouts, PlanRoutes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Plain" : "FolderStore"; });

}  // namespace
}  // namespace rez::project
