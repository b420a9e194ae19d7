/*
 * Checks the proposal card end to end on one document built as JSON text, changing its prompt or
 * scope from case to case. The first card is compared word for word, then its reference against
 * edited copies, then come a prompt too long for the card and a machine-wide scope. The text
 * helpers are tried last, on short strings.
 */
#include "automations/automations_routes/card.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

namespace rez::automations_routes {
namespace {

// `prompt` and `scope` are pasted in as raw JSON, so a text needs its own quotes and `null` makes
// the automation machine-wide. Of the guard's limits here the expected card names `maxPerDay`
// alone, since the others equal the defaults.
json::Value card_doc(std::string_view prompt, std::string_view scope = R"("p1")") {
  return *json::parse(R"({"version":1,"id":"auto_card0001","name":"Review  pulls","scope":{"project":)" + std::string(scope) +
                      R"(},"enabled":false,"trigger":{"kind":"schedule","cron":"0 9 * * 1-5","timezone":"UTC"},)"
                      R"("params":[{"name":"repo","type":"text"},{"name":"dry","type":"bool","default":true}],)"
                      R"("guard":{"concurrency":"skip","cooldownSec":0,"maxPerDay":2,"autoPause":false},)"
                      R"("action":{"kind":"agent","role":"reviewer","worktree":"none","prompt":)" +
                      std::string(prompt) + R"(},"createdBy":"agent:g1","proposedBy":"agent:g1",)"
                      R"("createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"})");
}

TEST(ProposalCards, WhatTheOwnerIsShownAndMayAnswer) {
  // In the raw literal the line break stays a JSON escape and parses to one CR LF: a single space
  // in the title and the Does line, one line break in the quoted prompt.
  const ProposalCard card = proposal_card(card_doc(R"("Look at {{repo}}\r\nand report")"), std::string("g1"), "p1");
  EXPECT_EQ(card.title, "g1 proposes \"Review pulls\": On weekdays at 09:00, ask reviewer: Look at {{repo}} and report in p1.");
  EXPECT_EQ(card.body,
            "g1 proposed this automation. It is stored **switched off**, so nothing runs until you decide.\n\n"
            "- **When:** on weekdays at 09:00\n"
            "- **Does:** ask reviewer: Look at {{repo}} and report\n"
            "- **In:** p1\n"
            "- **Takes:** repo, dry (default `true`)\n"
            "- **Settings:** role `reviewer`, worktree `none`\n"
            "- **Limits:** maxPerDay `2`\n"
            "\nThe prompt it would give an agent:\n\n> Look at {{repo}}\n> and report\n"
            "\n**Approve** switches it on, as shown here. **Edit first** leaves it off and opens it so you can change "
            "it. **Reject** removes it.\n"
            "\nAutomation `auto_card0001`, in the Automations view.");
  ASSERT_EQ(card.options.size(), 3u);
  EXPECT_EQ(card.options[0].id, "enable");
  EXPECT_EQ(card.options[2].label, "Reject");
  EXPECT_TRUE(card.ref.starts_with("automation-proposal:auto_card0001:")) << card.ref;
  EXPECT_EQ(card.ref.size(), std::string("automation-proposal:auto_card0001:").size() + 16);

  // The reference holds while only the switch, the times or the link change.
  json::Value same = card_doc(R"("Look at {{repo}}\r\nand report")");
  same.as_object().set("enabled", true);
  same.as_object().set("updatedAt", "2027-01-01T00:00:00Z");
  same.as_object().set("proposal", *json::parse(R"({"question":"q1","answer":"edit","answeredAt":"2027-01-01T00:00:00Z"})"));
  EXPECT_EQ(card_ref(same), card.ref);
  EXPECT_NE(card_ref(card_doc(R"("Look elsewhere")")), card.ref);

  // A prompt the card cannot hold whole: Approve is not offered.
  std::string lines;
  // The doubled backslash puts a JSON line break into the pasted text. Quoted, the 400 lines come
  // to 400 x 63 + 2 = 25202 characters, well over the 19000 a card may use, so the prompt is cut
  // and Approve is dropped.
  for (int i = 0; i < 400; ++i) lines += std::string(60, 'x') + "\\n";
  const ProposalCard long_one = proposal_card(card_doc("\"" + lines + "\""), std::nullopt, "p1");
  EXPECT_EQ(long_one.options.size(), 2u);
  EXPECT_EQ(long_one.options[0].id, "edit");
  EXPECT_NE(long_one.body.find("\nThe prompt it would give an agent (only the first "), std::string::npos);
  EXPECT_NE(long_one.body.find("**Approve is not offered: this card cannot show all of it.**"), std::string::npos);
  EXPECT_TRUE(long_one.title.starts_with("an agent proposes "));

  // A machine-wide proposal says where it is asked.
  const ProposalCard wide = proposal_card(card_doc(R"("go")", "null"), std::string("g1"), "p7");
  EXPECT_NE(wide.body.find("- **In:** the whole machine (asked here, in p7)\n"), std::string::npos) << wide.body;

  // A universal character name of this form takes exactly four hex digits, so the letters b and c
  // after the escapes are text of their own.
  EXPECT_EQ(escape_invisible("a\u202Eb\u200Bc"), "a{U+202E}b{U+200B}c");
  EXPECT_EQ(one_line("  two\n\n  lines\u2028 ", 80), "two lines");
  EXPECT_EQ(one_line("abcdef", 3), "abc\u2026");
}

}  // namespace
}  // namespace rez::automations_routes
