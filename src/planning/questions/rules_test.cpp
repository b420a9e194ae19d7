// The questions' pure rules: kinds and priorities, the list filter and
// order, the time comparison, the answer texts, the copy finder's task
// reference and where an answer is delivered.
#include "planning/questions/rules.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/text/text.hpp"

namespace rez::questions {
namespace {

// The word rows pin trimming and case folding. Among the titles, rapidly holds the letters api
// only inside a longer word, so it finds no phrase and falls back to decision.
TEST(QuestionRules, KindsPrioritiesAndTaskReferences) {
  EXPECT_EQ(normalize_kind(" UX "), "design");
  EXPECT_EQ(normalize_kind("Sign-Off"), "approval");
  EXPECT_FALSE(normalize_kind("urgent"));
  struct Infer {
    const char* title;
    // Status has no kind phrase of its own, so the second row reaches technical through the body.
    // That covers the order title first, then body.
    std::optional<std::string> body;
    const char* kind;
  } infer[] = {
      {"Any ideas for the logo colour?", std::nullopt, "brainstorming"},
      {"Status", std::string("heads up: the port changed"), "technical"},
      {"Is the API rapid enough?", std::nullopt, "technical"},
      {"rapidly", std::nullopt, "decision"},
      {"Can we get a sign-off?", std::nullopt, "approval"},
      {"Ship on Friday?", std::nullopt, "decision"},
  };
  for (const auto& c : infer) EXPECT_EQ(infer_kind(c.title, c.body), c.kind) << c.title;
  struct Prio {
    const char* word;
    // An empty word means the normal priority p2, which ask relies on when a request names none.
    // Spaces are trimmed but case is kept, so high gives p1 and High gives none.
    std::optional<std::string> p;
  } prio[] = {{"", "p2"}, {"high", "p1"}, {"urgent", "p1"}, {" low ", "p3"}, {"medium", "p2"}, {"High", std::nullopt}};
  for (const auto& c : prio) EXPECT_EQ(normalize_priority(c.word), c.p) << c.word;
  // A reference needs a letter, a number and a separator after it: a colon, a long dash or a
  // middle dot. T-7 followed by a plain space is ordinary title text and gives none.
  EXPECT_EQ(task_reference("ABC-12: fix login"), "abc-12");
  EXPECT_EQ(task_reference("abc-12 \u2014 fix login"), "abc-12");
  EXPECT_EQ(task_reference("T-7 \u00b7 check the schema"), "t-7");
  EXPECT_FALSE(task_reference("T-7 check the schema"));
  EXPECT_FALSE(task_reference("version 2 of the plan"));
  EXPECT_FALSE(task_reference("12 \u2014 no letter"));
  // The blanks go before the cut, so 600 letters behind two spaces still give 500 letters and not
  // 498. 500 is the bound ask puts on a title.
  EXPECT_EQ(clip("  " + std::string(600, 'x') + " ", 500), std::string(500, 'x'));
}

// A label line clips its text by characters, never inside one.
TEST(QuestionRules, ALabelLineKeepsEightyCharacters) {
  // 81 characters of two bytes each make 162 bytes. A cut by characters keeps 80 of them in 160
  // bytes, while a cut at 80 bytes would keep only 40.
  std::string two_byte;
  for (int i = 0; i < 81; ++i) two_byte += "\u00e9";
  const std::string line = label_line("task", two_byte);
  EXPECT_EQ(line.substr(0, 6), "task: ");
  EXPECT_EQ(text::char_count(line.substr(6)), 80u);
  EXPECT_TRUE(text::valid_utf8(line));
  EXPECT_EQ(label_line("bug", "  Fix the login  "), "bug: Fix the login");
  // An empty text keeps the name and its separator, so a label always starts the same way.
  EXPECT_EQ(label_line("task", ""), "task: ");
}

// An answer names an option by its text, ASCII letters without case; the
// first of equal ones counts.
TEST(QuestionRules, AnAnswerMatchesTheFirstOptionOfItsText) {
  // No and no are equal once case is ignored, so the answer no must give position 1 and never 3.
  const std::vector<std::string> options{"yes", "No", "Éclair", "no"};
  auto at = [&](std::string_view answer) {
    // The written return type hands back a reference to the option; without it the lambda would
    // copy each string.
    return option_index(options, answer, [](const std::string& o) -> const std::string& { return o; });
  };
  EXPECT_EQ(at("Yes"), 0u);
  EXPECT_EQ(at("YES"), 0u);
  EXPECT_EQ(at("no"), 1u);
  EXPECT_EQ(at("Éclair"), 2u);
  EXPECT_EQ(at("éclair"), std::nullopt);  // only ASCII letters fold
  // Part of an option's text is no match; the whole text has to be equal.
  EXPECT_EQ(at("ye"), std::nullopt);
  EXPECT_EQ(at(""), std::nullopt);
}

TEST(QuestionRules, FilterWordsAndTheirSentences) {
  // A row with an empty error must parse into the given lists; any other row must be refused with
  // exactly that sentence. An empty list means no condition, so all anywhere in a status list
  // drops the condition and even the word bogus beside it is not refused.
  struct Case {
    QuestionQuery q;
    // With no status asked for, the list shows open questions. The word pending stands for open
    // and deferred, and history for answered and dismissed. Case counts here, so Open is refused.
    std::vector<std::string> statuses;
    // ux is an alias of design, so asking for both gives design once.
    std::vector<std::string> kinds;
    std::string error;
  } cases[] = {
      {{}, {"open"}, {}, ""},
      {{.status = "pending"}, {"open", "deferred"}, {}, ""},
      {{.status = "open,all,bogus"}, {}, {}, ""},
      {{.status = " open , deferred "}, {"open", "deferred"}, {}, ""},
      {{.status = "pending,history"}, {"open", "deferred", "answered", "dismissed"}, {}, ""},
      {{.status = "Open"},
       {},
       {},
       "status 'Open' must be one of: open, answered, deferred, dismissed, pending, history, all (or a comma list)"},
      {{.type = "ux,design"}, {"open"}, {"design"}, ""},
      {{.type = "all"}, {"open"}, {}, ""},
      {{.type = "urgent"},
       {},
       {},
       "type 'urgent' must be one of: brainstorming, decision, process, technical, design, approval, info (or a "
       "comma list)"},
      {{.answered = "maybe"}, {}, {}, "answered must be true or false, got 'maybe'"},
  };
  for (const auto& c : cases) {
    auto f = parse_filter(c.q);
    if (!c.error.empty()) {
      // The assertion ends the test when the query parsed, so the error is read only from a
      // refusal.
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(f->statuses, c.statuses);
    EXPECT_EQ(f->kinds, c.kinds);
  }
  // 0 stands for no limit given and becomes 200; 5000 is cut to 1000; 7 lies in the range and
  // stays.
  EXPECT_EQ(list_cap(0), 200u);
  EXPECT_EQ(list_cap(5000), 1000u);
  EXPECT_EQ(list_cap(7), 7u);
}

// A short reference compares just its own length: against 2025-03 the time counts as 2025-04,
// which is later. The first row needs real instants, because as plain text the dot of 30.9Z sorts
// before the Z of 30Z and the later time would lose.
TEST(QuestionRules, SinceComparesAtTheReferencesPrecisionAndInUtc) {
  struct Case {
    const char* time;
    const char* ref;
    bool after;
  } cases[] = {
      {"2024-05-01T10:20:30.9Z", "2024-05-01T10:20:30Z", true},
      {"2024-05-01T09:00:00Z", "2024-05-01", true},
      {"2024-04-30T23:59:59Z", "2024-05-01", false},
      {"2025-04-02T00:00:00Z", "2025-03", true},
      // An offset other than Z names the instant it means.
      {"2024-05-01T10:00:00Z", "2024-05-01T12:30:00+02:00", false},
      {"2024-05-01T10:30:00Z", "2024-05-01T12:30:00+02:00", true},
      {"2024-05-01T10:29:59Z", "2024-05-01T12:30:00+02:00", false},
  };
  for (const auto& c : cases) EXPECT_EQ(at_or_after(c.time, c.ref), c.after) << c.time << " vs " << c.ref;
}

// An answered question with one known option, one id that no option has and a text with a line
// break, so the summary and the line can be told apart by how they treat each.
QuestionData answered_question() {
  QuestionData q;
  q.id = "task_001";
  q.title = "Ship on Friday?";
  q.options = {{"o1", "Yes", {}, {}}, {"o2", "No", {}, {}}};
  q.status = "answered";
  Answer a;
  a.option_ids = {"o1", "zz"};
  a.text = "after\nlunch";
  a.answered_by = "human";
  a.via = "inbox";
  q.answer = a;
  return q;
}

TEST(QuestionRules, AnswerTextsOrderAndOptions) {
  QuestionData q = answered_question();
  // The known id o1 becomes its label, the unknown zz stands as itself, and the line break in the
  // text survives.
  EXPECT_EQ(answer_summary(q), "Yes \u2014 zz \u2014 after\nlunch");
  // Unlike the summary, the line joins the choices with a comma and turns the line break into a
  // space, so that it stays one line when typed into a terminal.
  EXPECT_EQ(answer_line(q),
            "[REZ] Answer to task_001 \"Ship on Friday?\": Yes, zz \u2014 after lunch (full record: rez_questions)");
  q.title = std::string(81, 't');
  // A title of 81 characters is cut to 80 and gets an ellipsis before the closing quote.
  EXPECT_NE(answer_line(q).find(std::string(80, 't') + "\u2026\""), std::string::npos);
  q.answer->text = std::string(700, 'x');
  // A text of 700 characters would pass the bound by itself; the whole line, prefix included,
  // stops at 600.
  EXPECT_EQ(text::char_count(answer_line(q)), 600u);

  auto opts = parse_options(*json::parse(R"(["Yes",{"label":"No","detail":"d"},{"id":"c.1","label":"C"}])"));
  ASSERT_TRUE(opts) << opts.error().message;
  ASSERT_EQ(opts->size(), 3u);
  EXPECT_EQ((*opts)[0].id, "o1");
  // The number in a given id is the entry's place in the list, so the second entry is o2 although
  // it is the first object.
  EXPECT_EQ((*opts)[1].id, "o2");
  EXPECT_EQ((*opts)[1].detail, "d");
  EXPECT_EQ((*opts)[2].id, "c.1");
  // An id with a space is refused, and so is an id used twice, since an answer names its options
  // by id.
  EXPECT_FALSE(parse_options(*json::parse(R"([{"id":"a b","label":"x"}])")));
  EXPECT_FALSE(parse_options(*json::parse(R"([{"id":"a","label":"x"},{"id":"a","label":"y"}])")));

  QuestionData a, b;
  a.status = b.status = "open";
  a.blocking = true;
  a.priority = "p3";
  b.priority = "p1";
  // With equal status, blocking is compared before priority: a blocking p3 comes ahead of a p1
  // that blocks nothing.
  EXPECT_TRUE(list_before(a, b));
  a.blocking = false;
  EXPECT_FALSE(list_before(a, b));
  b.priority = "p3";
  a.created_at = "2026-01-02T00:00:00Z";
  b.created_at = "2026-01-01T00:00:00Z";
  // With status, blocking and priority equal, the newer question comes first.
  EXPECT_TRUE(list_before(a, b));
  b.status = "deferred";
  b.blocking = true;
  // Status is compared before all else, so a deferred question stays behind an open one even when
  // it blocks.
  EXPECT_TRUE(list_before(a, b));
}

TEST(QuestionRules, WhereAnAnswerIsDelivered) {
  using K = DeliveryTarget::Kind;
  using S = AskerPresence::Shell;
  // Starts from a presence that knows nothing (no session, shell unknown) and lets each row set
  // just what its case needs.
  auto with = [](auto change) {
    AskerPresence p;
    change(p);
    return delivery_target(p);
  };
  struct Case {
    DeliveryTarget got;
    K kind;
    std::string state, detail;
  } cases[] = {
      {with([](AskerPresence& p) {
         // A named agent is judged by its seat alone: without a live seat the answer is not typed
         // into terminal t, although that terminal is open.
         p.agent = "a1";
         p.terminal = "t";
       }),
       K::Skip, "no-pane", "the asking agent is no longer running"},
      {with([](AskerPresence& p) {
         p.agent = "a1";
         p.seat_state = "idle";
       }),
       K::ToSeat, "", ""},
      {with([](AskerPresence& p) {
         p.agent = "a1";
         p.seat_state = "working";
       }),
       K::Busy, "queued", "the agent is busy"},
      {with([](AskerPresence& p) {
         p.agent = "a1";
         p.seat_state = "unknown";
       }),
       K::Skip, "skipped", "cannot tell whether the agent is at its prompt"},
      {with([](AskerPresence& p) { p.foreign_terminal = true; }), K::Skip, "skipped",
       "the asker lives in a terminal REZ cannot type into \u2014 the answer is in rez_questions"},
      {with([](AskerPresence&) {}), K::Skip, "no-pane", "the terminal that asked is closed"},
      {with([](AskerPresence& p) {
         // The next three rows have a terminal but no session, so the program in it decides: a
         // bare shell gets nothing, an agent gets the text typed but not sent, and an unknown
         // program gets nothing.
         p.terminal = "t";
         p.shell = S::Bare;
       }),
       K::Skip, "skipped", "the terminal is a bare shell \u2014 no agent to tell"},
      {with([](AskerPresence& p) {
         p.terminal = "t";
         p.shell = S::Agent;
       }),
       K::TypeOnly, "", ""},
      {with([](AskerPresence& p) { p.terminal = "t"; }), K::Skip, "skipped",
       "cannot tell whether the terminal is at an agent's prompt"},
      {with([](AskerPresence& p) {
         // This row and the next differ only in the prompt hint: at activity 3 a permission prompt
         // means busy, while an idle prompt lets the answer be typed and sent.
         p.terminal = "t";
         p.no_session = false;
         p.activity = 3;
         p.prompt_hint = "permission_prompt";
       }),
       K::Busy, "queued", "the agent is busy"},
      {with([](AskerPresence& p) {
         p.terminal = "t";
         p.no_session = false;
         p.activity = 3;
         p.prompt_hint = "idle_prompt";
       }),
       K::TypeAndSend, "", ""},
      {with([](AskerPresence& p) {
         p.terminal = "t";
         p.no_session = false;
         // A dialog seen earlier does not hold the answer back once the hint says the prompt is
         // idle; with ask_user_question as the hint, as in the last row, it does.
         p.dialog_seen = true;
         p.prompt_hint = "idle_prompt";
       }),
       K::TypeAndSend, "", ""},
      {with([](AskerPresence& p) {
         p.terminal = "t";
         p.no_session = false;
         p.dialog_seen = true;
         p.prompt_hint = "ask_user_question";
       }),
       K::Skip, "skipped", "the agent was last seen at a dialog that may still be open"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.kind, c.kind) << c.detail;
    EXPECT_EQ(c.got.state, c.state);
    EXPECT_EQ(c.got.detail, c.detail);
  }
}

// What runs in a terminal: an agent by its program's name alone; a shell by
// the processes below it (a nested copy of itself, at most four deep, then
// its children); anything else is another program.
TEST(QuestionRules, TerminalProgramsByNameAndProcessTree) {
  using K = TerminalProgramKind;
  using Rows = std::vector<ProcessRow>;
  // The root process is pid 10 in each row. A console host child does not make a shell busy, and
  // neither does a process below another parent. Nested shells are followed down: a chain of three
  // is still bare, one of five is busy.
  const struct {
    const char* command;
    Rows snapshot;
    K kind;
  } cases[] = {
      {"C:\\Tools\\Claude.EXE", {}, K::Agent},
      {"\"/usr/local/bin/codex\"", {}, K::Agent},
      {"grok", {}, K::Agent},
      {"node", {}, K::Other},
      {"python3", {}, K::Other},
      {"claude-code", {}, K::Other},
      {"claude --resume x", {}, K::Other},
      {"x.cmd.exe", {}, K::Other},
      {"ksh", {}, K::Other},
      {"pwsh.exe", {{"pwsh.exe", 10, 1}}, K::BareShell},
      {"pwsh.exe", {{"pwsh.exe", 10, 1}, {"conhost.exe", 11, 10}}, K::BareShell},
      {"pwsh.exe", {{"pwsh.exe", 10, 1}, {"OpenConsole.exe", 11, 10}, {"node.exe", 12, 10}}, K::BusyShell},
      {"pwsh.exe", {{"pwsh.exe", 10, 1}, {"a", 11, 10}, {"b", 12, 10}}, K::BusyShell},
      {"/bin/bash", {{"bash", 10, 1}, {"bash", 11, 10}, {"bash", 12, 11}}, K::BareShell},
      {"/bin/bash", {{"bash", 10, 1}, {"bash", 11, 10}, {"bash", 12, 11}, {"bash", 13, 12}, {"bash", 14, 13}},
       K::BusyShell},
      {"/bin/bash", {{"bash", 10, 1}, {"bash", 11, 10}, {"vim", 12, 11}}, K::BusyShell},
      {"/bin/bash", {{"bash", 11, 10}}, K::BusyShell},  // the shell itself is not in the snapshot
      {"/bin/bash", {{"bash", 10, 1}, {"", 11, 10}}, K::BusyShell},
      {"zsh", {{"zsh", 10, 1}, {"other", 20, 2}}, K::BareShell},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_program_kind(c.command, 10, c.snapshot), c.kind) << c.command;
  EXPECT_EQ(presence_of(K::Agent), AskerPresence::Shell::Agent);
  EXPECT_EQ(presence_of(K::BareShell), AskerPresence::Shell::Bare);
  // A busy shell and another program both become Unknown, which the delivery skips when there is
  // no session, so nothing is typed into a running editor.
  EXPECT_EQ(presence_of(K::BusyShell), AskerPresence::Shell::Unknown);
  EXPECT_EQ(presence_of(K::Other), AskerPresence::Shell::Unknown);

  // The machine's snapshot holds this process, with its parent.
  const auto mine = process_snapshot();
  EXPECT_TRUE(std::any_of(mine.begin(), mine.end(), [](const ProcessRow& r) {
    // The parent is optional; a row without one never equals the parent pid, so this also proves
    // that the parent was read.
    return r.pid == static_cast<std::uint32_t>(::getpid()) && r.parent == static_cast<std::uint32_t>(::getppid());
  }));
}

// Who is an item's asker: a grant is only its grant, whatever agent or tab
// it names; without grants the agent or the tab decides.
TEST(QuestionRules, AnAskerIsItsGrantElseItsAgentOrTab) {
  // Builds an asker from grant, agent and tab, in that order; the actor is cli unless a row needs
  // another.
  auto by = [](std::optional<std::string> grant, std::optional<std::string> agent, std::optional<std::string> tab,
               std::string actor = "cli") {
    AskedBy a;
    a.actor = std::move(actor);
    a.grant_id = std::move(grant);
    a.agent = std::move(agent);
    a.tab_id = std::move(tab);
    return a;
  };
  struct Case {
    const char* what;
    AskedBy asker, caller;
    // speaks is whether the caller may act as the asker, one whether both share a single bound on
    // open questions. They differ on purpose: one agent in tabs t1 and t2 speaks for itself across
    // tabs, yet each tab has its own count.
    bool speaks, one;
  } cases[] = {
      {"same grant", by("g1", "a", {}), by("g1", "b", {}), true, true},
      {"other grant naming the agent", by("g1", "a", {}), by("g2", "a", {}), false, false},
      {"no grant naming the grant's agent", by("g1", "a", {}), by({}, "a", {}), false, false},
      {"same agent, other tab", by({}, "a", "t1"), by({}, "a", "t2"), true, false},
      {"same tab, other agent", by({}, "a", "t1"), by({}, "b", "t1"), true, false},
      {"same agent and tab", by({}, "a", "t1"), by({}, "a", "t1"), true, true},
      {"nobody named, same actor", by({}, {}, {}), by({}, {}, {}), true, true},
      {"nobody named, another actor", by({}, {}, {}, "mcp"), by({}, {}, {}), false, true},
      {"an agent on an unnamed asker's item", by({}, {}, {}), by({}, "a", {}), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(speaks_for(c.asker, c.caller), c.speaks) << c.what;
    EXPECT_EQ(one_asker(c.asker, c.caller), c.one) << c.what;
  }
  // Under a grant the name comes from the actor, so the agent x that the asker claims does not
  // show.
  EXPECT_EQ(asker_name(by("g1", "x", {}, "agent:alpha")), "agent:alpha");
  EXPECT_EQ(asker_name(by({}, "beta", "t1")), "agent:beta");
  EXPECT_EQ(asker_name(by({}, {}, "t1")), "tab t1");
  const std::string bound = asker_bound_refusal(by({}, "beta", {}), 10, "cards", "close some");
  EXPECT_EQ(bound, "agent:beta has 10 open cards in this project; at most 10 per asker \u2014 close some");
}

}  // namespace
}  // namespace rez::questions
