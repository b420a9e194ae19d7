// The audio guide from real project documents: speakable text, the spoken
// phrases, each step's segments in both lengths and the whole guide.
#include "artifacts/narration/narration.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json/parse.hpp"
#include "v2/project_records/records.hpp"

namespace rez::narration {
namespace {

// Checks the audio guide by comparing exact spoken text, since the wording itself is the result.
// The first two tests call the text helpers directly; the others build a project with doc, run
// build_guide on it and look at the kinds, ids, labels and texts of the segments. doc wraps a JSON
// array of steps in a small fixed project. Its extra text lands inside the "meta" object after the
// difficulty, so it must begin with a comma. A document that can't be read is recorded as a test
// failure and gives an empty project, so the calling test still runs on.
project::Project doc(const std::string& steps, const std::string& extra = "") {
  const std::string text = R"({"meta":{"id":"blink","title":"Blink","domain":"electronics/arduino","difficulty":"beginner")" +
                           extra + R"(},"steps":)" + steps + "}";
  auto p = project::read_project(text);
  EXPECT_TRUE(p) << (p ? "" : p.error().message);
  return p ? *p : project::Project{};
}

// Reduces a guide to its segment kinds, so one comparison covers both the order and the number of
// segments.
std::vector<std::string> kinds(const Guide& g) {
  std::vector<std::string> out;
  for (const auto& s : g.segments) out.push_back(s.kind);
  return out;
}

TEST(NarrationText, SpeakableRewritesMarkupAndSymbols) {
  // The micro cases split the literal before F because F is a hex digit and would otherwise be
  // taken into the \x escape. Both look-alike characters, the micro sign U+00B5 and the Greek mu
  // U+03BC, must give "microfarad". The dash case shows that the space before the dash and the
  // line break after it both go, leaving "Wait, then go".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"See [the docs](http://x) then **push** it", "See the docs then push it"},
      {"[not a link] and [open](never closed", "[not a link] and [open](never closed"},
      {"Wire `D13` to the (\xe2\x88\x92) rail", "Wire D13 to the (minus) rail"},
      {"Use a 10k\xce\xa9 resistor", "Use a 10 kilohm resistor"},
      {"A 100\xc2\xb5""F or 100\xce\xbc""F cap.", "A 100 microfarad or 100 microfarad cap."},
      {"A \xe2\x86\x92 B\xe2\x80\xa6 C & D", "A to B. C and D"},
      {"25\xc2\xb0 \xc2\xb1 2\xc2\xb0", "25 degrees plus or minus 2 degrees"},
      {"Wait \xe2\x80\x94\nthen go", "Wait, then go"},
      {"Ends with 4.7k\xce\xa9.", "Ends with 4.7 kilohm."},
      {"Use a 10k\xce\xa9 resistor \xe2\x86\x92 pin 13 **now** [docs](http://x)",
       "Use a 10 kilohm resistor to pin 13 now docs"},
  };
  for (const auto& c : cases) EXPECT_EQ(speakable(c.in), c.out) << c.in;
  EXPECT_EQ(sentence("Go"), "Go.");
  EXPECT_EQ(sentence("Go!"), "Go!");
  // Blank text must stay empty; appending the full stop here would give a segment with nothing to
  // say but a dot.
  EXPECT_EQ(sentence("  \t"), "");
}

TEST(NarrationText, PhrasesCountsAndArticles) {
  EXPECT_EQ(step_intro(0, 3, "Wire the LED..."), "Let's start with step one, wire the LED.");
  EXPECT_EQ(step_intro(1, 3, "Upload!:"), "Next, step two, upload.");
  // Being last wins over the position: index 2 of 3 gives "Last one" with the number in digits,
  // and in a two-step project index 1 does the same instead of "Next, step two". A single step,
  // below, gets no number at all.
  EXPECT_EQ(step_intro(2, 3, "Test"), "Last one. Step 3, test.");
  EXPECT_EQ(step_intro(4, 8, "Solder"), "Step 5 of 8, solder.");
  EXPECT_EQ(step_intro(0, 1, "Solder it"), "Solder it.");
  EXPECT_EQ(lower_first("Connect the LED"), "connect the LED");
  EXPECT_EQ(lower_first("USB cable"), "USB cable");
  // The second character here is a digit, so it takes the third, the C, to show that the word is
  // an abbreviation and keeps its capital.
  EXPECT_EQ(lower_first("I2C bus"), "I2C bus");
  EXPECT_EQ(lower_first("A"), "a");
  // Nesting is counted: the first ")" closes only the inner pair, so "d" is dropped as well. A ")"
  // with no opener, in the next case, is removed without taking any text with it.
  EXPECT_EQ(drop_parentheses("a (b (c) d) e"), "a e");
  EXPECT_EQ(drop_parentheses("a ) b"), "a b");
  const std::string seventy(70, 'x');
  EXPECT_EQ(clip(seventy), seventy);
  // The input has 71 characters. Keeping 69 leaves the 68 x's and a space, and that space is
  // trimmed before the "…" is added, so the result is 69 characters long.
  EXPECT_EQ(clip(std::string(68, 'x') + " yz"), std::string(68, 'x') + "\xe2\x80\xa6");
  EXPECT_EQ(count_words(1, "step"), "one step");
  EXPECT_EQ(count_words(10, "step"), "ten steps");
  EXPECT_EQ(count_words(11, "step"), "11 steps");
  EXPECT_EQ(count_words(0, "step"), "0 steps");
  // The spoken sound decides, not the spelling: LED starts with "el" and R2 with "ar", while the U
  // of USB is said "you" and takes "a".
  for (const char* w : {"LED", "R2", "apple"}) EXPECT_EQ(article(w), "an") << w;
  for (const char* w : {"USB", "U1", "hour"}) EXPECT_EQ(article(w), "a") << w;
  EXPECT_EQ(part_phrase(1, "LED"), "an LED");
  EXPECT_EQ(part_phrase(3, "resistor"), "3 resistors");
  EXPECT_EQ(plural("jumper wires"), "jumper wires");
}

const char* kBlink = R"j([
  {"id":"s1","title":"Wire the LED","blocks":[
    {"id":"b1","type":"text","text":"Use a 10k\u03a9 resistor \u2192 pin 13 **now** [docs](http://x)"},
    {"id":"b2","type":"task","text":"Push the LED into row 10"},
    {"id":"b3","type":"check","text":"the LED lights"}]},
  {"id":"s2","title":"Upload","blocks":[{"id":"b4","type":"task","text":"Press upload"}]}])j";

