// The pick's rule over its cases: sizes from words and counts, the floors,
// the intent ties, the security triggers and the router fragment.
#include "planning/plan_pick/pick.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

namespace rez::plan_pick {
namespace {

// The body is read through the JSON record, so the cases also cover the key names and defaults,
// not just the rule. A refused pick is recorded as a failure and gives an empty proposal, which
// lets the remaining checks run.
Proposal pick_of(const std::string& body) {
  auto r = json::read<Request>(body);
  EXPECT_TRUE(r) << body;
  auto p = pick(*r);
  EXPECT_TRUE(p) << body;
  return p ? *p : Proposal{};
}

// The bar keeps separate entries visible, so one string comparison checks their number, order and
// text.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : "|") + s;
  return out;
}

// Each case compares the complete list of reasons, so an extra or missing reason fails even when
// the size is right. The cases sit on the boundaries: 3 and 6 files, 1 and 0 files, one and two
// open questions.
TEST(Pick, SizesFromWordsAndCounts) {
  struct Case {
    const char* body;
    const char* size;
    const char* why;
  } cases[] = {
      {R"({"request":"fix a typo"})", "trivial", "the words say a trivial change, and no file count contradicts them"},
      {R"({"request":"rewrite the auth module"})", "large", "the words say it crosses the codebase"},
      {R"({"request":"do the thing"})", "standard",
       "no file count was given, so it counts as standard until someone has read the code"},
      {R"({"request":"do the thing","files":3})", "standard", "3 files"},
      {R"({"request":"do the thing","files":6})", "large", "6 files"},
      {R"({"request":"do the thing","files":1})", "small", "one file"},
      {R"({"request":"fix the spelling","files":0})", "trivial", "no file named"},
      {R"({"request":"do it","paths":["a.c","b.c"]})", "standard", "2 files"},
      {R"({"request":"do it","files":1,"newDependency":true})", "large", "one file|a new external dependency"},
      {R"({"request":"do it","files":1,"openQuestions":1})", "standard", "one file|one real choice to make"},
      {R"({"request":"do it","files":9,"openQuestions":1})", "large", "9 files"},
      {R"({"request":"do it","files":1,"openQuestions":2})", "large", "one file|2 open questions"},
      {R"({"request":"tweak the login","files":1,"publicApi":true})", "standard",
       "one file|it touches a public API or a stored format: at least standard"},
      {R"({"request":"a schema change","files":1})", "standard",
       "one file|it touches a public API or a stored format: at least standard"},
      {R"({"request":"tidy","paths":[".env.local"]})", "standard",
       "one file|a security trigger (.env.local): at least standard"},
  };
  for (const auto& c : cases) {
    // The body is added to each failure message, because all cases share these two checks.
    Proposal p = pick_of(c.body);
    EXPECT_EQ(p.size, c.size) << c.body;
    EXPECT_EQ(joined(p.why), c.why) << c.body;
  }
}

TEST(Pick, IntentsTemplatesAndReviewers) {
  // "fix" matches an intent, yet the trivial size withholds the template. The written JSON is
  // searched as well, to show that an absent router leaves no key behind.
  Proposal typo = pick_of(R"({"request":"fix a typo"})");
  EXPECT_EQ(typo.intent, "fix");
  EXPECT_FALSE(typo.loop_template);
  EXPECT_EQ(typo.next, "Make the change in one seat and run the project's checks.");
  EXPECT_EQ(json::write(json::to_value(typo)).find("\"router\""), std::string::npos);

  Proposal auth = pick_of(R"({"request":"rewrite the auth module"})");
  EXPECT_EQ(joined(auth.security_triggers), "auth");
  EXPECT_EQ(joined(auth.review), "reviewer|reviewer with a security focus");

  // Both `fix` and `add` match. The tie goes to `fix`, while the list of matches still holds both.
  Proposal fix_add = pick_of(R"({"request":"fix the crash and add a test","files":2})");
  EXPECT_EQ(fix_add.intent, "fix");
  EXPECT_EQ(fix_add.loop_template, "fix-defect");
  EXPECT_EQ(fix_add.intents_matched.size(), 2u);

  // Upper case, a repeated word and reverse alphabetical order in one request check the
  // lower-casing, the removal of duplicates and the sort.
  Proposal tokens = pick_of(R"({"request":"Tokens and PASSWORDS, tokens","files":3})");
  EXPECT_EQ(joined(tokens.security_triggers), "passwords|tokens");
}

// `review` and `add` match and neither settles a tie, so no intent is set and the fragment is
// built.
TEST(Pick, SeveralWaysGiveARouterUnlessTrivial) {
  Proposal p = pick_of(R"({"request":"review and add tests","files":3})");
  EXPECT_EQ(p.size, "standard");
  EXPECT_FALSE(p.intent);
  EXPECT_EQ(p.next, "askOrRoute: put the proposed router after a scope node, rather than choosing a branch from words.");
  ASSERT_TRUE(p.router);
  const json::Value& nodes = *p.router->find("nodes");
  std::string ids;
  // Each id is written as JSON and keeps its quotes, which is why the expected string has doubled
  // quotes between the names.
  for (const auto& n : *nodes.get_array()) ids += json::write(*n.find("id"));
  EXPECT_EQ(ids, R"("scope""route""do-review""do-add")");
  // Comparing written text fixes the order of keys and edges too, so reordering fields in the
  // fragment builder fails here.
  EXPECT_EQ(json::write(*p.router->find("edges")),
            R"([{"from":"scope","to":"route"},{"from":"route","to":"do-review","when":["review"]},)"
            R"({"from":"route","to":"do-add","when":["add"]}])");
  EXPECT_EQ(json::write(*nodes.get_array()->at(1).find("decider")),
            R"({"mode":"rule","rules":[{"if":{"in":["review",{"var":"inputs.scope.route"}]},"route":["review"]},)"
            R"({"if":{"in":["add",{"var":"inputs.scope.route"}]},"route":["add"]}]})");
  // The same two intents match, but "a comment" with one file makes the request trivial, and that
  // alone withholds the router.
  EXPECT_FALSE(pick_of(R"({"request":"review and add a comment","files":1})").router);
}

// Blank text and a missing key both parse, which shows that the refusal comes from `pick` and not
// from the JSON reader.
TEST(Pick, EmptyRequestIsRefused) {
  for (const char* body : {R"({"request":"  "})", "{}"}) {
    auto r = json::read<Request>(body);
    ASSERT_TRUE(r);
    auto p = pick(*r);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, "say what the request is: `request` is empty");
  }
}

}  // namespace
}  // namespace rez::plan_pick
