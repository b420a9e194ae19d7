// Interactive cards on the real program: an agent shows cards, the person
// answers them at the window, the asker's long poll wakes, and each card
// that asks stands in the Inbox as a question that follows it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <string>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/time/time.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;

namespace {

// Drives one running program through its HTTP routes as an agent or as the person, then compares
// the card in the reply with the linked question read from the stored records. CardsProject starts
// the program and makes project p1 for each test, so card numbers start at ic_001 and the tests
// can name cards by their order of showing. The waiting tests put a long poll on a second thread
// and pause before answering, because the delivery state depends on whether the asker's wait is
// already there when the answer comes.
const std::string C_cards = "/api/projects/p1/interactive/cards";

// The constructor checks with EXPECT because gtest's ASSERT macros return from the function and
// cannot be used in a constructor. A failed start therefore shows up again in the test's first
// requests.
struct CardsProject {
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}}};
  CardsProject() {
    EXPECT_TRUE(s.healthy) << s.k.err();
    auto made = s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})");
    EXPECT_EQ(made.status, 200u) << made.body;
  }
  // When no reply comes, a default Answer is returned, so the caller's status check fails instead
  // of an empty optional being read.
  kf::Answer as(const kf::Fields& headers, const std::string& method, const std::string& target,
                const std::string& body = "") const {
    auto a = kf::request(s.port, method, target, "127.0.0.1", headers, body);
    return a ? *a : kf::Answer{};
  }
  // The person at the window.
  kf::Answer w(const std::string& method, const std::string& target, const std::string& body = "") const {
    return as({{"x-rez-token", kf::kToken}, {"x-rez-client", "ui"}}, method, target, body);
  }
  // The agent a1 in tab t1 (or another tab).
  kf::Answer a(const std::string& method, const std::string& target, const std::string& body = "",
               const std::string& tab = "t1") const {
    return as({{"x-rez-token", kf::kToken}, {"x-rez-client", "cli"}, {"x-rez-agent", "a1"}, {"x-rez-tab", tab}}, method,
              target, body);
  }
  // Reads the stored records under the root with the rezdev tool, not through the program's
  // routes. It shows what was really written, and output that does not parse gives a null value.
  json::Value questions() const {
    auto ran = rez::testing::rezdev("records list " + s.home.root().string() + " p1 ask_questions");
    EXPECT_EQ(ran.code, 0) << ran.err;
    auto v = json::parse(ran.out);
    return v ? *v : json::Value();
  }
  // Finds the question by its source field, for example card:ic_001 for the card ic_001, and
  // returns a copy of its fields. The first match wins; with no match the value is null.
  json::Value question_of(const std::string& card) const {
    const json::Value all = questions();
    for (const auto& q : all.as_array())
      if (const json::Value* f = q.find("fields"))
        if (const json::Value* src = f->find("source"); src && src->is_string() && src->as_string() == "card:" + card)
          return *f;
    return json::Value();
  }
  // Counts the quoted name in the raw reply, so the quotes keep a longer name that merely contains
  // it from matching. Moving one character on after a hit stops the same place from being counted
  // twice.
  std::size_t changelog_count(const std::string& tool) const {
    auto log = s.call("GET", "/api/projects/p1/changelog?limit=500");
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.body.find("\"" + tool + "\"", at)) != std::string::npos; ++at) ++n;
    return n;
  }
};

// Shared word for word on purpose: showing it again from the same tab tests reuse, and showing it
// from another tab tests that the asker matters.
const std::string kConfirm = R"({"kind":"confirm","props":{"prompt":"Ship it?"}})";

