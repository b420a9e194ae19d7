// The searches over a project's questions as its task list holds them: one
// table of cases per search, over one list whose records were chosen to
// trip each test (a second id that is a later record's id, a reference
// without a link, statuses that differ by one letter).
#include "planning/questions/lookups.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace rez::list_lookups {
namespace {

// One record in the words of the searches: second becomes legacy_id, reference becomes source and
// link becomes parent. The title comes last with a default, so the rows can leave it out.
struct Row {
  std::string id, status;
  std::optional<std::string> second, reference, link;
  std::string title = "t";
};

// Builds a new list on each call, because the searches consume the one they are given; kRows
// itself stays unchanged for the next case. The asker is left at its defaults, since these
// searches do not look at it.
std::vector<Task> list_of(const std::vector<Row>& rows) {
  std::vector<Task> out;
  for (const auto& r : rows) {
    Task t;
    t.id = r.id;
    t.title = r.title;
    t.status = r.status;
    t.legacy_id = r.second;
    t.source = r.reference;
    t.parent = r.link;
    out.push_back(std::move(t));
  }
  return out;
}

// q2's second id is q3, which is also a later record's own id; q5's status
// is "Open" (not "open"); q6 holds a reference but no link.
const std::vector<Row> kRows = {
    {"q1", "open", std::nullopt, "bank:a", "I1"},
    {"q2", "deferred", "q3", "bank:b", "I1"},
    {"q3", "open", std::nullopt, std::nullopt, "I1"},
    {"q4", "dismissed", "p-old", "bank:a", "I2"},
    {"q5", "Open", std::nullopt, std::nullopt, "I1"},
    {"q6", "answered", "p-9", "plan:x", std::nullopt},
};

// "-" stands for no result, so a failed search can sit in the same table column as the expected
// ids.
std::string id_of_lookups(const std::optional<Task>& t) { return t ? t->id : "-"; }

// Joins the ids in list order, so one comparison checks both which tasks came back and their
// order. An empty list gives "".
std::string ids_lookups(const std::vector<Task>& ts) {
  std::string s;
  for (const auto& t : ts) s += (s.empty() ? "" : ",") + t.id;
  return s;
}

// The rows with padded, shortened or differently cased texts show that the match is exact and
// whole: "bank:" does not find "bank:a".
TEST(ListLookups, SearchesFindTheFirstRecordThatPassesInListOrder) {
  struct Case {
    const char* search;
    std::string text, want;
  } cases[] = {
      {"id", "q3", "q3"},
      {"id", "p-old", "-"},  // a second id is not an id
      {"id", "Q3", "-"},     // no case folding
      {"id", "", "-"},
      // The edge case: "q3" is q2's second id before it is q3's own id.
      {"id or second", "q3", "q2"},
      {"id or second", "q2", "q2"},
      {"id or second", "p-old", "q4"},
      {"id or second", "p-9 ", "-"},  // no trimming
      {"id or second", "nope", "-"},
      {"reference", "bank:a", "q1"},
      {"reference", "plan:x", "q6"},
      {"reference", "bank:", "-"},
      {"reference", "", "-"},
  };
  for (const auto& c : cases) {
    std::optional<Task> got;
    // Held as a std::string so that == compares the text and not two pointers.
    const std::string s = c.search;
    if (s == "id") got = task_by_id(list_of(kRows), c.text);
    if (s == "id or second") got = question_by_id_or_second(list_of(kRows), c.text);
    if (s == "reference") got = task_by_reference(list_of(kRows), c.text);
    EXPECT_EQ(id_of_lookups(got), c.want) << c.search << " '" << c.text << "'";
  }
}

// An n of 0 must take nothing although q1 is open, and an n above the number of open records must
// end quietly with what there is.
TEST(ListLookups, FirstOpenQuestionsTakeAtMostNInOrder) {
  struct Case {
    std::size_t n;
    std::string want;
  } cases[] = {
      {0, ""},
      {1, "q1"},
      {2, "q1,q3"},
      // The edge case: three asked for, two exist ("Open" is not open).
      {3, "q1,q3"},
      {20, "q1,q3"},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_lookups(first_open(list_of(kRows), c.n)), c.want) << c.n;
  EXPECT_EQ(ids_lookups(first_open({}, 3)), "");
}

// The link "I1" is on q1, q2, q3 and q5. References are gathered whatever the status, so the
// deferred q2 adds "bank:b" and the dismissed q4 gives "bank:a" for "I2", although neither counts
// as open. The empty link finds nothing: q6 has no link, which is not the same as an empty one.
TEST(ListLookups, SelectionsByLinkSecondIdAndReference) {
  struct ByLink {
    std::string link, references, open_ids;
  } by_link[] = {
      {"I1", "bank:a,bank:b", "q1,q3"},  // q3 has no reference, q5 is not "open"
      {"I2", "bank:a", ""},
      {"i1", "", ""},
      {"", "", ""},
  };
  for (const auto& c : by_link) {
    std::set<std::string> refs;
    references_by_link(list_of(kRows), c.link, refs);
    std::string joined;
    // The set yields its texts sorted, so this column is in text order, while the open ids below
    // keep list order.
    for (const auto& r : refs) joined += (joined.empty() ? "" : ",") + r;
    EXPECT_EQ(joined, c.references) << c.link;
    std::string open;
    for (const auto& id : open_ids_by_link(list_of(kRows), c.link)) open += (open.empty() ? "" : ",") + id;
    EXPECT_EQ(open, c.open_ids) << c.link;
    EXPECT_EQ(ids_lookups(open_by_link(list_of(kRows), c.link)), c.open_ids) << c.link;
  }
  // Added to what the caller's set already holds.
  std::set<std::string> seconds{"kept"};
  // q4 is met before q6, but "p-9" sorts before "p-old", so the expected set shows sorted order.
  all_second_ids(list_of(kRows), seconds);
  EXPECT_EQ(seconds, (std::set<std::string>{"kept", "p-9", "p-old", "q3"}));
  // A later record of the same reference replaces the earlier entry.
  std::map<std::string, std::string> table{{"old", "x"}};
  // "bank:a" is entered for q1 and then replaced by q4; being dismissed does not keep q4 out. The
  // entry "old" was there before and must survive.
  reference_table(list_of(kRows), table);
  EXPECT_EQ(table, (std::map<std::string, std::string>{{"bank:a", "q4"}, {"bank:b", "q2"}, {"old", "x"}, {"plan:x", "q6"}}));
  const auto paired = pair_with(list_of(kRows), "k");
  ASSERT_EQ(paired.size(), kRows.size());
  EXPECT_EQ(paired.front().first.id, "q1");
  EXPECT_EQ(paired.back().second, "k");
}

TEST(ListLookups, TheFirstAnswerAndTheSummariesWalkOnlyTheirStatuses) {
  std::vector<std::string> asked;
  // The result type is spelled out because it cannot be deduced from a lambda passed as a
  // std::function. Each id is noted before the answer is decided, so asked also shows the tasks
  // that gave none.
  auto answer = first_answer_pending<std::string>(list_of(kRows), [&](Task& t) -> std::optional<std::string> {
    asked.push_back(t.id);
    if (t.id == "q3") return "found " + t.id;
    return std::nullopt;
  });
  EXPECT_EQ(answer, "found q3");
  EXPECT_EQ(asked, (std::vector<std::string>{"q1", "q2", "q3"})) << "the walk stops at the first result";
  // When no pending task gives a result, the walk runs to the end and returns none.
  EXPECT_EQ(first_answer_pending<int>(list_of(kRows), [](Task&) { return std::optional<int>(); }), std::nullopt);

  // q2 has a second id, so its parts join as "q2, q3". Only the exact word "dismissed" is left
  // out, which is why q5 with "Open" still gets a summary while q4 does not.
  auto summaries = summaries_in_play<std::string>(
      list_of(kRows),
      [](const Task& t) {
        std::vector<std::string> parts{t.id};
        if (t.legacy_id) parts.push_back(*t.legacy_id);
        return parts;
      },
      [](Task& t, std::string joined) { return t.status + ": " + joined; });
  EXPECT_EQ(summaries, (std::vector<std::string>{"open: q1", "deferred: q2, q3", "open: q3", "Open: q5",
                                                 "answered: q6, p-9"}));
}

// The duplicate test, one step failing at a time, in the order its steps
// are tested: each case changes one thing of a task that passes.
TEST(ListLookups, ThePendingDuplicateTestTakesItsStepsInOrder) {
  // The title is padded with spaces while the ask's wording is not, so the cases that keep both
  // pass the wording step only through trimming.
  auto base_task = [] {
    Task t;
    t.id = "q1";
    t.title = "  Which port?  ";
    t.status = "open";
    t.asked_by.tab_id = "tab-1";
    t.asked_by.agent = "w1";
    t.asked_by.view = "v";
    t.asked_by.tab_project = "p1";
    return t;
  };
  // fourth and current_key are both "p1" but serve different steps: fourth is compared with the
  // task's tab project, current_key with the key in own.
  auto base_ask = [] {
    DuplicateAsk a;
    a.wording = "Which port?";
    a.first = "tab-1";
    a.second = "w1";
    a.third = "v";
    a.fourth = "p1";
    a.current_key = "p1";
    // Gives "T1" for any text that starts with "T1:" and none for the rest. "T1: a" and "T1: b"
    // therefore count as the same wording, while "T1: a" and "b" do not.
    a.normalize = [](std::string_view s) -> std::optional<std::string> {
      if (s.size() < 3 || s.substr(0, 3) != "T1:") return std::nullopt;
      return std::string("T1");
    };
    return a;
  };
  // The two changes are plain function pointers, which a lambda without captures converts to, so a
  // case can alter only the task and the ask it is handed.
  struct Case {
    const char* what;
    void (*task)(Task&);
    void (*ask)(DuplicateAsk&);
    bool passes;
  } cases[] = {
      {"the same question", [](Task&) {}, [](DuplicateAsk&) {}, true},
      {"deferred", [](Task& t) { t.status = "deferred"; }, [](DuplicateAsk&) {}, true},
      {"answered", [](Task& t) { t.status = "answered"; }, [](DuplicateAsk&) {}, false},
      {"dismissed", [](Task& t) { t.status = "dismissed"; }, [](DuplicateAsk&) {}, false},
      {"a reference", [](Task& t) { t.source = "bank:a"; }, [](DuplicateAsk&) {}, false},
      {"own question here", [](Task&) {}, [](DuplicateAsk& a) { a.own = {{"p1", "q1"}}; }, false},
      {"own question elsewhere", [](Task&) {}, [](DuplicateAsk& a) { a.own = {{"p2", "q1"}}; }, true},
      {"another own id", [](Task&) {}, [](DuplicateAsk& a) { a.own = {{"p1", "q9"}}; }, true},
      {"other wording", [](Task&) {}, [](DuplicateAsk& a) { a.wording = "Which host?"; }, false},
      {"case differs", [](Task&) {}, [](DuplicateAsk& a) { a.wording = "which port?"; }, false},
      {"both normalise alike", [](Task& t) { t.title = "T1: a"; }, [](DuplicateAsk& a) { a.wording = "T1: b"; }, true},
      {"only one normalises", [](Task& t) { t.title = "T1: a"; }, [](DuplicateAsk& a) { a.wording = "b"; }, false},
      {"no normaliser", [](Task& t) { t.title = "T1: a"; },
       [](DuplicateAsk& a) { a.wording = "T1: b"; a.normalize = nullptr; }, false},
      {"other tab", [](Task&) {}, [](DuplicateAsk& a) { a.first = "tab-2"; }, false},
      {"ask has no tab", [](Task&) {}, [](DuplicateAsk& a) { a.first.reset(); }, false},
      {"task has no tab, agent only", [](Task& t) { t.asked_by.tab_id.reset(); },
       [](DuplicateAsk& a) { a.first.reset(); }, true},
      {"task has no tab, ask has one", [](Task& t) { t.asked_by.tab_id.reset(); }, [](DuplicateAsk&) {}, false},
      {"task has neither tab nor agent", [](Task& t) { t.asked_by.tab_id.reset(); t.asked_by.agent.reset(); },
       [](DuplicateAsk& a) { a.first.reset(); a.second.reset(); }, false},
      {"other agent", [](Task&) {}, [](DuplicateAsk& a) { a.second = "w2"; }, false},
      {"agent on one side", [](Task&) {}, [](DuplicateAsk& a) { a.second.reset(); }, false},
      {"no agent on both", [](Task& t) { t.asked_by.agent.reset(); }, [](DuplicateAsk& a) { a.second.reset(); }, true},
      {"other view", [](Task&) {}, [](DuplicateAsk& a) { a.third = "w"; }, false},
      {"no view on both", [](Task& t) { t.asked_by.view.reset(); }, [](DuplicateAsk& a) { a.third.reset(); }, true},
      {"view on one side", [](Task& t) { t.asked_by.view.reset(); }, [](DuplicateAsk&) {}, false},
      {"other tab project", [](Task&) {}, [](DuplicateAsk& a) { a.fourth = "p2"; }, false},
      {"other tab project, loose", [](Task&) {}, [](DuplicateAsk& a) { a.fourth = "p2"; a.loose_fourth = true; }, false},
      {"task lacks tab project", [](Task& t) { t.asked_by.tab_project.reset(); }, [](DuplicateAsk&) {}, false},
      {"task lacks tab project, loose", [](Task& t) { t.asked_by.tab_project.reset(); },
       [](DuplicateAsk& a) { a.loose_fourth = true; }, true},
      {"ask lacks tab project, loose", [](Task&) {}, [](DuplicateAsk& a) { a.fourth.reset(); a.loose_fourth = true; },
       true},
      {"ask lacks tab project", [](Task&) {}, [](DuplicateAsk& a) { a.fourth.reset(); }, false},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case, so that no change carries over into the next.
    Task t = base_task();
    DuplicateAsk a = base_ask();
    c.task(t);
    c.ask(a);
    EXPECT_EQ(is_pending_duplicate(t, a), c.passes) << c.what;
    // The selection keeps what passes, in list order.
    Task first = t, settled = t, last = t;
    // first keeps the id q1 and last differs from it only by id, so both pass or fail together.
    // settled is answered and must drop out from between them.
    last.id = "q3";
    settled.id = "q2";
    settled.status = "answered";
    // Cases with an own question are skipped because own names one id: with {"p1", "q1"} the task
    // q1 fails but q3 still passes, so the two expected texts would not fit.
    if (!a.own) EXPECT_EQ(ids_lookups(pending_duplicates({first, settled, last}, a)), c.passes ? "q1,q3" : "") << c.what;
  }
  // The caller's own question drops out by its id alone.
  Task mine = base_task(), other = base_task();
  // The two tasks differ in nothing but the id, so only the own-question step can tell them apart.
  other.id = "q3";
  DuplicateAsk a = base_ask();
  a.own = {{"p1", "q1"}};
  EXPECT_EQ(ids_lookups(pending_duplicates({mine, other}, a)), "q3");
}

}  // namespace
}  // namespace rez::list_lookups
