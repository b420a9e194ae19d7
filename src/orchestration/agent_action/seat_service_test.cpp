// The judgements a tab agent's run is followed by: its agent mail, its
// seat's status, and the answer its start gave.
#include "orchestration/agent_action/seat_service.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"

using namespace rez;
using namespace rez::agent_action;
using SK = SeatState::Kind;

namespace {

// Text that does not parse becomes a null value, so a mistyped case shows up as a failed
// expectation and not as a crash.
json::Value seat_parse(const std::string& text) {
  auto v = json::parse(text);
  return v ? *v : json::Value();
}

agent_mail::Message message(std::string kind, std::string from, std::string body, std::optional<std::string> answer = {}) {
  agent_mail::Message m;
  m.kind = std::move(kind);
  m.from = std::move(from);
  m.body = std::move(body);
  m.answer = std::move(answer);
  return m;
}

// Walks one mailbox through a worker's life: unknown, failed without a report, succeeded with two
// reports, running with questions. The mail is changed in place, so the order of the steps
// matters.
TEST(TabAgentMail, ReportsAndQuestions) {
  agent_mail::MailFile mail;
  EXPECT_FALSE(worker_outcome(mail, "w1"));
  agent_mail::Worker w;
  w.name = "w1";
  w.state = "failed";
  mail.workers["w1"] = w;
  auto silent = worker_outcome(mail, "w1");
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->kind, SK::Reported);
  EXPECT_FALSE(silent->success);
  EXPECT_EQ(silent->text, "");
  // The report of "w2" lies between the two of "w1", so both the sender check and the newest-first
  // search are needed to get "second".
  mail.messages = {message("worker_done", "w1", "first"), message("worker_done", "w2", "other"),
                   message("worker_done", "w1", "second")};
  mail.workers["w1"].state = "succeeded";
  mail.workers["w1"].worktree = "wt";
  mail.workers["w1"].branch = "b";
  auto done = worker_outcome(mail, "w1");
  EXPECT_EQ(done->text, "second");
  EXPECT_TRUE(done->success);
  EXPECT_EQ(done->work, "worktree wt on branch b");

  mail.workers["w1"].state = "running";
  mail.messages = {message("question", "w1", "answered?", "yes"), message("question", "w1", "which one?")};
  auto asked = worker_outcome(mail, "w1");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->kind, SK::Asked);
  EXPECT_EQ(asked->text, "which one?");
  // Takes away the open question and leaves the answered one, which must not count as asking.
  mail.messages.pop_back();
  EXPECT_FALSE(worker_outcome(mail, "w1"));
}

TEST(TabAgentSeat, StatusesReadWithTheSettlingTime) {
  // The pairs sit on the edges: 180000 ms ends the seat and 179999 does not, and ten minutes of
  // idling still reads as working while `quiet` is false. A `blocked_by` of 7 falls back to the
  // general reason, while an empty `blocked_prompt` hides `blocked_by`.
  struct StatusCase {
    std::string status;
    bool quiet;
    SK kind;
    std::string text;
  } cases[] = {
      {R"({"agent_status":"idle","evidenceAgeMs":180000})", true, SK::Ended,
       "it sat at its prompt for 180 s without reporting (rez_agent_done)"},
      {R"({"agent_status":"idle","evidenceAgeMs":179999})", true, SK::Working, ""},
      {R"({"agent_status":"done","evidenceAgeMs":600000})", false, SK::Working, ""},
      {R"({"agent_status":"blocked","blocked_by":7})", true, SK::Dialog, "a dialog or a question"},
      {R"({"agent_status":"blocked","blocked_by":"the trust dialog"})", true, SK::Dialog, "the trust dialog"},
      {R"({"agent_status":"blocked","blocked_prompt":"","blocked_by":"x"})", true, SK::Dialog, ""},
      {R"({"agent_status":"working"})", true, SK::Working, ""},
  };
  for (const auto& c : cases) {
    const SeatState s = status_check(seat_parse(c.status), c.quiet);
    EXPECT_EQ(s.kind, c.kind) << c.status;
    EXPECT_EQ(s.text, c.text) << c.status;
  }
}

TEST(TabAgentSeat, AStartsAnswerRead) {
  auto ok = read_start_answer(seat_parse(R"({"promptSent":true,"pane":{"pane_id":"w3"}})"), "au-1");
  ASSERT_TRUE(ok.launched);
  EXPECT_EQ(ok.launched->pane, "w3");
  EXPECT_FALSE(ok.launched->worktree);
  // Without a pane in the answer, the pane id is made from the seat's name.
  EXPECT_EQ(read_start_answer(seat_parse(R"({"promptSent":true})"), "au-1").launched->pane, "seat-au-1");
  // The sentences are compared whole. An empty screen adds no colon, a start error outranks a
  // prompt error, and an answer that is not an object reads as "unknown".
  struct StartCase {
    std::string answer, sentence;
  } cases[] = {
      {R"({"blocked":true,"screen":""})", "the agent stopped on a dialog before it could take the task"},
      {R"({"startError":"no program","promptError":"x"})", "no program"},
      {R"({"promptError":"the box was gone"})", "the task could not be typed into the agent: the box was gone"},
      {R"({"status":"working"})", "the agent was not ready for the task (it reads as working)"},
      {"[]", "the agent was not ready for the task (it reads as unknown)"},
  };
  for (const auto& c : cases) {
    auto r = read_start_answer(seat_parse(c.answer), "au-1");
    EXPECT_FALSE(r.launched) << c.answer;
    EXPECT_EQ(r.sentence, c.sentence) << c.answer;
  }
}

}  // namespace
