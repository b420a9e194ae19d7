/*
 * Pins the wording and parsing rules of the hand-off texts, and with them the naming of fresh
 * seats and the claiming of hand-off keys. Most tests push a table of cases through functions
 * whose result depends on the arguments alone, and print the input so that a failing row can be
 * told apart. Prompts and requests are compared whole or by fragment, so a change of wording has
 * to be made here too. The claim test differs: its calls share state kept between them, so its
 * steps must run in the order written.
 */
#include "orchestration/session_handoff_fresh/texts.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "orchestration/session_handoff_fresh/keys.hpp"
#include "base/json/parse.hpp"
#include "base/text/text.hpp"

namespace {

namespace hf = rez::session_handoff_fresh;
namespace json = rez::json;
using Names = std::vector<std::string>;

// The second row misses Goal because of its single hash, while "### done so far" and "##Ledger of
// seats" count: the depth, the space after the hashes and the words after the name do not matter.
// The third row is written although four sections and the Ledger are absent, as only Goal,
// Original request and Done decide that. The last row ends lines with CRLF, which trimming must
// remove.
TEST(HandoffTexts, SectionChecks) {
  struct Case {
    const char* doc;
    Names missing;
    Names missing_lead;
    bool written;
  } cases[] = {
      {"", {"Goal", "Original request", "Done", "Left", "Current step", "Files", "Open questions"},
       {"Goal", "Original request", "Done", "Ledger"}, false},
      // One hash is no heading; a deeper heading and a prefix count.
      {"# Goal\n## Original request\n  ### done so far  \n## Doneness\n##Ledger of seats",
       {"Goal", "Left", "Current step", "Files", "Open questions"}, {"Goal"}, false},
      {"## Goal\n## Original request\n## Done\n",
       {"Left", "Current step", "Files", "Open questions"}, {"Ledger"}, true},
      {"## GOAL\r\n## Original Request\r\n## Done\r\n## Left to do\n## Current step\n## Files\n## Open questions\n"
       "## Ledger",
       {}, {}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hf::missing_sections(c.doc), c.missing) << c.doc;
    EXPECT_EQ(hf::missing_lead_sections(c.doc), c.missing_lead) << c.doc;
    EXPECT_EQ(hf::handoff_is_written(c.doc), c.written) << c.doc;
  }
  // One line at a time, and one name against the headings.
  EXPECT_EQ(hf::heading_of("  ## Goal  "), "goal");
  EXPECT_EQ(hf::heading_of("#### Done"), "done");
  // A bare "##" is still a heading, with an empty text, and so differs from the none given for a
  // line that is no heading.
  EXPECT_EQ(hf::heading_of("##"), "");
  EXPECT_EQ(hf::heading_of("# Goal"), std::nullopt);
  EXPECT_EQ(hf::heading_of("text ## Goal"), std::nullopt);
  // The heading must begin with the name, not the other way round: "done so far" satisfies Done,
  // while "request" below does not satisfy Original request. The headings are passed already
  // lowercased, as heading_of returns them.
  EXPECT_FALSE(hf::is_missing("Done", {"goal", "done so far"}));
  EXPECT_FALSE(hf::is_missing("Original request", {"original request"}));
  EXPECT_TRUE(hf::is_missing("Original request", {"request"}));
  EXPECT_TRUE(hf::is_missing("Goal", {}));
}

TEST(HandoffTexts, RequestsRoundAndJoin) {
  // 49.6 is typed as 50%: percents are rounded to whole numbers, not cut.
  const std::string r = hf::handoff_request("/r/p1/.rez/handoffs/b-1.md", 49.6);
  EXPECT_TRUE(r.starts_with("REZ: time to hand this work to a fresh session (your context is at 50%). Write your "
                            "hand-off now to /r/p1/.rez/handoffs/b-1.md as Markdown with these sections, each a "
                            "level-2 heading: Goal, Original request, Done, Left, Current step, Files, Open "
                            "questions. Under Original request"))
      << r;
  // Without a percent the whole parenthesis goes and the sentence closes with a full stop, so no
  // empty brackets are typed.
  EXPECT_TRUE(hf::handoff_request("x", std::nullopt).starts_with("REZ: time to hand this work to a fresh session. "));
  // The wait is given in seconds but typed in minutes, rounded up: 900 gives 15, and 901 in the
  // calls below gives 16, so the text never promises less time than the wait.
  const std::string d = hf::lead_drain_request("/d.md", "p1", 49.6, 60, 900);
  EXPECT_NE(d.find("start your lead hand-off now (drain, then hand off). Your context is at 50%; the hand-off "
                   "threshold is 60%. 1. Start"),
            std::string::npos);
  EXPECT_NE(d.find("Open questions, Ledger. Under"), std::string::npos);
  EXPECT_NE(d.find("run `rez lead ready /d.md`"), std::string::npos);
  EXPECT_NE(d.find("within 15 minutes"), std::string::npos);
  // With no threshold the clause after the semicolon is dropped, but the measured percent stays.
  EXPECT_NE(hf::lead_drain_request("/d.md", "p1", 10.0, std::nullopt, 901).find(
                "(drain, then hand off). Your context is at 10%. 1. Start"),
            std::string::npos);
  EXPECT_NE(hf::lead_drain_request("/d.md", "p1", std::nullopt, std::nullopt, 901).find("within 16 minutes"),
            std::string::npos);
  EXPECT_TRUE(hf::branch_request("/b.md").starts_with(
      "REZ: a copy of this work is being branched off into a fresh session. Write a summary of where you are to /b.md"));
}

TEST(HandoffTexts, FirstPromptsFenceAndCutTheRequest) {
  // A request that was not found leaves a placeholder inside the same fence, which points to the
  // hand-off's own section. branch_prompt words it for a summary instead.
  const std::string p = hf::continue_prompt(std::nullopt, "/h.md", "builder");
  EXPECT_EQ(p,
            "You continue work that the session 'builder' started and handed off at its context threshold. Read the "
            "hand-off first: /h.md. That session is finished history: do not resume it or write to its transcript; "
            "where the repository and the hand-off disagree, the repository is right.\n\nThe original request, as it "
            "was first given:\n\n```text\n(not found in the transcript: see the hand-off's Original request)\n```"
            "\n\nCarry on from the hand-off's Current step and Left.");
  EXPECT_NE(hf::branch_prompt(std::nullopt, "/s.md", "b").find("see the summary's Original request"),
            std::string::npos);
  // The request holds runs of four backticks, so the fence grows to five. With the usual three,
  // the request's own backticks would close the block early and the rest would read as prompt
  // text.
  EXPECT_NE(hf::continue_prompt("run ````x````", "/h", "b").find("`````text\nrun ````x````\n`````"),
            std::string::npos);
  // The limit is inclusive: 6000 characters pass unchanged, and 6001 are cut to the first 6000
  // with an ellipsis before the closing fence.
  const std::string exact(6000, 'a');
  EXPECT_NE(hf::continue_prompt(exact, "/h", "b").find("\n" + exact + "\n```"), std::string::npos);
  const std::string over = hf::continue_prompt(std::string(6001, 'a'), "/h", "b");
  EXPECT_NE(over.find("\n" + exact + "…\n```"), std::string::npos);
  const std::string lead = hf::new_lead_prompt("ship it", "/l.md", "lead-1", "p1");
  EXPECT_TRUE(lead.starts_with("You are the new lead of project p1. You continue the work of the lead session "
                               "'lead-1', which handed off"));
  EXPECT_NE(lead.find("the lease must be yours and 'lead-1' retired."), std::string::npos);
  EXPECT_NE(lead.find("(rez_agent_inbox_wait {as: \"lead\"})"), std::string::npos);
}

// The second row relabels a name that already carries a label: the old one is cut off first, so
// labels do not pile up over several relays. The third name has 40 characters and keeps 30. In the
// fourth the cut falls in the run of spaces, and the spaces left at the end are trimmed.
TEST(HandoffTexts, RetiredLabelAndStartNotice) {
  struct Case {
    const char* name;
    const char* successor;
    const char* label;
  } cases[] = {
      {"lead-1", "lead-1-c2", "lead-1 (retired → lead-1-c2)"},
      {"lead-1 (retired → lead-1-c2)", "lead-1-c3", "lead-1 (retired → lead-1-c3)"},
      {"abcdefghijklmnopqrstuvwxyz0123456789ABCD", "n", "abcdefghijklmnopqrstuvwxyz0123 (retired → n)"},
      {"a b                           cdef", "n", "a b (retired → n)"},
  };
  for (const auto& c : cases) EXPECT_EQ(hf::retired_label(c.name, c.successor), c.label) << c.name;
  EXPECT_EQ(hf::start_notice_text("p1", 61.4, 50, 65),
            "REZ: the lead of project p1 starts at 61% of its context, at or over the hand-off threshold of 50%, so "
            "REZ does not relay it at the threshold (a new lead would start just as full): it asks it to drain only "
            "at 65%. Raise the threshold (Settings > AI > Hand-off) or trim the start (fewer tools, a shorter "
            "hand-off). This is said once.");
}

TEST(HandoffTexts, FallbackLedger) {
  const std::string head =
      "## Ledger\n\n(Written by REZ from what it knows: the lead did not write one. Check each line against the "
      "repository.)\n\n### Seats\n\n";
  const std::string fixed =
      "\n### Background jobs\n\n- REZ does not see a session's own background shells: the old tab shows them until "
      "REZ ends it (after the new lead's first turn), and its transcript keeps them after that.\n"
      "\n### Merges and pushes\n\n- Not known to REZ: compare `git log` of each branch with its remotes.\n"
      "\n### The loop's prompt\n\n- Not known to REZ: read the old tab's last `/loop` line.\n";
  // Empty lists still give each section a line of its own, so the new lead can tell "none" from a
  // section left out.
  EXPECT_EQ(hf::fallback_ledger("p1", {}, {}, {}),
            head + "- No seat of this lead is running.\n" + fixed +
                "\n### Recent hand-offs of this project\n\n- None.\n\n### Cards open for the founder\n\n- None.\n");
  std::vector<json::Value> recent;
  // Eight records, newest first, of which t1 belongs to another project. The ledger must show t0,
  // t2, t3, t4 and t5: the project filter comes before the limit of five, or t1 would use up a
  // place and only four would appear.
  for (int i = 0; i < 8; ++i)
    recent.push_back(*json::parse(R"({"at":"t)" + std::to_string(i) + R"(","project":")" + (i == 1 ? "p2" : "p1") +
                                  R"(","from":{"seat":"a"},"to":{"seat":"b"},"handoff":"/h.md"})"));
  // This record has no time, seats or document. It stands behind seven matches, so the limit keeps
  // it out of the text.
  recent.push_back(*json::parse(R"({"project":"p1","from":{},"to":{}})"));
  const std::string l = hf::fallback_ledger(
      "p1", {{"w1", "wt-a", std::nullopt, "/r/p1/wt-a", "held"}}, recent,
      {{"q1", "Pick a name", "open"}, {"q2", "Done one", "closed"}});
  // A branch that is not known is written as "(unknown)", and the state "held" gets an explanation
  // in brackets.
  EXPECT_NE(l.find("- `w1`: worktree wt-a, branch (unknown), folder `/r/p1/wt-a`, state held (REZ told it to hold)\n"),
            std::string::npos);
  EXPECT_NE(l.find("\n### Recent hand-offs of this project\n\n- t0: a → b (/h.md)\n- t2: a → b (/h.md)\n- t3: a → b "
                   "(/h.md)\n- t4: a → b (/h.md)\n- t5: a → b (/h.md)\n\n### Cards"),
            std::string::npos)
      << l;
  // q2 is closed, so q1 is the last line of the ledger.
  EXPECT_TRUE(l.ends_with("### Cards open for the founder\n\n- `q1`: Pick a name\n"));
}

