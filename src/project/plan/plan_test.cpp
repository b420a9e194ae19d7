// The plan's edits on a project in memory, and their request bodies.
#include "project/plan/plan.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/record_cases.hpp"
#include "project/plan/plan_bodies.hpp"
#include "v2/project_records/records.hpp"

namespace rez::project {
namespace {

using Ids = std::vector<std::string>;
using TextPatch = json::Patch<std::string>;

// Wraps a JSON array of steps in a minimal project. A project that can't be read is reported as a
// failure and replaced by an empty one, since the fatal ASSERT macros can't be used in a function
// that returns a value.
Project project_of(const std::string& steps) {
  auto v = json::parse(R"({"meta":{"id":"p","title":"P"},"steps":)" + steps + "}");
  auto p = project_from_value(v.value());
  EXPECT_TRUE(p) << p.error().message;
  return p.value_or(Project{});
}

// The steps as compact JSON.
std::string steps_of_plan(const Project& p) {
  // The whole plan is written out, so comparing two of these texts also shows a change to a step
  // that the edit should not have touched.
  json::Array a;
  for (const Step& s : p.steps) a.push_back(json::to_value(s));
  return json::write(json::Value(std::move(a)));
}

// Compared as text, so the tests fix the order of the argument keys as well as their values.
std::string args_of(const json::Value& args) { return json::write(args); }

// One block of a step as stored.
std::string block_json(const Step& s, std::size_t i) {
  return json::write(json::to_value(s).find("blocks")->as_array().at(i));
}

// A project of two steps: stp_1 with blk_1, blk_2; stp_2 with blk_3.
const char* kTwo =
    R"([{"id":"stp_1","title":"A","blocks":[{"id":"blk_1","type":"text","text":"a"},{"id":"blk_2","type":"text","text":"b"}]},
        {"id":"stp_2","title":"B","blocks":[{"id":"blk_3","type":"divider"}]}])";

// The result is the larger of the count rule and the suffix rule. For x alone it is 1 + 1 = 2, for
// a, b, c it is 3 + 1 = 4, and four ids whose suffixes don't count give 5. For stp_1, stp_7, x the
// count gives 4 but the suffix 7 + 1 = 8. Leading zeros are allowed, so blk_007 also leads to 8.
TEST(PlanIds, NextNumberedId) {
  struct Case {
    Ids existing;
    std::string want;
  } cases[] = {
      {{}, "stp_1"},
      {{"stp_1", "stp_7", "x"}, "stp_8"},
      {{"x"}, "stp_2"},
      {{"a", "b", "c"}, "stp_4"},
      {{"stp_1", "stp_7"}, "stp_8"},  // after stp_8 was removed from stp_1, stp_7, stp_8
      {{"stp_+5"}, "stp_6"},
      {{"stp_-1", "stp_", "stp_+", "stp_1x"}, "stp_5"},  // none of these suffixes counts
      {{"a_b_9"}, "stp_10"},                             // the last '_' decides
      {{"stp_99999999999999999999"}, "stp_2"},           // past 64 bits: does not count
      {{"stp_18446744073709551615"}, "stp_18446744073709551616"},
      {{"blk_001", "blk_007"}, "stp_8"},
  };
  for (const auto& c : cases) EXPECT_EQ(next_numbered_id("stp", c.existing), c.want) << ::testing::PrintToString(c.existing);
}

// Starts from two steps, so the ids given are stp_3 and then stp_4. The second goes behind stp_1,
// which shows that an id says nothing about a step's position.
TEST(PlanSteps, AddInsertsBehindOrAppendsAndJournals) {
  Project p = project_of(kTwo);
  // The blanks around the title must survive in both the changelog arguments and the stored step.
  auto a = plan::step_add(p, "  New  ", std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value, "stp_3");
  EXPECT_EQ(args_of(a->args), R"({"title":"  New  ","after":null,"id":"stp_3"})");
  auto b = plan::step_add(p, "Mid", "stp_1");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->value, "stp_4");
  EXPECT_EQ(args_of(b->args), R"({"title":"Mid","after":"stp_1","id":"stp_4"})");
  Ids order;
  for (const Step& s : p.steps) order.push_back(s.id);
  EXPECT_EQ(order, (Ids{"stp_1", "stp_4", "stp_2", "stp_3"}));
  EXPECT_EQ(p.steps[3].title, "  New  ") << "the title is stored as given";
  EXPECT_EQ(json::write(json::to_value(p.steps[1])), R"({"id":"stp_4","title":"Mid","blocks":[]})");

  // Taken just before the refused call, to show that an unknown after leaves the plan untouched.
  const std::string before = steps_of_plan(p);
  auto none = plan::step_add(p, "X", "stp_9");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no such step: stp_9");
  EXPECT_EQ(steps_of_plan(p), before);
}