TEST(CardsOnKivd, ShowRefreshListAndMirror) {
  CardsProject t;
  REZ_NEED_REZDEV();
  auto first = t.a("POST", C_cards, kConfirm);
  ASSERT_EQ(first.status, 200u) << first.body;
  const json::Value card = kf::member(first.json(), "card");
  EXPECT_EQ(kf::member(first.json(), "reused"), json::Value(false));
  EXPECT_EQ(kf::str(card, "id"), "ic_001");
  // The card was sent with a prompt alone; the labels and danger are filled in as defaults.
  // Comparing the written text also fixes the order of the fields.
  EXPECT_EQ(json::write(kf::member(card, "props")),
            R"({"prompt":"Ship it?","confirmLabel":"Yes","cancelLabel":"No","danger":false})");
  EXPECT_EQ(kf::num(card, "ttlSeconds"), 86400);
  // Taken from the request headers: x-rez-client becomes actor, x-rez-agent becomes agent and
  // x-rez-tab becomes tabId.
  EXPECT_EQ(json::write(kf::member(card, "askedBy")), R"({"actor":"cli","agent":"a1","tabId":"t1"})");
  EXPECT_FALSE(kf::str(card, "questionId").empty());
  EXPECT_EQ(card.as_object().members().back().first, "projectId");
  const auto c_ms = rez::time::parse_rfc3339(kf::str(card, "createdAt"));
  const auto e_ms = rez::time::parse_rfc3339(kf::str(card, "expiresAt"));
  ASSERT_TRUE(c_ms && e_ms);
  // The default life of 86400 seconds must be exact to the millisecond: 86400 * 1000 = 86400000.
  EXPECT_EQ(*e_ms - *c_ms, 86400000);

  auto again = t.a("POST", C_cards, kConfirm);
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(kf::str(kf::member(again.json(), "card"), "id"), "ic_001");
  EXPECT_EQ(kf::member(again.json(), "reused"), json::Value(true));
  // Counted before tab t2 shows its card, so the single entry belongs to the first show and the
  // reused one added nothing.
  EXPECT_EQ(t.changelog_count("interactive_show"), 1u);
  auto other_tab = t.a("POST", C_cards, kConfirm, "t2");
  EXPECT_EQ(kf::str(kf::member(other_tab.json(), "card"), "id"), "ic_002");

  // The Inbox copy of ic_001.
  const json::Value q = t.question_of("ic_001");
  // The link runs both ways: the card holds questionId, and the question holds the card's id and
  // kind. The two options stand for the two buttons and carry the card's default labels.
  EXPECT_EQ(json::write(kf::member(q, "card")), R"({"id":"ic_001","kind":"confirm"})");
  EXPECT_EQ(json::write(kf::member(q, "options")), R"([{"id":"yes","label":"Yes"},{"id":"no","label":"No"}])");
  EXPECT_EQ(kf::str(q, "status"), "open");
  // Two cards with the same words ask two questions, each with its task row.
  const std::string q1 = kf::str(card, "questionId"), q2 = kf::str(kf::member(other_tab.json(), "card"), "questionId");
  EXPECT_NE(q1, q2);
  EXPECT_EQ(kf::str(t.question_of("ic_002"), "id"), q2);
  // The task rows are looked for by the question's id in quotes, in the raw reply of the tasks
  // collection.
  const std::string tasks = t.s.call("GET", "/api/projects/p1/c/tasks").body;
  for (const std::string& id : {q1, q2}) EXPECT_NE(tasks.find("\"" + id + "\""), std::string::npos) << id << " " << tasks;

  // Refusals store nothing.
  struct Refusal {
    std::string body, error;
  };
  // These fix the exact wording as well as the limits. Kinds are case-sensitive, a kind of blanks
  // counts as missing, an unknown key is named even though props is missing too, and 59 is one
  // below the smallest ttlSeconds allowed.
  const Refusal refusals[] = {
      {R"({"kind":"Confirm","props":{}})",
       "unknown card kind 'Confirm' (kinds: choice, confirm, form, steps, table, markdown, code, diff, files, image)"},
      {R"({"kind":"confirm","props":{"prompt":"p","x":1}})",
       "confirm card: 'x' is not a field of this card (it takes: prompt, detail, confirmLabel, cancelLabel, danger)"},
      {R"({"kind":"confirm","ttl":5})",
       "'ttl' is not a field of a card to show (it takes: kind, props, title, blocking, ttlSeconds, v)"},
      {R"({"kind":"confirm","props":{"prompt":"p"},"v":2})", "v must be 1 (the only version of a card there is)"},
      {R"([1])", "send an object: kind, props, title, blocking, ttlSeconds, v"},
      {R"({"kind":"  "})",
       "a card needs its kind (kinds: choice, confirm, form, steps, table, markdown, code, diff, files, image)"},
      {R"({"kind":"confirm","props":{"prompt":"p"},"ttlSeconds":59})", "ttlSeconds must be between 60 and 604800"},
  };
  for (const auto& r : refusals) {
    auto got = t.a("POST", C_cards, r.body);
    EXPECT_EQ(got.status, 400u) << r.body;
    EXPECT_EQ(kf::str(got.json(), "error"), r.error) << r.body;
  }
  // Status names are case-sensitive too: Open is refused with the list of valid names, not taken
  // as a filter that matches nothing.
  auto bad_status = t.a("GET", C_cards + "?status=Open");
  EXPECT_EQ(bad_status.status, 400u);
  EXPECT_EQ(kf::str(bad_status.json(), "error"),
            "status 'Open' must be one of: open, answered, closed, expired, history, all (or a comma list)");

  // A blocking card lists first; counts name the four statuses.
  auto blocking = t.a("POST", C_cards, R"({"kind":"markdown","props":{"text":"hi"},"blocking":true})");
  ASSERT_EQ(blocking.status, 200u) << blocking.body;
  auto listed = t.a("GET", C_cards);
  ASSERT_EQ(listed.status, 200u) << listed.body;
  // Three open cards are ic_001, ic_002 and the blocking one. The reused show and the seven
  // refused ones would have raised this number had they stored anything.
  EXPECT_EQ(json::write(kf::member(listed.json(), "counts")), R"({"open":3,"answered":0,"closed":0,"expired":0})");
  EXPECT_EQ(kf::str(kf::member(listed.json(), "cards").as_array().front(), "id"), "ic_003");
  auto nope = t.a("GET", "/api/projects/p1/interactive/cards/ic_999");
  EXPECT_EQ(nope.status, 404u);
  EXPECT_EQ(kf::str(nope.json(), "error"), "no such card: ic_999");
}