TEST(NarrationGuide, ShortAndLongGuidesOfATwoStepProject) {
  const auto p = doc(kBlink);
  // Progress is keyed by block id, so only the task b2 is done.
  const Guide g = build_guide(p, {{"b2", true}}, false);
  EXPECT_EQ(g.length, "short");
  EXPECT_EQ(g.project_title, "Blink");
  // The text block b1 has no segment in the short form; the long form below speaks it as
  // "context".
  EXPECT_EQ(kinds(g), (std::vector<std::string>{"intro", "step", "task", "check", "step", "task", "outro"}));
  // The number runs on across steps and starts at 1. The fixed "00" fits because there are fewer
  // than ten segments.
  for (std::size_t i = 0; i < g.segments.size(); ++i)
    EXPECT_EQ(g.segments[i].id, "short-00" + std::to_string(i + 1));
  EXPECT_EQ(g.segments[0].text, "Blink. Two steps. Here's what to do.");
  EXPECT_EQ(g.segments[1].text, "Let's start with step one, wire the LED.");
  EXPECT_EQ(g.segments[1].label, "Step 1 \xe2\x80\x94 Wire the LED");
  EXPECT_EQ(g.segments[2].text, "Push the LED into row 10.");
  EXPECT_EQ(g.segments[2].task_id, "b2");
  EXPECT_TRUE(g.segments[2].done);
  EXPECT_EQ(g.segments[3].text, "Check: the LED lights");
  EXPECT_EQ(g.segments[4].text, "Last one. Step 2, upload.");
  EXPECT_EQ(g.segments[6].text, "That's all two steps. You're done.");
  // Listening time assumes 155 words a minute, rounded to the nearest second: 31 words would take
  // 31 * 60 / 155 = 12 seconds.
  EXPECT_EQ(g.estimated_seconds, static_cast<std::uint32_t>(std::lround(g.words * 60.0 / 155.0)));
  // Intro and outro carry no step members at all.
  const auto intro = json::parse(json::to_json(g.segments[0]));
  ASSERT_TRUE(intro);
  // Looking in the parsed JSON proves that the member is left out altogether; find would return a
  // value if it were written as null.
  EXPECT_EQ(intro->find("stepIndex"), nullptr);
  EXPECT_EQ(intro->find("taskId"), nullptr);
  const auto task = json::parse(json::to_json(g.segments[2]));
  ASSERT_TRUE(task);
  // Starts at 9 so that the 0 expected below can only come from the document: a step index of zero
  // must still be written.
  std::uint64_t index = 9;
  ASSERT_TRUE(task->find("stepIndex") && task->find("stepIndex")->get_u64(index));
  EXPECT_EQ(index, 0u);

  const Guide l = build_guide(p, {}, true);
  EXPECT_EQ(l.segments[0].id, "long-001");
  EXPECT_EQ(l.segments[0].text,
            "Blink. This is a beginner project in Arduino, and it runs to two steps. I'll walk through each step, what "
            "you're doing and why, so you can listen first and build after.");
  EXPECT_EQ(l.segments[2].kind, "context");
  EXPECT_EQ(l.segments[2].text, "Use a 10 kilohm resistor to pin 13 now docs");
  // Index 4 also shows that a step with one task gets no "There are ..." segment, as only the task
  // stands between the context and the check.
  EXPECT_EQ(l.segments[4].text, "You'll know that worked when the LED lights.");
}