// The step starts with the eyebrow "old", so the cases can tell keeping it from clearing it. The
// blank title sent with the eyebrow "new" checks that a refused title holds back the eyebrow too.
TEST(PlanSteps, UpdateTitleAndEyebrow) {
  struct Case {
    std::optional<std::string> title;
    TextPatch eyebrow;
    std::string want;  // the step's JSON, or the refusal
  } cases[] = {
      {std::nullopt, TextPatch(),
       "nothing to update — send title (a non-empty string) and/or eyebrow (a string, or null to clear)"},
      {"  Renamed \t", TextPatch(), R"({"id":"stp_1","title":"Renamed","eyebrow":"old","blocks":[]})"},
      {"   ", TextPatch("new"), "a step title cannot be empty"},
      {"", TextPatch(), "a step title cannot be empty"},
      {std::nullopt, TextPatch::clear(), R"({"id":"stp_1","title":"A","blocks":[]})"},
      {std::nullopt, TextPatch("   "), R"({"id":"stp_1","title":"A","blocks":[]})"},
      {std::nullopt, TextPatch("  x  "), R"({"id":"stp_1","title":"A","eyebrow":"  x  ","blocks":[]})"},
  };
  // A fresh project for each case keeps one patch from affecting the next.
  for (const auto& c : cases) {
    Project p = project_of(R"([{"id":"stp_1","title":"A","eyebrow":"old"}])");
    const std::string before = steps_of_plan(p);
    auto r = plan::step_update(p, "stp_1", c.title, c.eyebrow);
    // want holds either the step or the refusal, so a case that is refused unexpectedly fails on
    // the message comparison.
    if (!r) {
      EXPECT_EQ(r.error().message, c.want);
      EXPECT_EQ(steps_of_plan(p), before) << "a refused patch changes nothing";
      continue;
    }
    // The returned step and the stored one are compared separately, as the edit returns a copy.
    EXPECT_EQ(json::write(json::to_value(r->value)), c.want);
    EXPECT_EQ(steps_of_plan(p), "[" + c.want + "]");
    EXPECT_EQ(args_of(r->args), R"({"stepId":"stp_1"})");
  }
  Project p = project_of("[]");
  // A title is given so that the call gets past the check for an empty patch and reaches the
  // lookup.
  auto missing = plan::step_update(p, "S1", std::string("t"), TextPatch());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no such step: S1");
}

// Runs as one sequence in which each edit works on the plan left by the one before, so the order
// of the calls matters.
TEST(PlanSteps, RemoveAndMove) {
  Project p = project_of(kTwo);
  auto added = plan::step_add(p, "C", std::nullopt);
  ASSERT_TRUE(added);
  // Two steps are left once stp_1 is taken out, so 99 becomes position 2, and that is what the
  // arguments show.
  auto moved = plan::step_move(p, "stp_1", 99);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->value, (Ids{"stp_2", "stp_3", "stp_1"}));
  EXPECT_EQ(args_of(moved->args), R"({"stepId":"stp_1","to":2})") << "the position used";
  moved = plan::step_move(p, "stp_1", 0);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->value, (Ids{"stp_1", "stp_2", "stp_3"}));
  // Step ids are compared with case, so s1 finds nothing.
  EXPECT_FALSE(plan::step_move(p, "s1", 0));

  auto removed = plan::step_remove(p, "stp_2");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->value, (Ids{"blk_3"}));
  EXPECT_EQ(args_of(removed->args), R"({"stepId":"stp_2","blocks":1})");
  // A step without blocks gives an empty list and still records a count of 0.
  removed = plan::step_remove(p, "stp_3");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->value.empty());
  EXPECT_EQ(args_of(removed->args), R"({"stepId":"stp_3","blocks":0})");
  ASSERT_EQ(p.steps.size(), 1u);
  EXPECT_EQ(p.steps[0].id, "stp_1");
  // Ids are never reused by renumbering: the next step is numbered past the
  // removed ones only as far as the rule goes.
  auto again = plan::step_add(p, "D", std::nullopt);
  ASSERT_TRUE(again);
  // Only stp_1 is left, so the count rule and the suffix rule both give 1 + 1 = 2, and the id of
  // the removed stp_2 is handed out again.
  EXPECT_EQ(again->value, "stp_2");
}

