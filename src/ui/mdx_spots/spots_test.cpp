// The spots of MDX texts as the reader parses them, and the checker's
// feedback rules as a real check reports them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/mdx_spots/spots.hpp"
#include "ui/mdx_check/check.hpp"
#include "ui/mdx_check/feedback.hpp"
#include "ui/mdx_check/passes.hpp"
#include "ui/mdx_check/syntax.hpp"

namespace rez::mdx_answers {
namespace {

// The reader as the composition installs it.
const bool g_reader = (set_spot_reader(&parse_spots), true);

// Unwraps the optional from spots_of_text. A missing result is recorded as a failure that prints
// the text, and an empty list goes back so the test carries on to its own comparisons.
std::vector<Spot> spots(const std::string& text) {
  auto got = spots_of_text(text);
  EXPECT_TRUE(got.has_value()) << text;
  return got ? *got : std::vector<Spot>{};
}

// Runs the whole checker with mdx_pass installed first, then keeps the problems whose rule starts
// with `feedback-`, in the order the checker lists them. Each becomes `line:col rule message`, and
// ` | fix` is added only when the problem carries a fix, so a test can tell a missing fix from a
// present one.
std::vector<std::string> feedback_problems(const std::string& text) {
  mdx_check::set_feedback_pass(&mdx_pass);
  std::vector<std::string> out;
  for (const auto& p : mdx_check::check_text(text).problems)
    if (p.rule.starts_with("feedback-"))
      out.push_back(std::to_string(p.line) + ":" + std::to_string(p.col) + " " + p.rule + " " + p.message +
                    (p.fix ? " | " + *p.fix : ""));
  return out;
}

TEST(MdxSpots, IdRuleAndSlugs) {
  struct Case {
    const char* id;
    // The last two ids sit on either side of the length limit: the first has 49 characters and is
    // refused, the second has 48 and passes. Non-ASCII letters, spaces, a leading hyphen and the
    // empty id are refused too.
    bool valid;
  } ids[] = {{"a.b_c-1", true}, {"-a", false}, {"", false}, {"a b", false}, {"\xc3\xa9t\xc3\xa9", false},
             {"x123456789012345678901234567890123456789012345678", false},
             {"x12345678901234567890123456789012345678901234567", true}};
  for (const auto& c : ids) EXPECT_EQ(is_spot_id(c.id), c.valid) << c.id;
  EXPECT_EQ(slug("Ship it now!", "f"), "ship-it-now");
  // The literal is split because `\x87a` would be read as one longer hex escape. The non-ASCII
  // letter adds nothing to the slug, so `a-va` is left.
  EXPECT_EQ(slug("\xc3\x87" "a va", "f"), "a-va");
  // With no usable character the slug is empty and the second argument takes its place.
  EXPECT_EQ(slug("!!!", "item-3"), "item-3");
  // 60 letters plus `-b` are cut to 48, the longest id that is_spot_id accepts.
  EXPECT_EQ(slug(std::string(60, 'a') + "-b", "f"), std::string(48, 'a'));
}

TEST(MdxSpots, KindsAttributesAndDefaults) {
  const std::string doc =
      "# Plan\n\n"
      "<Ask id=\"goal\" prompt=\"What is the goal?\" />\n\n"
      "<Ask id=\"opt\" optional />\n\n"
      "<Comment id=\"c1\" />\n\n"
      "<Comment id=\"c2\" optional={false} />\n\n"
      "<Choice id=\"color\" options={[\"Red\", \"Blue\", \"Red\"]} multi=\"true\" />\n\n"
      "<Choice id=\"pick\" options={[{label: \"A\"}, {id: \"x\"}, {label: \"\xc3\x87\"}]} multi allowFree />\n\n"
      "<Rating id=\"r10\" max={10} />\n\n<Rating id=\"r11\" max={11} />\n\n<Rating id=\"r25\" max={2.5} />\n\n"
      "<Rating id=\"r4\" max={4.0} />\n\n<Rating id=\"rs\" max=\"7\" />\n\n<Rating id=\"rf\" max={frontmatter.top} />\n\n"
      "<Checklist id=\"todo\" items={data.opts} />\n\n"
      "<Ask id=\"-bad\" />\n\n"
      "<Mockup>\n<Ask id=\"inside\" />\n</Mockup>\n\n"
      "<Ask id=\"long\" prompt=\"" + std::string(401, 'p') + "\" />\n\n"
      "<Ask id=\"blank\" prompt=\"   \" />\n\n"
      "<Ask id=\"lead\" prompt=\"  hi\" />\n";
  auto got = spots(doc);
  std::vector<std::string> ids;
  for (const auto& s : got) ids.push_back(s.id);
  // Two tags are missing on purpose: `-bad` has an invalid id, and `inside` stands within a
  // Mockup. The rest come in document order.
  EXPECT_EQ(ids, (std::vector<std::string>{"goal", "opt", "c1", "c2", "color", "pick", "r10", "r11", "r25", "r4", "rs",
                                           "rf", "todo", "long", "blank", "lead"}));
  // Returns a copy of the first spot with the id, or a default Spot when there is none.
  auto by = [&](std::string_view id) {
    for (const auto& s : got)
      if (s.id == id) return s;
    return Spot{};
  };
  EXPECT_EQ(by("goal").line, 3u);
  EXPECT_EQ(by("goal").prompt, "What is the goal?");
  EXPECT_FALSE(by("goal").optional);
  EXPECT_TRUE(by("opt").optional);
  // A Comment is optional unless the tag says otherwise, while an Ask is required unless it says
  // `optional`.
  EXPECT_TRUE(by("c1").optional);
  EXPECT_FALSE(by("c2").optional);
  // Option ids are slugs of the labels; the second `Red` would repeat `red`, so it gets `red-2`.
  EXPECT_EQ(*by("color").options,
            (std::vector<SpotOption>{{"red", "Red"}, {"blue", "Blue"}, {"red-2", "Red"}}));
  // Only the bare attribute counts here: the string `"true"` does not switch `multi` on.
  EXPECT_FALSE(by("color").multi);
  // `{id: "x"}` has no label and is dropped, but it still holds its place in the count. The third
  // option has no slug, so its fallback is `item-3`, not `item-2`.
  EXPECT_EQ(*by("pick").options, (std::vector<SpotOption>{{"a", "A"}, {"item-3", "\xc3\x87"}}));
  EXPECT_TRUE(by("pick").multi);
  EXPECT_TRUE(by("pick").allow_free);
  struct Top {
    // A whole number up to 10 is kept, and 4.0 counts as 4. The value 11, the fraction 2.5, the
    // string `"7"` and a frontmatter reference all fall back to 5.
    const char* id;
    std::uint32_t max;
  } tops[] = {{"r10", 10}, {"r11", 5}, {"r25", 5}, {"r4", 4}, {"rs", 5}, {"rf", 5}};
  for (const auto& t : tops) EXPECT_EQ(by(t.id).max, t.max) << t.id;
  EXPECT_FALSE(by("todo").options.has_value());
  // A prompt of 401 characters is dropped, not cut, and the spot itself stays in the list.
  EXPECT_FALSE(by("long").prompt.has_value());
  EXPECT_FALSE(by("blank").prompt.has_value());
  // Outer spaces are kept; the blank prompt above is dropped because nothing else is in it.
  EXPECT_EQ(by("lead").prompt, "  hi");
}

TEST(MdxSpots, ABrokenDocumentIsReadAsTheCheckReadsIt) {
  // The check reports the broken tag; the spots around it still count.
  const std::string text = "<Ask id=\"first\" />\n\nSome {open text\n\n<Ask id=\"second\" />\n";
  // Makes sure the text really fails to parse; otherwise the rest of the test would prove nothing
  // about broken documents.
  ASSERT_EQ(mdx_check::parse_mdx(text, mdx_check::mdx_options(true)).kind, mdx_check::ParseOutcome::Kind::Failed);
  auto got = spots(text);
  std::vector<std::string> ids;
  for (const auto& s : got) ids.push_back(s.id + "@" + std::to_string(s.line));
  EXPECT_EQ(ids, (std::vector<std::string>{"first@1", "second@5"}));
}

TEST(MdxSpots, TextsThatAreNotParsed) {
  // No opening spot tag: nothing parsed, even when the text is no MDX.
  auto plain = spots_of_text("<div {{{ not mdx");
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->empty());
  std::string big = "<Ask id=\"a\" />\n";
  // Pads with spaces to exactly kMaxDocumentBytes, which is still read. One more byte gives no
  // result at all, which differs from an empty list.
  big.resize(kMaxDocumentBytes, ' ');
  auto at_limit = spots_of_text(big);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->size(), 1u);
  big.push_back(' ');
  EXPECT_FALSE(spots_of_text(big).has_value());
}

