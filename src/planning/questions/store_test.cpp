// The question store on a real projects root: the card guard of the status
// moves, a card's edits carried onto its question, the delivery's
// compare-and-set and retiring a moot question.
#include "planning/questions/store.hpp"
#include "planning/questions/list.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/testing/testing.hpp"
#include "control/actor/actor.hpp"

namespace rez::questions {
namespace {

namespace fs = std::filesystem;

// Task rows kept in memory: the store only needs ids and done marks.
std::map<std::string, bool>& store_test_rows() {
  static std::map<std::string, bool> rows;
  return rows;
}

void store_test_install() {
  TaskRows r;
  r.find = [](const fs::path&, std::string_view, std::string_view id) -> Result<std::optional<TaskFacts>> {
    if (!store_test_rows().contains(std::string(id))) return std::optional<TaskFacts>();
    return std::optional<TaskFacts>(TaskFacts{"task", "x"});
  };
  r.create = [](const fs::path&, std::string_view, const TaskRow&) -> Result<std::string> {
    const std::string id = "task_" + std::to_string(store_test_rows().size() + 1);
    store_test_rows()[id] = false;
    return id;
  };
  r.remove = [](const fs::path&, std::string_view, std::string_view id) { store_test_rows().erase(std::string(id)); };
  r.set_done = [](const fs::path&, std::string_view, std::string_view id, bool done) -> Status {
    store_test_rows()[std::string(id)] = done;
    return {};
  };
  set_task_rows(r);
}

TEST(QuestionStore, CardGuardRefreshDeliveryAndRetire) {
  store_test_install();
  testing::TempDir root;
  fs::create_directories(root / "p1");
  AskRequest card;
  card.question = "Pick one";
  card.options = {{"a", "A", {}, {}}, {"b", "B", {}, {}}};
  card.card = CardLink{"card_1", "choice", std::nullopt};
  auto asked = ask(root.path(), "p1", card);
  ASSERT_TRUE(asked) << asked.error().message;
  const std::string id = asked->question.id;

  // A card's edit is carried over once; the same form again changes nothing.
  CardForm form{"  Pick one, now  ", std::string("why"), card.options, false, false, true, {"a"}, *card.card};
  auto changed = refresh_from_card(root.path(), "p1", id, form);
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_TRUE(*changed);
  EXPECT_FALSE(*refresh_from_card(root.path(), "p1", id, form));
  auto q = query(root.path(), "p1", id);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->title, "Pick one, now");
  EXPECT_TRUE(q->blocking);

  AnswerInput in;
  in.option_ids = {"b"};
  in.via = " inbox ";
  auto done = answer(root.path(), "p1", id, in);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->answer->via, "inbox");
  EXPECT_TRUE(store_test_rows()[id]);
  EXPECT_EQ(set_status_guarded(root.path(), "p1", id, "open").error().message,
            "this question mirrors a card that was answered — the agent has to show it again");
  // The delivery moves only from the states it is expected in.
  set_delivery(root.path(), "p1", id, "typed", std::string("t"), {"queued"});
  EXPECT_EQ(query(root.path(), "p1", id)->delivery->state, "pending");
  set_delivery(root.path(), "p1", id, "submitted", std::string("s"), {"pending"});
  set_delivery(root.path(), "p1", id, "queued", std::string("late"), {"pending", "queued"});
  EXPECT_EQ(query(root.path(), "p1", id)->delivery->state, "submitted");

  // Retiring: a pending question is dismissed with the reason; an answered
  // one stays.
  AskRequest plain;
  plain.question = "Moot?";
  auto moot = ask(root.path(), "p1", plain);
  ASSERT_TRUE(moot);
  ASSERT_TRUE(retire(root.path(), "p1", moot->question.id, "the card expired before it was answered"));
  auto retired = query(root.path(), "p1", moot->question.id);
  EXPECT_EQ(retired->status, "dismissed");
  EXPECT_EQ(retired->delivery->state, "skipped");
  EXPECT_EQ(retired->delivery->detail, "the card expired before it was answered");
  ASSERT_TRUE(retire(root.path(), "p1", id, "x"));
  EXPECT_EQ(query(root.path(), "p1", id)->status, "answered");

  struct Bad {
    std::string status, want;
  } bad[] = {{"answered", "status 'answered' must be open, deferred or dismissed — answering is its own call"},
             {"deferred", "question " + id + " is already answered — reopen it first"}};
  for (const auto& b : bad) EXPECT_EQ(set_status(root.path(), "p1", id, b.status).error().message, b.want);
}