// Covers keeping, setting and clearing each text. Clearing the last one, or sending blanks for
// both, removes the narration altogether, while "  l " keeps its blanks because it isn't blank as
// a whole.
TEST(PlanSteps, Narration) {
  struct Case {
    std::string start;  // the step's narration JSON, empty: none
    TextPatch short_text, long_text;
    std::string want;  // empty: no narration
  } cases[] = {
      {"", TextPatch("s"), TextPatch(), R"({"short":"s"})"},
      {R"({"short":"s","long":"l"})", TextPatch::clear(), TextPatch(), R"({"long":"l"})"},
      {R"({"short":"s"})", TextPatch::clear(), TextPatch(), ""},
      {R"({"short":"s"})", TextPatch(), TextPatch("  l "), R"({"short":"s","long":"  l "})"},
      {R"({"short":"s","long":"l"})", TextPatch(" "), TextPatch(""), ""},
      {R"({"short":"s"})", TextPatch(), TextPatch(), R"({"short":"s"})"},
      {"", TextPatch(), TextPatch(), ""},
  };
  for (const auto& c : cases) {
    // The object is left open so that the narration can be added; the closing brace comes with
    // project_of below.
    std::string step = R"({"id":"stp_1","title":"A")";
    if (!c.start.empty()) step += R"(,"narration":)" + c.start;
    Project p = project_of("[" + step + "}]");
    auto r = plan::step_narration(p, "stp_1", c.short_text, c.long_text);
    ASSERT_TRUE(r);
    EXPECT_EQ(args_of(r->args), R"({"stepId":"stp_1"})");
    const std::string json = json::write(json::to_value(p.steps[0]));
    // Without narration the key must be missing from the JSON, not null or an empty object.
    if (c.want.empty())
      EXPECT_EQ(json, R"({"id":"stp_1","title":"A","blocks":[]})");
    else
      EXPECT_EQ(json, R"({"id":"stp_1","title":"A","narration":)" + c.want + R"(,"blocks":[]})");
  }
}

// The text must be a JSON object, as the result is unwrapped without a check.
json::Object obj(const std::string& text) { return json::parse(text).value().as_object(); }

TEST(PlanBlocks, AddChecksFirstThenPlacesWithIdsOverAllSteps) {
  Project p = project_of(kTwo);
  // Both the type and the step are wrong here, so the message shows which check runs first. The
  // type is matched with case: Heading is not heading.
  auto bad = plan::block_add(p, "nope", "Heading", obj("{}"), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("unknown block type 'Heading'. Known types: heading, text,"))
      << "the check comes before the step is looked for";
  auto none = plan::block_add(p, "nope", "divider", obj("{}"), std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no such step: nope");
  // blk_1 exists, but in stp_1; after is searched only in the step that receives the block.
  auto wrong_after = plan::block_add(p, "stp_2", "divider", obj("{}"), "blk_1");
  ASSERT_FALSE(wrong_after);
  EXPECT_EQ(wrong_after.error().message, "no such block in step: blk_1");

  // The id and type among the properties must not win over the block's own. Three blocks over both
  // steps make the new id blk_4, although stp_2 holds just one.
  auto a = plan::block_add(p, "stp_2", "text", obj(R"({"text":"t","id":"x","type":"code"})"), std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value, "blk_4");
  EXPECT_EQ(args_of(a->args), R"({"stepId":"stp_2","type":"text","id":"blk_4"})");
  // Now four blocks exist, so this one is blk_5, and it goes between blk_1 and blk_2.
  auto b = plan::block_add(p, "stp_1", "divider", obj("{}"), "blk_1");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->value, "blk_5");
  EXPECT_EQ(steps_of_plan(p),
            R"([{"id":"stp_1","title":"A","blocks":[{"id":"blk_1","type":"text","text":"a"},{"id":"blk_5","type":"divider"},)"
            R"({"id":"blk_2","type":"text","text":"b"}]},{"id":"stp_2","title":"B","blocks":[{"id":"blk_3","type":"divider"},)"
            R"({"id":"blk_4","type":"text","text":"t"}]}])")
      << "a block's own id and type are not properties";
}

