// Cards and Inbox questions are each asker's own: two agents under their own
// grants on the real program. Another agent's change of a card is refused,
// and one agent's flood of cards or questions stops at its own bound while
// the other's stay listed and answerable.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/json/write.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;

namespace {

const std::string C_askers = "/api/projects/p1/interactive/cards";
const std::string Q_askers = "/api/projects/p1/questions";
const std::string kSets_askers = R"(["planning"])";

struct AskersProject {
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}}};
  std::string alpha, beta;
  AskersProject() {
    EXPECT_TRUE(s.healthy) << s.k.err();
    EXPECT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
    alpha = s.grant_token("alpha", kSets_askers, R"(["p1"])");
    beta = s.grant_token("beta", kSets_askers, R"(["p1"])");
  }
  kf::Answer as(const std::string& token, const std::string& method, const std::string& target,
                const std::string& body = "") const {
    return kf::call_as(s.port, token, method, target, body, "mcp");
  }
  // The person at the window.
  kf::Answer w(const std::string& method, const std::string& target, const std::string& body = "") const {
    auto a = kf::request(s.port, method, target, "127.0.0.1", {{"x-rez-token", kf::kToken}, {"x-rez-client", "ui"}},
                         body);
    return a ? *a : kf::Answer{};
  }
};

TEST(CardAskers, OnlyTheAskerOrThePersonChangesACard) {
  AskersProject t;
  ASSERT_FALSE(t.alpha.empty() || t.beta.empty());
  const std::string confirm = R"({"kind":"confirm","props":{"prompt":"Ship it?"}})";
  auto shown = t.as(t.alpha, "POST", C_askers, confirm);
  ASSERT_EQ(shown.status, 200u) << shown.body;
  const std::string id = kf::str(kf::member(shown.json(), "card"), "id");
  const std::string before = json::write(kf::member(shown.json(), "card"));

  // Another grant, and an agent under the owner's token, are refused.
  const std::string refusal =
      "card " + id + " was shown by agent:alpha — only its asker or the person changes or closes it";
  const kf::Fields owner_beta = {{"x-rez-token", kf::kToken}, {"x-rez-client", "mcp"}, {"x-rez-agent", "beta"}};
  struct Stranger {
    std::string body;
    bool grant;
  };
  for (const Stranger& c : {Stranger{R"({"title":"mine now"})", true}, Stranger{R"({"status":"closed"})", true},
                            Stranger{R"({"status":"closed"})", false}}) {
    kf::Answer got;
    if (c.grant) {
      got = t.as(t.beta, "PATCH", C_askers + "/" + id, c.body);
    } else {
      auto a = kf::request(t.s.port, "PATCH", C_askers + "/" + id, "127.0.0.1", owner_beta, c.body);
      got = a ? *a : kf::Answer{};
    }
    EXPECT_EQ(got.status, 403u) << c.body << " " << got.body;
    EXPECT_EQ(kf::str(got.json(), "error"), refusal) << c.body;
  }
  auto still = t.w("GET", C_askers + "/" + id);
  EXPECT_EQ(json::write(kf::member(still.json(), "card")), before);
  // Its question in the Inbox is refused to the stranger as well.
  const std::string qid = kf::str(kf::member(still.json(), "card"), "questionId");
  ASSERT_FALSE(qid.empty());
  auto dismissed = t.as(t.beta, "POST", Q_askers + "/" + qid + "/dismiss");
  EXPECT_EQ(dismissed.status, 403u) << dismissed.body;
  EXPECT_EQ(kf::str(kf::member(t.w("GET", C_askers + "/" + id).json(), "card"), "status"), "open");

  // The same card from the other grant is a card of its own.
  auto same = t.as(t.beta, "POST", C_askers, confirm);
  ASSERT_EQ(same.status, 200u) << same.body;
  EXPECT_EQ(kf::member(same.json(), "reused"), json::Value(false));
  EXPECT_NE(kf::str(kf::member(same.json(), "card"), "id"), id);

  // The asker and the person change it.
  auto own = t.as(t.alpha, "PATCH", C_askers + "/" + id, R"({"title":"Ship it now?"})");
  EXPECT_EQ(own.status, 200u) << own.body;
  auto closed = t.w("PATCH", C_askers + "/" + id, R"({"status":"closed"})");
  EXPECT_EQ(closed.status, 200u) << closed.body;
  EXPECT_EQ(kf::str(kf::member(closed.json(), "card"), "closedBy"), "human");

  // A stranger's wait that names the asker's agent is not the asker's: the
  // person's answer is not handed to it.
  auto with_agent = [&](const std::string& token, const std::string& method, const std::string& target,
                        const std::string& body = "") {
    auto a = kf::request(t.s.port, method, target, "127.0.0.1",
                         {{"x-rez-token", token}, {"x-rez-client", "mcp"}, {"x-rez-agent", "alpha"}}, body);
    return a ? *a : kf::Answer{};
  };
  auto asked = with_agent(t.alpha, "POST", C_askers, R"({"kind":"confirm","props":{"prompt":"Merge?"}})");
  ASSERT_EQ(asked.status, 200u) << asked.body;
  const std::string cid = kf::str(kf::member(asked.json(), "card"), "id");
  auto waiting = std::async(std::launch::async,
                            [&] { return with_agent(t.beta, "GET", C_askers + "/" + cid + "/wait?s=20"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto answered = t.w("POST", C_askers + "/" + cid + "/respond", R"({"response":{"confirmed":true}})");
  ASSERT_EQ(answered.status, 200u) << answered.body;
  EXPECT_NE(kf::str(kf::member(kf::member(answered.json(), "card"), "delivery"), "state"), "tool") << answered.body;
  EXPECT_EQ(kf::member(waiting.get().json(), "timedOut"), json::Value(false));
}

TEST(CardAskers, OneAskersCardsAndQuestionsStopAtItsOwnBound) {
  AskersProject t;
  ASSERT_FALSE(t.alpha.empty() || t.beta.empty());
  auto theirs = t.as(t.alpha, "POST", Q_askers, R"({"question":"Which database?","options":["Postgres","SQLite"]})");
  ASSERT_EQ(theirs.status, 200u) << theirs.body;
  const std::string alpha_q = kf::str(kf::member(theirs.json(), "question"), "id");

  // Cards: ten open ones for beta, then 429 naming the bound; alpha still
  // shows one.
  for (int i = 0; i < 10; ++i) {
    auto a = t.as(t.beta, "POST", C_askers, R"({"kind":"markdown","props":{"text":"note )" + std::to_string(i) + "\"}}");
    ASSERT_EQ(a.status, 200u) << i << " " << a.body;
  }
  auto over = t.as(t.beta, "POST", C_askers, R"({"kind":"markdown","props":{"text":"one more"}})");
  EXPECT_EQ(over.status, 429u) << over.body;
  EXPECT_EQ(kf::str(over.json(), "error"),
            "agent:beta has 10 open cards in this project; at most 10 per asker — close some "
            "(rez_interactive_close) before showing another");
  EXPECT_EQ(t.as(t.alpha, "POST", C_askers, R"({"kind":"markdown","props":{"text":"mine"}})").status, 200u);

  // Questions: a hundred open ones for beta, then 429 for every further ask.
  int refused = 0;
  std::string refusal;
  for (int i = 0; i < 110; ++i) {
    auto a = t.as(t.beta, "POST", Q_askers, R"({"question":"Question number )" + std::to_string(i) + "?\"}");
    if (i < 100) {
      ASSERT_EQ(a.status, 200u) << i << " " << a.body;
    } else {
      EXPECT_EQ(a.status, 429u) << i << " " << a.body;
      refused += a.status == 429u;
      refusal = kf::str(a.json(), "error");
    }
  }
  EXPECT_EQ(refused, 10);
  EXPECT_EQ(refusal,
            "agent:beta has 100 open questions in this project; at most 100 per asker — wait for the answers (or "
            "dismiss some) before asking more");

  // Alpha's question stays in the Inbox and the person answers it.
  auto inbox = t.w("GET", "/api/questions");
  ASSERT_EQ(inbox.status, 200u) << inbox.body;
  EXPECT_NE(inbox.body.find("\"" + alpha_q + "\""), std::string::npos);
  auto answered = t.w("POST", Q_askers + "/" + alpha_q + "/answer", R"({"optionIds":["o1"]})");
  EXPECT_EQ(answered.status, 200u) << answered.body;
  EXPECT_EQ(kf::str(kf::member(answered.json(), "question"), "status"), "answered");
}

}  // namespace