// A proposal's question is the owner's: an agent seat is refused before
// anything is stored, the person's side is not; a missing question passes
// (the answer says it is not there), an unreadable one is refused.
TEST(QuestionStore, ProposalGuardBeforeAnswering) {
  store_test_install();
  testing::TempDir root;
  fs::create_directories(root / "p1");
  auto asked = [&](const char* title, std::optional<std::string> source) {
    AskRequest r;
    r.question = title;
    r.source = std::move(source);
    auto a = ask(root.path(), "p1", r);
    EXPECT_TRUE(a) << a.error().message;
    return a ? a->question.id : std::string();
  };
  const std::string proposal = asked("Run the nightly export?", std::string("automation-proposal:auto_1"));
  const std::string bank = asked("Who first?", std::string("bank:primary-user"));
  const std::string plain = asked("Ship on Friday?", std::nullopt);
  const std::string refused =
      "this question is an agent's proposal: only the owner answers it, in the Inbox or from his own CLI or MCP session";
  struct Case {
    std::string id;
    bool person_side;
    std::optional<std::string> want;
  } cases[] = {
      {proposal, false, refused}, {proposal, true, std::nullopt}, {bank, false, std::nullopt},
      {plain, false, std::nullopt}, {"zz", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(guard_answer(root.path(), "p1", c.id, c.person_side), c.want) << c.id;
  // Nothing was answered by looking.
  EXPECT_EQ(query(root.path(), "p1", proposal)->status, "open");
  // A project whose questions cannot be read refuses rather than lets through.
  testing::write_file(root / "bad/records/ask_questions.json", "{ not json");
  const auto unreadable = guard_answer(root.path(), "bad", "q1", false);
  ASSERT_TRUE(unreadable);
  EXPECT_TRUE(unreadable->starts_with("the question could not be looked at (")) << *unreadable;
  EXPECT_TRUE(unreadable->ends_with("), so it was not answered")) << *unreadable;
}

// An answer keeps what the gate verified of its caller, not what the caller
// said: only the machine token saying it is the window answers "in the
// Inbox" as the person, whatever name and channel the others claim.
TEST(QuestionStore, AnAnswerKeepsTheVerifiedCaller) {
  store_test_install();
  testing::TempDir root;
  fs::create_directories(root / "p1");
  struct Case {
    actor::Credential credential;
    const char* client;
    std::optional<std::string> verified;
    bool person;
  };
  const Case cases[] = {
      {actor::Credential::Person, "ui", "window", true},      {actor::Credential::Person, "mcp", "person", false},
      {actor::Credential::Terminal, "ui", "terminal", false}, {actor::Credential::Agent, "agent:a1", "agent", false},
      {actor::Credential::Other, "ui", "other", false},       {actor::Credential::None, "ui", std::nullopt, false},
  };
  for (const Case& c : cases) {
    AskRequest r;
    r.question = std::string("Ship as ") + c.client + "?";
    r.options = {{"pass", "Passed", std::nullopt, std::nullopt}, {"fail", "Failed", std::nullopt, std::nullopt}};
    auto asked = ask(root.path(), "p1", r);
    ASSERT_TRUE(asked) << asked.error().message;
    actor::RequestActor who;
    who.client = c.client;
    who.credential = c.credential;
    AnswerInput in;
    in.option_ids = {"pass"};
    in.via = "inbox";
    in.answered_by = "human";  // what any caller may say of itself
    Result<QuestionData> answered = [&] {
      const actor::RequestScope scope(c.credential == actor::Credential::None ? nullptr : &who);
      return answer(root.path(), "p1", asked->question.id, in);
    }();
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(answered->answer->verified, c.verified) << c.client;
    EXPECT_EQ(answered_at_the_window(*answered->answer), c.person) << c.client;
    // As stored and read back.
    EXPECT_EQ(query(root.path(), "p1", asked->question.id)->answer->verified, c.verified) << c.client;
  }
}

// A question is found by its own id or by the id it had as a prompt in one
// walk: the first question in stored order that matches either way wins, even
// when a later question has the text as its own id. Reading and moving agree.
TEST(QuestionStore, AnIdOrALegacyIdFindsTheFirstMatchInStoredOrder) {
  store_test_install();
  testing::TempDir root;
  const std::string stamps = R"("createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-02T00:00:00Z")";
  auto rec = [&](const std::string& id, const std::string& extra) {
    return R"({"id":")" + id + R"(","title":"r","fields":{"id":")" + id + R"(","title":"t )" + id +
           R"(","status":"open",)" + extra + stamps +
           R"(},"origin":"authored","createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"})";
  };
  testing::write_file(root / "p1/records/ask_questions.json",
                      R"({"next":4,"records":[)" + rec("q1", "") + "," + rec("q2", R"("legacyId":"q3",)") + "," +
                          rec("q3", "") + "]}");
  struct Case {
    std::string text, want;
  } cases[] = {{"q1", "q1"}, {"q2", "q2"}, {"q3", "q2"}};
  for (const auto& c : cases) {
    auto q = query(root.path(), "p1", c.text);
    ASSERT_TRUE(q) << c.text << ": " << q.error().message;
    EXPECT_EQ(q->id, c.want) << c.text;
  }
  EXPECT_EQ(query(root.path(), "p1", "q4").error().message, "no such question: q4");
  // The status move takes the same question the read found.
  ASSERT_TRUE(set_status(root.path(), "p1", "q3", "deferred"));
  EXPECT_EQ(query(root.path(), "p1", "q2")->status, "deferred");
  auto all = list_raw(root.path(), "p1");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].status, "open");
}

}  // namespace
}  // namespace rez::questions