// ic_002 is closed first to test what a closed card refuses, while ic_001 must stay open through
// all the refusals below so that the asker can wait on it and the person can answer it.
TEST(CardsOnKivd, CloseAnswerAndWait) {
  CardsProject t;
  REZ_NEED_REZDEV();
  ASSERT_EQ(t.a("POST", C_cards, kConfirm).status, 200u);
  ASSERT_EQ(t.a("POST", C_cards, kConfirm, "t2").status, 200u);

  // Closing ic_002 at the window dismisses its question.
  auto closed = t.w("PATCH", C_cards + "/ic_002", R"({"status":"closed"})");
  ASSERT_EQ(closed.status, 200u) << closed.body;
  EXPECT_EQ(kf::str(kf::member(closed.json(), "card"), "closedBy"), "human");
  const json::Value q2 = t.question_of("ic_002");
  EXPECT_EQ(kf::str(q2, "status"), "dismissed");
  EXPECT_EQ(kf::str(kf::member(q2, "delivery"), "detail"), "the card was closed by human");
  auto twice = t.w("PATCH", C_cards + "/ic_002", R"({"status":"closed"})");
  EXPECT_EQ(twice.status, 200u);
  // Closing a closed card succeeds but changes nothing, which the equal updatedAt proves. Any
  // other change to it is a 409, as the retitle shows.
  EXPECT_EQ(kf::str(kf::member(twice.json(), "card"), "updatedAt"),
            kf::str(kf::member(closed.json(), "card"), "updatedAt"));
  auto retitle = t.w("PATCH", C_cards + "/ic_002", R"({"title":"x"})");
  EXPECT_EQ(retitle.status, 409u);
  EXPECT_EQ(kf::str(retitle.json(), "error"), "card ic_002 is closed — only an open card changes");
  // An empty patch is refused as a bad request rather than accepted as a change of nothing.
  auto empty = t.w("PATCH", C_cards + "/ic_001", "{}");
  EXPECT_EQ(empty.status, 400u);
  EXPECT_EQ(kf::str(empty.json(), "error"), "send props, title, blocking or status:'closed'");
  auto reopen = t.w("PATCH", C_cards + "/ic_001", R"({"status":"open"})");
  EXPECT_EQ(kf::str(reopen.json(), "error"), "status can only be set to 'closed'");

  // Only the person answers; the answer's body is checked.
  const std::string forbidden =
      "only the person answers a card — it is shown in the Interactive panel (the human seat, X-REZ-Client: ui, "
      "which an agent grant cannot claim)";
  auto by_agent = t.a("POST", C_cards + "/ic_001/respond", R"({"response":{"confirmed":true}})");
  EXPECT_EQ(by_agent.status, 403u);
  EXPECT_EQ(kf::str(by_agent.json(), "error"), forbidden);
  const std::string tc = t.s.terminal_credential();
  ASSERT_FALSE(tc.empty());
  // The terminal's credential is sent with the client header ui and is still refused, so the
  // header alone does not make a caller the person.
  auto by_terminal = kf::call_as(t.s.port, tc, "POST", C_cards + "/ic_001/respond", R"({"response":{"confirmed":true}})", "ui");
  EXPECT_EQ(by_terminal.status, 403u) << by_terminal.body;
  EXPECT_EQ(kf::str(t.w("POST", C_cards + "/ic_001/respond", "{}").json(), "error"), "send the response: {response: {…}}");
  // These bodies come from the person, so they pass the check of who may answer and reach the
  // check of the answer itself. The card stays open after each refusal.
  EXPECT_EQ(kf::str(t.w("POST", C_cards + "/ic_001/respond", R"({"response":{"confirmed":"yes"}})").json(), "error"),
            "confirmed must be true or false");
  EXPECT_EQ(kf::str(t.w("POST", C_cards + "/ic_001/respond", R"({"response":{"confirmed":true},"via":"cli"})").json(), "error"),
            "via must be panel or api");
  // With s=0 the call does not block: an open card comes back at once with timedOut true.
  auto at_once = t.a("GET", C_cards + "/ic_001/wait?s=0");
  EXPECT_EQ(kf::member(at_once.json(), "timedOut"), json::Value(true));
  EXPECT_EQ(t.a("GET", C_cards + "/ic_999/wait").status, 404u);

  // The asker waits; the person answers; the wait wakes at once.
  auto waiting = std::async(std::launch::async, [&] {
    const auto from = std::chrono::steady_clock::now();
    auto got = t.a("GET", C_cards + "/ic_001/wait?s=30");
    return std::make_pair(got, std::chrono::steady_clock::now() - from);
  });
  // Gives the poll time to reach the program. If the answer came first, there would be no waiting
  // call to hand it to and the delivery state expected below would not hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The clock starts before the answer is sent, so the one-second bound covers both the respond
  // call and the wake. The poll could have lasted 30 seconds, so a quick end means that it was
  // woken.
  const auto asked = std::chrono::steady_clock::now();
  auto answered = t.w("POST", C_cards + "/ic_001/respond", R"({"response":{"confirmed":false}})");
  ASSERT_EQ(answered.status, 200u) << answered.body;
  const json::Value ac = kf::member(answered.json(), "card");
  EXPECT_EQ(kf::str(ac, "status"), "answered");
  EXPECT_EQ(json::write(kf::member(kf::member(ac, "response"), "value")), R"({"confirmed":false})");
  EXPECT_EQ(kf::str(kf::member(ac, "response"), "answeredBy"), "human");
  EXPECT_EQ(kf::str(kf::member(ac, "response"), "via"), "panel");
  // A false confirmed gives the summary No, the default cancelLabel, and below it the option id no
  // on the linked question.
  EXPECT_EQ(kf::str(ac, "summary"), "No");
  EXPECT_EQ(kf::str(kf::member(ac, "delivery"), "state"), "tool");
  EXPECT_EQ(kf::str(kf::member(ac, "delivery"), "detail"), "returned to a waiting call");
  auto [woke, took] = waiting.get();
  (void)took;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_EQ(kf::member(woke.json(), "timedOut"), json::Value(false)) << woke.body;
  EXPECT_EQ(kf::str(kf::member(woke.json(), "card"), "status"), "answered");
  const json::Value q1 = t.question_of("ic_001");
  EXPECT_EQ(kf::str(q1, "status"), "answered");
  EXPECT_EQ(json::write(kf::member(kf::member(q1, "answer"), "optionIds")), R"(["no"])");
  // The same answer is recorded as inline on the question and as panel on the card, whose via was
  // left out of the request and took its default.
  EXPECT_EQ(kf::str(kf::member(q1, "answer"), "via"), "inline");
  EXPECT_EQ(kf::str(kf::member(q1, "delivery"), "state"), "tool");
  // The first answer stands: a second one, even with the opposite value, gets a 409.
  auto second = t.w("POST", C_cards + "/ic_001/respond", R"({"response":{"confirmed":true}})");
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(kf::str(second.json(), "error"), "card ic_001 is answered — it no longer takes an answer");

  // The person's own wait on the agent's card is a plain read: the answer
  // does not count as handed to a waiting call.
  ASSERT_EQ(t.a("POST", C_cards, R"({"kind":"confirm","props":{"prompt":"Again?"}})").status, 200u);
  auto watching = std::async(std::launch::async, [&] { return t.w("GET", C_cards + "/ic_003/wait?s=20"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto third = t.w("POST", C_cards + "/ic_003/respond", R"({"response":{"confirmed":true}})");
  ASSERT_EQ(third.status, 200u) << third.body;
  EXPECT_NE(kf::str(kf::member(kf::member(third.json(), "card"), "delivery"), "state"), "tool");
  // The person's poll still wakes on the answer; it just does not count as the delivery.
  EXPECT_EQ(kf::member(watching.get().json(), "timedOut"), json::Value(false));
}

// A card answered through its Inbox question is delivered as if its own
// route had taken the answer: a card that records no terminal is skipped
// as such at once (and its question says the same), not left pending.
TEST(CardsOnKivd, AnAnswerThroughTheInboxSettlesTheCardsDelivery) {
  CardsProject t;
  REZ_NEED_REZDEV();
  // Shown by the person, whose headers carry no agent or tab. That is why the card has no terminal
  // to deliver to.
  auto shown = t.w("POST", C_cards, R"({"kind":"confirm","props":{"prompt":"From the window?"}})");
  ASSERT_EQ(shown.status, 200u) << shown.body;
  const json::Value card = kf::member(shown.json(), "card");
  const std::string qid = kf::str(card, "questionId");
  ASSERT_FALSE(qid.empty()) << shown.body;
  auto answered = t.w("POST", "/api/projects/p1/questions/" + qid + "/answer", R"({"optionIds":["yes"]})");
  ASSERT_EQ(answered.status, 200u) << answered.body;
  // Read once, straight after the answer and without polling, so a delivery settled some time
  // later would fail here.
  auto got = t.w("GET", C_cards + "/" + kf::str(card, "id"));
  ASSERT_EQ(got.status, 200u) << got.body;
  const json::Value now = kf::member(got.json(), "card");
  EXPECT_EQ(kf::str(now, "status"), "answered");
  EXPECT_EQ(kf::str(kf::member(now, "delivery"), "state"), "skipped") << got.body;
  EXPECT_EQ(kf::str(kf::member(now, "delivery"), "detail"), "nothing says which terminal showed it");
  const json::Value q = t.question_of(kf::str(card, "id"));
  EXPECT_EQ(kf::str(kf::member(q, "delivery"), "detail"), "nothing says which terminal showed it");
}

// Null is none for a shown card's blocking, title and props; a refused show
// stores no card.
TEST(CardsOnKivd, NullShowKeysTakeTheirDefaults) {
  CardsProject t;
  auto shown = t.w("POST", C_cards, R"({"kind":"markdown","props":{"text":"x"},"blocking":null,"title":null})");
  ASSERT_EQ(shown.status, 200u) << shown.body;
  const json::Value card = kf::member(shown.json(), "card");
  EXPECT_EQ(kf::member(card, "blocking"), json::Value(false)) << shown.body;
  // A null title leaves the field out of the card altogether, while a null blocking is stored as
  // its default false.
  EXPECT_EQ(card.find("title"), nullptr) << shown.body;
  auto refused = t.w("POST", C_cards, R"({"kind":"markdown","props":{"text":"x"},"blocking":"yes"})");
  EXPECT_EQ(refused.status, 400u) << refused.body;
  // Null is accepted but a value of the wrong type is not: the string yes is refused, not read as
  // true.
  EXPECT_EQ(kf::str(refused.json(), "error"), "a card to show: invalid type: string \"yes\", expected a boolean");
  // Asks for all statuses, so a card stored by the refused show would be counted whatever state it
  // was in.
  auto listed = t.w("GET", C_cards + "?status=all");
  EXPECT_EQ(kf::member(listed.json(), "cards").as_array().size(), 1u) << listed.body;
}

}  // namespace

