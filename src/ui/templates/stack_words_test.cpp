/*
 * Checks the rule tables and the two kinds of lookup built on them. The first test compiles the
 * fixed rules one by one and compares their number with what stack_words kept; the second runs
 * sample texts through first, all and without_negations. The samples lean on cases where the order
 * of a table, a start anchor or a negated phrase decides the answer.
 */
#include "ui/templates/stack_words.hpp"

#include <gtest/gtest.h>

namespace rez::templates {
namespace {

// Every fixed rule compiles, and compiled rules ignore case; a pattern
// that is no regular expression is refused with the rule's sentence.
TEST(StackWords, EveryRuleCompilesAndIgnoresCase) {
  for (StackSlot slot : kStackSlots) {
    // stack_words leaves out a rule that fails to compile without saying so, and equal sizes show
    // that none was dropped. The loop after it then names the pattern at fault.
    EXPECT_EQ(stack_words().slots[static_cast<std::size_t>(slot)].size(), stack_rules(slot).size()) << slot_name(slot);
    for (const StackRule& r : stack_rules(slot)) EXPECT_TRUE(compile_rule(r)) << r.pattern;
  }
  auto rule = compile_rule({R"(\bhono\b)", "hono"});
  ASSERT_TRUE(rule);
  EXPECT_TRUE(rule->matches("HoNo on Workers"));
  // The word boundary after "hono" keeps longer words out, so "honorary" is no match although it
  // begins with the same letters.
  EXPECT_FALSE(rule->matches("honorary"));
  EXPECT_EQ(rule->id, "hono");
  // An open group is a syntax error in a regular expression, so compile_rule has to answer with
  // its error and not with a rule.
  auto bad = compile_rule({"(unclosed", std::nullopt});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("a stack rule is a regex: ")) << bad.error().message;
}

// First-match and every-match lookups after the negated phrases are cut.
TEST(StackWords, LookupsAfterNegationsAreCut) {
  const StackWords& w = stack_words();
  struct Case {
    StackSlot slot;
    const char* text;
    const char* first;  // nullptr: none
  } cases[] = {
      {StackSlot::Framework, "Next.js with React and Vite", nullptr},
      {StackSlot::Framework, "React + Vite", "react-vite"},
      {StackSlot::Framework, "TanStack Start", "tanstack-start"},
      {StackSlot::Framework, "Vite and React, no Next.js", "react-vite"},
      {StackSlot::Db, "in-memory for now", "none"},
      {StackSlot::Db, "Postgres later, in-memory", "postgres"},
      {StackSlot::Db, "Neon", "postgres"},
      {StackSlot::Api, "ASP.NET Core", "aspnet"},
      {StackSlot::Api, "Hono with OpenAPI", "hono-openapi"},
      {StackSlot::Ui, "Tailwind, no Material UI", "tailwind"},
      {StackSlot::Ui, "no Material UI, Tailwind", "tailwind"},
      {StackSlot::Ui, "rez-components on Tailwind", "rez-components"},
      {StackSlot::Router, "TanStack Router", "tanstack-router"},
      {StackSlot::Auth, "without Better Auth", nullptr},
      {StackSlot::Orm, "Drizzle", "drizzle"},
  };
  // A null first stands for no answer and is turned into nullopt here, since a std::string cannot
  // be made from a null pointer.
  for (const auto& c : cases)
    EXPECT_EQ(w.first(c.slot, c.text), c.first ? std::optional<std::string>(c.first) : std::nullopt)
        << slot_name(c.slot) << ": " << c.text;

  EXPECT_EQ(w.all(StackSlot::Ui, "Tailwind, no Material UI"), std::vector<std::string>{"tailwind"});
  // "MUI" and "material-ui" are two spellings in one rule, so the id appears once. The result
  // follows the table and not the text, where mui stands before tailwind.
  EXPECT_EQ(w.all(StackSlot::Ui, "MUI and Tailwind, plus material-ui"), (std::vector<std::string>{"mui", "tailwind"}));
  EXPECT_EQ(w.all(StackSlot::State, "TanStack Query + Zustand"),
            (std::vector<std::string>{"tanstack-query", "zustand"}));
  // A no-id rule that matches gives nothing to every-match either.
  EXPECT_TRUE(w.all(StackSlot::Framework, "Remix").empty());
  // The cut stops at the closing parenthesis, so the empty pair stays and the text after the comma
  // is untouched.
  EXPECT_EQ(w.without_negations("Hono (not Express), D1"), "Hono (), D1");
}

}  // namespace
}  // namespace rez::templates