// An existing "-f3" is replaced, not extended, and counting starts at 2 again, so "alpha-f3" gives
// "alpha-f2" when that is free. "-f" without digits and "-fx3" are no such suffix and stay in the
// name. The last base has 32 characters and is shortened to make room for "-c2", with no doubled
// dash left at the cut.
TEST(HandoffTexts, FreshSeatNames) {
  auto taken_by = [](std::vector<std::string> v) {
    return [v](std::string_view n) { return std::find(v.begin(), v.end(), n) != v.end(); };
  };
  struct Case {
    std::string base;
    char letter;
    std::vector<std::string> live;
    std::string name;
  } cases[] = {
      {"alpha-f3", 'f', {}, "alpha-f2"},
      {"alpha-f3", 'f', {"alpha-f2", "alpha-f3"}, "alpha-f4"},
      {"alpha-f", 'f', {}, "alpha-f-f2"},
      {"alpha-fx3", 'f', {}, "alpha-fx3-f2"},
      {"builder", 'c', {}, "builder-c2"},
      {"lead-1-c2", 'c', {"lead-1-c2"}, "lead-1-c3"},
      {"abcdefghijklmnopqrstuvwxyz01-345", 'c', {}, "abcdefghijklmnopqrstuvwxyz01-c2"},
  };
  for (const auto& c : cases) EXPECT_EQ(hf::fresh_seat_name(c.base, c.letter, taken_by(c.live)), c.name) << c.base;
  // When each candidate is taken the search still ends, and returns the letter without a number.
  // The predicate calls that name taken too, so a result is no proof that the name is free.
  EXPECT_EQ(hf::fresh_seat_name("alpha", 'f', [](std::string_view) { return true; }), "alpha-f");
}

// Follows one key through its states: a second claim is refused while the first runs, and after a
// success until the key is forgotten. A failure is remembered by has_failed but does not refuse a
// new claim, so a caller that must not retry has to ask has_failed itself, as watch_pass does.
TEST(HandoffKeys, ClaimIsOneStep) {
  EXPECT_EQ(hf::claim("k1"), hf::Claim::Claimed);
  EXPECT_EQ(hf::claim("k1"), hf::Claim::Running);
  hf::finish("k1", true);
  EXPECT_EQ(hf::claim("k1"), hf::Claim::HandedOff);
  hf::forget_handed_off("k1");
  EXPECT_EQ(hf::claim("k1"), hf::Claim::Claimed);
  hf::finish("k1", false);
  EXPECT_TRUE(hf::has_failed("k1"));
  EXPECT_EQ(hf::claim("k1"), hf::Claim::Claimed);
  // Ends the last claim, so that the key is not left running in the shared state.
  hf::finish("k1", true);
}

}  // namespace