// The merge is one level deep: patching data with {"x":3} loses y. A null for a key that isn't
// there is ignored, and a null for the required text is refused because the check sees the merged
// properties. An id or type in the patch has no effect on the block.
TEST(PlanBlocks, UpdateMergesThenChecks) {
  const char* start = R"([{"id":"stp_1","title":"A","blocks":[{"id":"blk_1","type":"callout","text":"a","data":{"x":1,"y":2},"variant":"info"}]}])";
  struct Case {
    std::string patch;
    std::string want;  // the block's JSON, or the refusal
  } cases[] = {
      {R"({"variant":"warn"})", R"({"id":"blk_1","type":"callout","text":"a","data":{"x":1,"y":2},"variant":"warn"})"},
      {R"({"data":{"x":3}})", R"({"id":"blk_1","type":"callout","text":"a","data":{"x":3},"variant":"info"})"},
      {R"({"variant":null,"gone":null,"extra":[1]})", R"({"id":"blk_1","type":"callout","text":"a","data":{"x":1,"y":2},"extra":[1]})"},
      {"{}", R"({"id":"blk_1","type":"callout","text":"a","data":{"x":1,"y":2},"variant":"info"})"},
      {R"({"text":null})", "block type 'callout' requires prop 'text'"},
      {R"({"variant":"note","text":"b"})", "callout.variant 'note' is not valid"},
      {R"({"id":"blk_9","type":"text"})", R"({"id":"blk_1","type":"callout","text":"a","data":{"x":1,"y":2},"variant":"info"})"},
  };
  for (const auto& c : cases) {
    Project p = project_of(start);
    const std::string before = steps_of_plan(p);
    auto r = plan::block_update(p, "blk_1", obj(c.patch));
    if (!r) {
      // A refused patch must leave the block as it was, although the merge was done before the
      // check.
      EXPECT_EQ(r.error().message, c.want) << c.patch;
      EXPECT_EQ(steps_of_plan(p), before);
      continue;
    }
    EXPECT_EQ(block_json(p.steps[0], 0), c.want) << c.patch;
    // The arguments carry the patch as sent, including nulls and an id or type that changed
    // nothing.
    EXPECT_EQ(args_of(r->args), R"({"id":"blk_1","patch":)" + json::write(json::Value(obj(c.patch))) + "}");
  }
  Project p = project_of(start);
  auto missing = plan::block_update(p, "blk_2", obj("{}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no such block: blk_2");
}

// Covers moves within a step and across steps, each first, last and behind a named block, and then
// the refusals. A block can't be placed behind itself, and an after from another step than the
// target is not found.
TEST(PlanBlocks, MoveAndRemove) {
  struct Case {
    std::string block, target;
    std::optional<std::string> after;
    std::string want;  // "stp_1:ids|stp_2:ids", or the refusal
  } cases[] = {
      {"blk_2", "stp_1", "start", "stp_1:blk_2,blk_1|stp_2:blk_3"},
      {"blk_1", "stp_1", std::nullopt, "stp_1:blk_2,blk_1|stp_2:blk_3"},
      {"blk_1", "stp_2", std::nullopt, "stp_1:blk_2|stp_2:blk_3,blk_1"},
      {"blk_1", "stp_2", "start", "stp_1:blk_2|stp_2:blk_1,blk_3"},
      {"blk_3", "stp_1", "blk_1", "stp_1:blk_1,blk_3,blk_2|stp_2:"},
      {"blk_1", "stp_1", "blk_2", "stp_1:blk_2,blk_1|stp_2:blk_3"},
      {"blk_1", "stp_1", "blk_1", "no such block in target step: blk_1"},
      {"blk_1", "stp_2", "blk_2", "no such block in target step: blk_2"},
      {"blk_1", "stp_9", std::nullopt, "no such step: stp_9"},
      {"blk_9", "stp_1", std::nullopt, "no such block: blk_9"},
  };
  // Gives only the ids, one group per step. An emptied step still shows, as in "stp_2:", so a step
  // that vanished with its last block would be noticed.
  auto layout = [](const Project& p) {
    std::string out;
    for (const Step& s : p.steps) {
      if (!out.empty()) out += "|";
      out += s.id + ":";
      for (std::size_t i = 0; i < s.blocks.size(); ++i) out += (i ? "," : "") + s.blocks[i].id;
    }
    return out;
  };
  for (const auto& c : cases) {
    Project p = project_of(kTwo);
    const std::string before = steps_of_plan(p);
    auto r = plan::block_move(p, c.block, c.target, c.after);
    if (!r) {
      EXPECT_EQ(r.error().message, c.want) << c.block << " " << c.target;
      // The refusals have to come before the block is taken out of its list, or it would be
      // missing here.
      EXPECT_EQ(steps_of_plan(p), before);
      continue;
    }
    EXPECT_EQ(layout(p), c.want) << c.block << " " << c.target;
    // The after key is always written, as null when none was given.
    EXPECT_EQ(args_of(r->args), R"({"id":")" + c.block + R"(","toStep":")" + c.target + R"(","after":)" +
                                    (c.after ? "\"" + *c.after + "\"" : std::string("null")) + "}");
  }
  Project p = project_of(kTwo);
  auto moved = plan::block_move(p, "blk_1", "stp_2", std::nullopt);
  ASSERT_TRUE(moved);
  // stp_2 held one block, so the moved one is at index 1, with its type and properties intact.
  EXPECT_EQ(block_json(p.steps[1], 1), R"({"id":"blk_1","type":"text","text":"a"})") << "kept whole";

  auto removed = plan::block_remove(p, "blk_3");
  ASSERT_TRUE(removed);
  EXPECT_EQ(args_of(removed->args), R"({"id":"blk_3"})");
  EXPECT_EQ(layout(p), "stp_1:blk_2|stp_2:blk_1");
  // The id is gone after the first removal, so a second one is an error and not a silent success.
  EXPECT_FALSE(plan::block_remove(p, "blk_3"));
}

TEST(PlanBodies, Cases) {
  testing::RecordCases cases;
  cases.add<StepBody>("StepBody")
      .add<StepPatchBody>("StepPatchBody")
      .add<MoveStepBody>("MoveStepBody")
      .add<NarrationBody>("NarrationBody")
      .add<BlockBody>("BlockBody")
      .add<MoveBody>("MoveBody");
  // The path is relative, so the test has to run from the directory that holds src. The lower
  // bound keeps it from passing when the file yields next to nothing.
  EXPECT_GT(cases.run("src/project/plan/testdata/plan_bodies.txt"), 20);
}

// The three states of the patch fields: missing, null, a text.
TEST(PlanBodies, PatchStates) {
  using S = TextPatch::State;
  // The title has two states, so null and missing read alike, while the eyebrow must tell them
  // apart: one clears and the other keeps. The array forms are read by position, and a missing
  // tail counts as not given.
  struct Case {
    std::string text;
    std::optional<std::string> title;
    S eyebrow;
  } patches[] = {
      {"{}", std::nullopt, S::NotGiven},
      {R"({"eyebrow":null})", std::nullopt, S::Clear},
      {R"({"title":null,"eyebrow":"x"})", std::nullopt, S::Set},
      {R"(["t"])", "t", S::NotGiven},
      {R"(["t",null])", "t", S::Clear},
  };
  for (const auto& c : patches) {
    auto b = json::read<StepPatchBody>(c.text);
    ASSERT_TRUE(b) << c.text;
    EXPECT_EQ(b->title, c.title) << c.text;
    EXPECT_EQ(b->eyebrow.state(), c.eyebrow) << c.text;
  }
  // An empty text reads as Set, not Clear. Treating blanks as clearing is left to the edit itself,
  // in apply_text.
  struct NCase {
    std::string text;
    S short_state, long_state;
  } narrations[] = {
      {R"({"short":null})", S::Clear, S::NotGiven},
      {R"({"short":"","long":null})", S::Set, S::Clear},
      {"[null]", S::Clear, S::NotGiven},
      {"[]", S::NotGiven, S::NotGiven},
  };
  for (const auto& c : narrations) {
    auto b = json::read<NarrationBody>(c.text);
    ASSERT_TRUE(b) << c.text;
    EXPECT_EQ(b->short_text.state(), c.short_state) << c.text;
    EXPECT_EQ(b->long_text.state(), c.long_state) << c.text;
  }
}

}  // namespace
}  // namespace rez::project