TEST(MdxSpots, CheckerRules) {
  const std::string doc =
      "<Choice id=\"c\" options={[\"Red\", \"Blue\", \"Red\"]} />\n\n"
      "<Choice id=\"c\" options={[\"A\", {id: \"b c\", label: \"B\"}]} />\n\n"
      "<Ask id=\"-x\" />\n\n"
      "<Rating id=\"r\" max={frontmatter.top} />\n\n"
      "<Choice id=\"d\" options={[\"Yes\", \"No\"]} recommended={[\"yes\", \"No\", \"maybe\"]} />\n\n"
      "<Choice id=\"e\" options={data.opts} />\n\n"
      "<Mockup>\n<Ask id=\"-hidden\" />\n</Mockup>\n";
  // One tag can raise two problems, as the second Choice does at 3:1. In `recommended`, `yes`
  // matches an option's id and `No` its words, so only `maybe` is named. Options read from
  // `data.opts` and the bad id inside the Mockup raise nothing.
  EXPECT_EQ(feedback_problems(doc),
            (std::vector<std::string>{
                "1:1 feedback-option `Red` and `Red` both make the option id `red` | reword one, or give it an id: { id: \"...\", label: \"...\" }",
                "3:1 feedback-id Choice id `c` is used twice (first at line 1) | give it another id: an answer is kept by its id",
                "3:1 feedback-option `b c` is not a valid option id: use letters, digits, `_`, `.` and `-`, at most 48",
                "5:1 feedback-id `-x` is not a valid id: use letters, digits, `_`, `.` and `-`, at most 48, like `launch-risk`",
                "7:1 feedback-literal `max` of Rating must be written out, not read from the frontmatter or a data block | write the value in the tag: an answer is kept by what the file says",
                "9:1 feedback-option `recommended` names `maybe`, which is not one of the options | use an option's words or id",
            }));
}

TEST(MdxSpots, FieldAndWaitingViews) {
  Spot s{"q", "Rating", 4, false, std::nullopt, std::nullopt, 7, false, false};
  // The field view leaves out the prompt and options that are not set.
  EXPECT_EQ(json::Value(field_view(s, true)),
            json::Value(json::Object{{"id", "q"}, {"kind", "Rating"}, {"line", std::uint64_t{4}}, {"optional", false},
                                     {"answered", true}, {"max", std::uint64_t{7}}}));
  // The waiting view keeps the `prompt` key and writes null for an absent prompt, and it carries
  // neither `optional` nor `max`.
  EXPECT_EQ(json::Value(waiting_spot_json(s)),
            json::Value(json::Object{{"id", "q"}, {"kind", "Rating"}, {"line", std::uint64_t{4}}, {"prompt", nullptr}}));
}

}  // namespace
}  // namespace rez::mdx_answers