TEST(NarrationGuide, StepsInTheLongForm) {
  const auto p = doc(R"([{"id":"s","title":"Build","narration":{"long":"Just build it."},"blocks":[
      {"id":"t1","type":"task","text":"Cut"},{"id":"t2","type":"task","text":"Strip","detail":"Mind the wire"},
      {"id":"t3","type":"task","text":"Bend"},{"id":"t4","type":"task","text":"Solder"},{"id":"t5","type":"task","text":"Test"},
      {"id":"c1","type":"code","filename":"src/blink.ino","content":"a\nb\n"},{"id":"c2","type":"sketch","filename":"x"},
      {"id":"tb","type":"table","headers":["From","TO"],"rows":[["A","B"],["C","D"],["A","B","C"],[1]]},
      {"id":"tp","type":"table","headers":["Part","Pin"],"rows":[["LED","13"]]},
      {"id":"w","type":"callout","variant":"danger","title":"Hot","text":"The iron burns"},
      {"id":"k","type":"check","text":"It glows","verify":"serial"},
      {"id":"x","type":"divider"},{"id":"y","type":"heading"}]}])");
  // The authored long script replaces everything; the short one is derived.
  const Guide l = build_guide(p, {}, true);
  // Intro, one segment for the step and outro: with an authored long script none of the step's
  // blocks are spoken, and the script follows the step's title in the same segment.
  ASSERT_EQ(l.segments.size(), 3u);
  EXPECT_EQ(l.segments[1].text, "Build. Just build it.");
  const Guide s = build_guide(p, {}, false);
  // The step has no authored short script, so its blocks are used. Code, tables and the callout
  // are left out, and the five tasks come without a counting segment.
  EXPECT_EQ(kinds(s), (std::vector<std::string>{"intro", "step", "task", "task", "task", "task", "task", "check", "outro"}));

  auto q = p;
  // Without the authored script the long form has to be derived from the blocks, which the list
  // below checks.
  q.steps[0].narration.reset();
  const Guide g = build_guide(q, {}, true);
  std::vector<std::string> texts;
  for (const auto& seg : g.segments) texts.push_back(seg.text);
  // Tasks come first in the document but are spoken after the code, tables and callout. "a\nb\n"
  // counts as two lines, as the last line break starts no third. Headers From and TO make a table
  // of connections whatever their case; a row of three cells is read out cell by cell, and the row
  // [1] adds nothing. The intro and outro are copied from the result, so they aren't checked here.
  const std::vector<std::string> want = {
      texts[0],
      "Build.",
      "There's code for this step \xe2\x80\x94 blink.ino, about two lines. It's on screen; I won't read it out.",
      "Here are the connections. A to B. C to D. A: to, B; C.",
      "From the table: LED: pin, 13.",
      "Stop \xe2\x80\x94 this one matters. Hot. The iron burns",
      "There are five things to do here.",
      "First, cut.",
      "Then, strip. Mind the wire",
      "After that, bend.",
      "Next, solder.",
      "Finally, test.",
      "You'll know that worked when it glows. Watch the serial monitor.",
      texts.back()};
  EXPECT_EQ(texts, want);
  EXPECT_EQ(g.segments[5].kind, "warning");
  EXPECT_EQ(g.segments[5].label, "Hot");
  EXPECT_EQ(g.segments[4].label, "Connections");
}

TEST(NarrationGuide, ProjectsWithoutStepsOrWithManyParts) {
  const auto none = doc("[]", R"(,"summary":"A **tiny** light")");
  const Guide g = build_guide(none, {}, false);
  // Without steps there is only the intro, and no outro either.
  ASSERT_EQ(g.segments.size(), 1u);
  EXPECT_EQ(g.segments[0].text, "Blink. 0 steps. Here's what to do.");
  auto parts = doc("[]", R"(,"summary":"A **tiny** light")");
  // Eight parts are more than the intro names. The first six are spoken, part0 with an article
  // because its quantity is 1, and the other two become "2 more".
  for (int i = 0; i < 8; ++i) {
    project::Part part;
    part.label = "part" + std::to_string(i);
    part.qty = i == 0 ? 1 : 2;
    parts.parts.push_back(part);
  }
  const Guide l = build_guide(parts, {}, true);
  EXPECT_NE(l.segments[0].text.find("Blink. A tiny light This is a beginner"), std::string::npos) << l.segments[0].text;
  EXPECT_NE(l.segments[0].text.find("get a part0, 2 part1s, 2 part2s, 2 part3s, 2 part4s, and 2 part5s, and 2 more together."),
            std::string::npos)
      << l.segments[0].text;
}

}  // namespace
}  // namespace rez::narration
