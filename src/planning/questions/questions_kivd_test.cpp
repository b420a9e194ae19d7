// Questions to the person through the real kivd over HTTP: the ask with
// its task row and reuse, the refusals, the Inbox with its counts and
// filters, the status moves, the answer handed to the asker's waiting call,
// and where an answer goes when nobody waits.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;

// A request with the machine token as a client, with extra headers.
Answer send_questions(const Served& svc, const std::string& method, const std::string& target, const std::string& body,
            Fields headers) {
  // `headers` is the callee's own copy, so adding the token leaves the caller's list as it was;
  // tests can reuse one `Fields` for several requests.
  headers.emplace_back("x-rez-token", kToken);
  auto a = request(svc.port, method, target, "127.0.0.1", headers, body);
  // No answer at all becomes a default `Answer`, and the checks in the test report it instead of
  // an empty optional being read.
  return a ? std::move(*a) : Answer{};
}
// The agent a1 in tab t1, through its tools.
Answer as_agent(const Served& svc, const std::string& method, const std::string& target, const std::string& body = "") {
  return send_questions(svc, method, target, body, {{"x-rez-client", "cli"}, {"x-rez-agent", "a1"}, {"x-rez-tab", "t1"}});
}
// The person's window.
Answer as_window_questions(const Served& svc, const std::string& method, const std::string& target,
                 const std::string& body = "") {
  return send_questions(svc, method, target, body, {{"x-rez-client", "ui"}});
}

// Joins status and error text, as in "404 no such question: zz", so one comparison covers both.
std::string error_of_questions(const Answer& a) { return std::to_string(a.status) + " " + str(a.json(), "error"); }

// An ASSERT in a helper leaves only the helper. A project that could not be made is reported, but
// the calling test goes on.
void make_projects(const Served& svc) {
  for (const char* p : {R"({"id":"p1","title":"P1"})", R"({"id":"p2","title":"P2"})"}) {
    Answer a = svc.call("POST", "/api/projects", p);
    ASSERT_EQ(a.status, 200u) << a.body;
  }
}

json::Value question_of_questions(const Answer& a) { return member(a.json(), "question"); }

TEST(QuestionsOverHttp, AskReusesAndRefuses) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  make_projects(svc);
  // The body is built so that each value is changed on the way in: the title loses its outer
  // spaces, "yes" finds the option labelled "Yes" and becomes o1, and "high" becomes p1.
  const std::string ask = R"({"question":"  Ship on Friday?  ","options":["Yes","No"],"recommended":"yes","priority":"high"})";
  Answer first = as_agent(svc, "POST", "/api/projects/p1/questions", ask);
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(member(first.json(), "reused"), json::Value(false));
  const json::Value q = question_of_questions(first);
  EXPECT_EQ(str(q, "title"), "Ship on Friday?");
  // Options given as plain labels get ids by position, o1 and then o2.
  EXPECT_EQ(json::write(member(q, "options")), R"([{"id":"o1","label":"Yes"},{"id":"o2","label":"No"}])");
  EXPECT_EQ(json::write(member(q, "recommended")), R"(["o1"])");
  EXPECT_EQ(str(q, "priority"), "p1");
  // The ask names no type, so this one was filled in by the server.
  EXPECT_EQ(str(q, "type"), "decision");
  EXPECT_EQ(json::write(member(q, "askedBy")), R"({"actor":"cli","agent":"a1","tabId":"t1"})");
  EXPECT_EQ(str(q, "projectId"), "p1");
  EXPECT_EQ(str(q, "projectTitle"), "P1");
  const std::string id = str(q, "id");

  // The same body from the same agent and tab gives back the pending question instead of a second
  // one.
  Answer again = as_agent(svc, "POST", "/api/projects/p1/questions", ask);
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(member(again.json(), "reused"), json::Value(true));
  EXPECT_EQ(str(question_of_questions(again), "id"), id);
  Answer tasks = svc.call("GET", "/api/projects/p1/c/tasks");
  ASSERT_EQ(tasks.status, 200u) << tasks.body;
  int rows = 0;
  // Kept in a variable so the document outlives the loop over its records.
  const json::Value task_doc = tasks.json();
  for (const auto& r : member(task_doc, "records").as_array()) {
    // The task row carries the question's own id, which is how the two are matched.
    if (str(r, "id") != id) continue;
    ++rows;
    const json::Value& f = member(r, "fields");
    EXPECT_EQ(str(f, "kind"), "question");
    EXPECT_EQ(str(f, "status"), "todo");
    EXPECT_EQ(json::write(member(f, "labels")), R"(["question"])");
  }
  // Two asks were accepted, but the second was a reuse, so there must be exactly one row.
  EXPECT_EQ(rows, 1) << tasks.body;

  // Each entry pairs a body with its full status and sentence. Case matters for the priority:
  // "High" is refused here although "high" was accepted above.
  struct Bad {
    const char* body;
    const char* want;
  } bad[] = {
      {R"({"question":"   "})", "400 a question needs its text — what do you need the human to decide?"},
      {R"({"question":"x","type":"urgent"})",
       "400 type 'urgent' must be one of: brainstorming, decision, process, technical, design, approval, info"},
      {R"({"question":"x","priority":"High"})",
       "400 priority 'High' must be one of: high, normal, low (or p1, p2, p3)"},
      {R"({"question":"x","parent":"nope"})",
       "404 no such task 'nope' — a question's parent is the item it is about; list them with rez_tasks"},
      {R"({"question":"x","recommended":3})", "400 recommended is an option id or a list of option ids"},
      {R"({"question":"x","multi":true})", "400 multi needs options to choose between"},
  };
  for (const auto& b : bad) EXPECT_EQ(error_of_questions(as_agent(svc, "POST", "/api/projects/p1/questions", b.body)), b.want);
  // Either key alone would name the question's text; both together are refused. Only the start of
  // the message is compared, as `rfind` with position 0 matches nothing but a prefix.
  Answer both = as_agent(svc, "POST", "/api/projects/p1/questions", R"({"question":"a","title":"b"})");
  EXPECT_EQ(both.status, 400u);
  EXPECT_EQ(str(both.json(), "error").rfind("bad ask body: ", 0), 0u) << both.body;
  // Nothing of the refusals was written.
  Answer listed = svc.call("GET", "/api/projects/p1/questions?status=all");
  // Seven asks were refused since the first, and the list still holds that one question.
  EXPECT_EQ(member(listed.json(), "questions").as_array().size(), 1u) << listed.body;
}

// Works on three questions in p2: q1 blocking with low priority, q2 with high priority and
// options, and q3 deferred. The list, the counts and the inbox are checked first, then q2 is moved
// through the statuses while its task row is watched.
TEST(QuestionsOverHttp, InboxCountsFiltersAndStatusMoves) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  make_projects(svc);
  // The lambda returns a value, so it can use EXPECT but not ASSERT, which needs a void function.
  auto ask = [&](const std::string& body) {
    Answer a = as_window_questions(svc, "POST", "/api/projects/p2/questions", body);
    EXPECT_EQ(a.status, 200u) << a.body;
    return str(question_of_questions(a), "id");
  };
  const std::string q1 = ask(R"({"question":"Q1","blocking":true,"priority":"low"})");
  const std::string q2 = ask(R"({"question":"Q2","priority":"p1","options":["A","B"]})");
  const std::string q3 = ask(R"({"question":"Q3"})");
  EXPECT_EQ(as_window_questions(svc, "POST", "/api/projects/p2/questions/" + q3 + "/defer").status, 200u);

  Answer listed = svc.call("GET", "/api/projects/p2/questions");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const json::Value listing = listed.json();
  const auto& qs = member(listing, "questions").as_array();
  // Without a status filter only the open questions are listed, so q3 is absent. The size is
  // asserted because the next lines index into the list.
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(str(qs[0], "id"), q1);  // blocking first, whatever its priority
  EXPECT_EQ(str(qs[1], "id"), q2);
  // The counts cover q3 too, although the list leaves it out. `blocking` is no status of its own:
  // q1 is counted there and again among the two open ones.
  EXPECT_EQ(json::write(member(listed.json(), "counts")),
            R"({"open":2,"deferred":1,"answered":0,"dismissed":0,"blocking":1})");
  // Pending takes in open and deferred, 2 + 1 = 3. The inbox spans the projects, but p1 has no
  // questions in this test.
  Answer inbox = svc.call("GET", "/api/questions?status=pending");
  EXPECT_EQ(member(inbox.json(), "questions").as_array().size(), 3u) << inbox.body;

  // Values that decode as text but that the list does not accept. Status words are case-sensitive,
  // so "Open" is refused.
  struct Bad {
    const char* target;
    const char* want;
  } bad[] = {
      {"/api/projects/p2/questions?status=Open",
       "400 status 'Open' must be one of: open, answered, deferred, dismissed, pending, history, all (or a comma "
       "list)"},
      {"/api/projects/p2/questions?answered=maybe", "400 answered must be true or false, got 'maybe'"},
      {"/api/questions?scope=Web", "400 project id 'Web' may only contain lowercase letters, digits, '-' and '_'"},
      {"/api/projects/p2/questions?scope=everything", "400 scope 'everything' must be one of: self, tree, all"},
      {"/api/projects/p2/questions/zz", "404 no such question: zz"},
  };
  for (const auto& b : bad) EXPECT_EQ(error_of_questions(svc.call("GET", b.target)), b.want) << b.target;
  // The query is the route's record: answered=yes decodes (it is text, and
  // the list's filter reads it); a limit that is no number, or a key given
  // twice (a list of statuses is one comma-separated value), is refused
  // before anything is read.
  EXPECT_EQ(svc.call("GET", "/api/questions?answered=yes").status, 200u);
  // The last target names a project that does not exist, yet the refusal is about its empty limit,
  // which shows that the query is decoded before the project is looked up.
  struct Refused {
    const char* target;
    const char* why;
  } refused[] = {
      {"/api/questions?limit=ten", "invalid digit found in string"},
      {"/api/projects/p2/questions?status=open&status=answered", "duplicate field `status`"},
      {"/api/projects/nope/questions?limit=", "cannot parse integer from empty string"},
  };
  for (const auto& r : refused) EXPECT_EQ(query_refusal(svc.call("GET", r.target)), r.why) << r.target;
  // %2B2 decodes to "+2", and a leading plus is accepted in a limit.
  EXPECT_EQ(svc.call("GET", "/api/projects/p2/questions?status=open,answered&limit=%2B2").status, 200u);

  auto task_status = [&](const std::string& id) {
    Answer tasks = svc.call("GET", "/api/projects/p2/c/tasks");
    const json::Value doc = tasks.json();
    for (const auto& r : member(doc, "records").as_array())
      if (str(r, "id") == id) return str(member(r, "fields"), "status");
    return std::string("<none>");
  };
  Answer dismissed = as_window_questions(svc, "POST", "/api/projects/p2/questions/" + q2 + "/dismiss");
  ASSERT_EQ(dismissed.status, 200u) << dismissed.body;
  EXPECT_EQ(str(question_of_questions(dismissed), "status"), "dismissed");
  EXPECT_EQ(task_status(q2), "done");
  Answer reopened = as_window_questions(svc, "POST", "/api/projects/p2/questions/" + q2 + "/reopen");
  EXPECT_EQ(str(question_of_questions(reopened), "status"), "open");
  EXPECT_EQ(task_status(q2), "todo");

  Answer answered = as_window_questions(svc, "POST", "/api/projects/p2/questions/" + q2 + "/answer", R"({"optionIds":["o1"]})");
  ASSERT_EQ(answered.status, 200u) << answered.body;
  EXPECT_EQ(task_status(q2), "done");
  // An answered question cannot go straight to dismissed. It has to be reopened first, which the
  // next step does.
  EXPECT_EQ(error_of_questions(as_window_questions(svc, "POST", "/api/projects/p2/questions/" + q2 + "/dismiss")),
            "409 question " + q2 + " is already answered — reopen it first");
  // Reopened, the answer and its delivery are gone.
  Answer open = as_window_questions(svc, "POST", "/api/projects/p2/questions/" + q2 + "/reopen");
  EXPECT_EQ(member(question_of_questions(open), "answer"), json::Value(nullptr)) << open.body;
  EXPECT_EQ(member(question_of_questions(open), "delivery"), json::Value(nullptr));
  // No question can be newer than the year 2999, so the list is empty even with every status
  // allowed. %2B stands for the plus of the time offset, as a bare plus in a query may be read as
  // a space.
  Answer since = svc.call("GET", "/api/projects/p2/questions?status=all&since=2999-01-01T00:00:00%2B05:00");
  EXPECT_TRUE(member(since.json(), "questions").as_array().empty()) << since.body;
}

// Two waits run side by side on one question, the asker's and another agent's. After two refused
// answers a valid one is given, and both waits must wake, with the delivery credited to the
// asker's.
TEST(QuestionsOverHttp, AnAnswerReachesTheAskersWaitAndOnlyIt) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  make_projects(svc);
  Answer asked = as_agent(svc, "POST", "/api/projects/p1/questions", R"({"question":"Pick","options":["A","B"]})");
  const std::string id = str(question_of_questions(asked), "id");
  const std::string base = "/api/projects/p1/questions/" + id;

  // A wait of zero seconds returns at once and reports a timeout, as nothing has been answered
  // yet.
  Answer at_once = as_agent(svc, "GET", base + "/wait?s=0");
  EXPECT_EQ(member(at_once.json(), "timedOut"), json::Value(true)) << at_once.body;

  // Someone else's wait is a plain read: it wakes too, but the answer is not
  // handed to it.
  auto other = std::async(std::launch::async, [&] {
    return send_questions(svc, "GET", base + "/wait?s=30", "", {{"x-rez-client", "cli"}, {"x-rez-agent", "b2"}});
  });
  auto mine = std::async(std::launch::async, [&] { return as_agent(svc, "GET", base + "/wait?s=30"); });
  // Gives both requests time to reach the server and start waiting. If the answer came first,
  // there would be no waiting call to hand it to and the delivery would differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Both refusals come while the waits are running. The question has to stay unanswered, or the
  // valid answer below would get a 409.
  EXPECT_EQ(error_of_questions(as_window_questions(svc, "POST", base + "/answer", R"({"optionIds":["o1"],"via":"Inbox"})")),
            "400 via 'Inbox' must be one of: inline, inbox, mcp");
  EXPECT_EQ(error_of_questions(as_window_questions(svc, "POST", base + "/answer", "{}")),
            "400 an answer needs a choice, some text, or data");
  // Started just before the answer, so the time measured is that of the wake-up and not of the
  // sleep above.
  const auto t0 = std::chrono::steady_clock::now();
  Answer answered = as_window_questions(svc, "POST", base + "/answer", R"({"optionIds":["o1"]})");
  ASSERT_EQ(answered.status, 200u) << answered.body;
  const json::Value q = question_of_questions(answered);
  EXPECT_EQ(json::write(member(member(q, "answer"), "optionIds")), R"(["o1"])");
  EXPECT_EQ(str(member(q, "answer"), "answeredBy"), "human");
  // The body gave no `via`, so this is the value filled in for the window on this route.
  EXPECT_EQ(str(member(q, "answer"), "via"), "inbox");
  EXPECT_EQ(str(member(q, "delivery"), "state"), "tool") << answered.body;
  EXPECT_EQ(str(member(q, "delivery"), "detail"), "returned to a waiting call");

  // The asker's wait is collected first, so the time check does not include the other one. Under
  // two seconds, against a wait of thirty, means the answer woke it and not the timeout.
  Answer woke = mine.get();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(member(woke.json(), "timedOut"), json::Value(false)) << woke.body;
  EXPECT_EQ(str(member(question_of_questions(woke), "delivery"), "state"), "tool");
  Answer read = other.get();
  // The other agent's call also ended by the answer and not by its time limit.
  EXPECT_EQ(member(read.json(), "timedOut"), json::Value(false)) << read.body;
  // The first answer stands: a second one is refused even when it makes the same choice.
  EXPECT_EQ(error_of_questions(as_window_questions(svc, "POST", base + "/answer", R"({"optionIds":["o1"]})")),
            "409 question " + id + " is already answered — reopen it to ask again");
}

// The asker's wait whose client hangs up is no waiting call any more: the
// answer given after it is not handed to it.
TEST(QuestionsOverHttp, AWaitWhoseClientLeftTakesNoAnswer) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  make_projects(svc);
  Answer asked = as_agent(svc, "POST", "/api/projects/p1/questions", R"({"question":"Pick","options":["A","B"]})");
  const std::string base = "/api/projects/p1/questions/" + str(question_of_questions(asked), "id");
  // The asker's own wait, given up (its connection closed) after a second.
  auto left = call_within(std::chrono::seconds(1), svc.port, "GET", base + "/wait?s=30", "",
                          {{"x-rez-client", "cli"}, {"x-rez-agent", "a1"}, {"x-rez-tab", "t1"}});
  // An empty result is wanted here: it means the call was given up before any answer arrived.
  EXPECT_FALSE(left) << "the wait answered before its client left";
  // Leaves the server time to notice the closed connection. Answering sooner could still find the
  // wait in place.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  Answer answered = as_window_questions(svc, "POST", base + "/answer", R"({"optionIds":["o1"]})");
  ASSERT_EQ(answered.status, 200u) << answered.body;
  const json::Value delivery = member(question_of_questions(answered), "delivery");
  // The test does not say what the delivery must be, only that it is not the hand-over to a
  // waiting call.
  EXPECT_NE(str(delivery, "detail"), "returned to a waiting call") << answered.body;
  EXPECT_NE(str(delivery, "state"), "tool") << answered.body;
}

TEST(QuestionsOverHttp, CopiesFromOneTerminalAreAskedOnceAndAnsweredTogether) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  make_projects(svc);
  // The tab headers say which terminal asks and that it belongs to p1. The agent header is left
  // out, so the terminal alone identifies the asker.
  const Fields tab = {{"x-rez-client", "cli"}, {"x-rez-tab", "t7"}, {"x-rez-tab-project", "p1"}};
  Answer first = send_questions(svc, "POST", "/api/projects/p1/questions", R"({"question":"Pick a database","options":["SQLite","Postgres"]})", tab);
  ASSERT_EQ(first.status, 200u) << first.body;
  // The same words from the same terminal in another project: the pending copy.
  Answer again = send_questions(svc, "POST", "/api/projects/p2/questions", R"({"question":" Pick a database ","options":["A","B"]})", tab);
  EXPECT_EQ(member(again.json(), "reused"), json::Value(true)) << again.body;
  // The match is on the trimmed words and the terminal, not on the options, which differ here. The
  // question returned lives in p1 although the ask went to p2.
  EXPECT_EQ(str(question_of_questions(again), "projectId"), "p1");
  // A copy stored in p2 before (asked by the card side, which never reuses) is
  // answered with the first when its options carry the same labels.
  Answer other = send_questions(svc, "POST", "/api/projects/p2/questions",
                      R"({"question":"Pick a database","options":[{"id":"x","label":"Postgres"},{"id":"y","label":"SQLite"}],"type":"technical"})",
                      {{"x-rez-client", "cli"}, {"x-rez-tab", "t7"}, {"x-rez-tab-project", "p1"}, {"x-rez-view", "v"}});
  ASSERT_EQ(other.status, 200u) << other.body;
  const std::string id1 = str(question_of_questions(first), "id");
  // Here o2 is Postgres. The p2 question offers the same two labels in another order under the ids
  // x and y, so its labels are not what keeps it open.
  Answer answered = send_questions(svc, "POST", "/api/projects/p1/questions/" + id1 + "/answer", R"({"optionIds":["o2"]})",
                         {{"x-rez-client", "ui"}});
  ASSERT_EQ(answered.status, 200u) << answered.body;
  // A different view is a different terminal: that one stays open.
  Answer still = svc.call("GET", "/api/projects/p2/questions/" + str(question_of_questions(other), "id"));
  EXPECT_EQ(str(question_of_questions(still), "status"), "open") << still.body;
}

// A question that mirrors a card: only the person's window answers it,
// not a tool and not the terminal credential saying it is the window; once
// answered it does not reopen.
TEST(QuestionsOverHttp, OnlyThePersonAnswersACardsQuestion) {
  Served svc(std::map<std::string, std::string>{{"REZ_STORE_FORMAT", "1"}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  make_projects(svc);
  // The agent shows a choice card; its Inbox question links back to it.
  Answer shown = as_agent(svc, "POST", "/api/projects/p1/interactive/cards",
                          R"({"kind":"choice","props":{"prompt":"Which?","options":["A","B"]}})");
  ASSERT_EQ(shown.status, 200u) << shown.body;
  const std::string card = str(member(shown.json(), "card"), "id");
  // The card carries the id of its question, which lets the test reach the same choice through
  // both routes.
  const std::string id = str(member(shown.json(), "card"), "questionId");
  ASSERT_FALSE(id.empty()) << shown.body;
  Answer q = svc.call("GET", "/api/projects/p1/questions/" + id);
  ASSERT_EQ(q.status, 200u) << q.body;
  const json::Value asked = question_of_questions(q);
  const json::Value options = member(asked, "options");
  // Asserted because the second option is indexed on the next line.
  ASSERT_TRUE(options.is_array() && options.as_array().size() == 2u) << q.body;
  // The id is taken from the question and not written out, as it is used for the answers and then
  // looked for in the card's response.
  const std::string second = str(options.as_array()[1], "id");
  const std::string path = "/api/projects/p1/questions/" + id + "/answer";
  const std::string refusal =
      "403 this question is a card's — only the person answers it (the human seat, X-REZ-Client: ui)";
  // This is the very agent that showed the card, and it is refused too.
  Answer tool = as_agent(svc, "POST", path, R"({"optionIds":[")" + second + R"("]})");
  EXPECT_EQ(error_of_questions(tool), refusal);
  EXPECT_EQ(str(tool.json(), "code"), "forbidden");
  const std::string credential = svc.terminal_credential();
  ASSERT_FALSE(credential.empty());
  // The terminal credential claims the client "ui" but gets the same refusal, so the header alone
  // does not make a caller the person.
  EXPECT_EQ(error_of_questions(call_as(svc.port, credential, "POST", path, R"({"optionIds":[")" + second + R"("]})", "ui")),
            refusal);
  // The person's answer in the Inbox answers the card first, then the question.
  Answer person = as_window_questions(svc, "POST", path, R"({"optionIds":[")" + second + R"("]})");
  ASSERT_EQ(person.status, 200u) << person.body;
  Answer got = svc.call("GET", "/api/projects/p1/interactive/cards/" + card);
  ASSERT_EQ(got.status, 200u) << got.body;
  const json::Value body = got.json();
  // Accepts the card either wrapped under "card" or as the whole body.
  const json::Value c = member(body, "card").is_null() ? body : member(body, "card");
  EXPECT_EQ(str(c, "status"), "answered") << got.body;
  // Searches the written response for the option's id, so the check does not depend on how the
  // response is laid out.
  EXPECT_NE(json::write(member(c, "response")).find(second), std::string::npos) << got.body;
  // Even the window may not reopen it, unlike the ordinary question answered and reopened in the
  // status test.
  EXPECT_EQ(error_of_questions(as_window_questions(svc, "POST", "/api/projects/p1/questions/" + id + "/reopen")),
            "400 this question mirrors a card that was answered — the agent has to show it again");
}

// Puts two old prompts into the state file by hand, one answered and one not, then reads them
// through the questions routes. The conversion happens on the way, and its marker is read from the
// file at the end.
TEST(QuestionsOverHttp, PromptsOfTheStateDocumentBecomeQuestionsOnce) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  make_projects(svc);
  // The file has to be changed before the first question request on p1. `migrate_prompts`
  // remembers a project it found without prompts for the life of the process and would not look
  // again.
  const auto state = svc.home.root() / "p1" / "state.json";
  auto doc = json::parse(testing::read_file(state));
  // The rest of the document is kept and only the prompts are set. A file that does not parse to
  // an object is replaced by a fresh one.
  json::Object o = doc && doc->is_object() ? doc->as_object() : json::Object{};
  o.set("prompts", *json::parse(R"([{"id":"pr1","question":"Deploy where?","options":["Fly","Render"],)"
                                R"("answer":"Fly","createdAt":"2025-01-01T00:00:00Z","answeredAt":"2025-01-02T00:00:00Z"},)"
                                R"({"id":"pr2","question":"Any ideas for the name?","options":[],"createdAt":"2025-01-03T00:00:00Z"}])"));
  testing::write_file(state, json::write(json::Value(o)));
  // The second round shows that nothing is converted again; a repeat would list four questions
  // instead of two.
  for (int round = 0; round < 2; ++round) {
    Answer listed = svc.call("GET", "/api/projects/p1/questions?status=all");
    ASSERT_EQ(listed.status, 200u) << listed.body;
    const json::Value l = listed.json();
    ASSERT_EQ(member(l, "questions").as_array().size(), 2u) << listed.body;
  }
  // The question has a new id of its own, that of its task row, but is still found under the
  // prompt's old one.
  Answer byLegacy = svc.call("GET", "/api/projects/p1/questions/pr1");
  ASSERT_EQ(byLegacy.status, 200u) << byLegacy.body;
  const json::Value q = question_of_questions(byLegacy);
  EXPECT_EQ(str(q, "status"), "answered");
  // "Fly" equals the first option's label exactly, so the old text answer becomes a choice of o1.
  EXPECT_EQ(json::write(member(member(q, "answer"), "optionIds")), R"(["o1"])");
  EXPECT_EQ(str(member(q, "delivery"), "detail"), "answered before questions existed");
  Answer second = svc.call("GET", "/api/projects/p1/questions/pr2");
  // The prompt had no type, so it is worked out from the words of the question.
  EXPECT_EQ(str(question_of_questions(second), "type"), "brainstorming") << second.body;
  auto after = json::parse(testing::read_file(state));
  ASSERT_TRUE(after);
  // Both ids are marked, the answered and the unanswered one, in the order of the prompts.
  EXPECT_EQ(json::write(member(member(*after, "markers"), "prompts-to-questions")), R"(["pr1","pr2"])");
}

// Each case asks and answers one question with no call waiting, and only the headers of the two
// sides differ. They decide whether the delivery is skipped or first left pending.
TEST(QuestionsOverHttp, WithoutAWaitTheDeliveryIsDecided) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  make_projects(svc);
  auto ask_answer = [&](Fields asker, Fields answerer) {
    Fields a = asker;
    a.emplace_back("x-rez-client", "cli");
    // The random number makes the words differ from ask to ask, so that no case is given an
    // earlier question as a reuse.
    Answer asked = send_questions(svc, "POST", "/api/projects/p1/questions",
                        R"({"question":"Go )" + std::to_string(std::rand()) + R"("})", a);
    const std::string id = str(question_of_questions(asked), "id");
    answerer.emplace_back("x-rez-client", "cli");
    Answer done = send_questions(svc, "POST", "/api/projects/p1/questions/" + id + "/answer", R"({"text":"yes"})", answerer);
    EXPECT_EQ(done.status, 200u) << done.body;
    return std::make_pair(id, member(question_of_questions(done), "delivery"));
  };
  // Asked and answered from the same tab, so there is no need to type the answer into it.
  auto [same, same_delivery] = ask_answer({{"x-rez-tab", "t9"}}, {{"x-rez-tab", "t9"}});
  EXPECT_EQ(str(same_delivery, "state"), "skipped");
  EXPECT_EQ(str(same_delivery, "detail"), "answered from the asking terminal itself");
  // Neither side names an agent or a tab, so there is no terminal to deliver to.
  auto [nobody, nobody_delivery] = ask_answer({}, {});
  EXPECT_EQ(str(nobody_delivery, "detail"), "nothing says which terminal asked");
  // An agent with no seat here: the delivery finds it gone after its first wait.
  auto [gone, gone_delivery] = ask_answer({{"x-rez-agent", "a1"}}, {});
  // The answer call returns before the delivery is settled, which is why the outcome has to be
  // polled for.
  EXPECT_EQ(str(gone_delivery, "state"), "pending");
  // Polls until the state is no longer pending, for at most twelve seconds.
  json::Value last = svc.poll(
      "/api/projects/p1/questions/" + gone,
      [](const json::Value& v) { return str(member(member(v, "question"), "delivery"), "state") != "pending"; },
      std::chrono::seconds(12));
  // Position 1 is right after the opening brace, so this also checks that `state` is the first key
  // of the delivery.
  EXPECT_EQ(json::write(member(member(last, "question"), "delivery")).find(
                R"("state":"no-pane")"),
            1u)
      << json::write(last);
  EXPECT_EQ(str(member(member(last, "question"), "delivery"), "detail"), "the asking agent is no longer running");
}

// Settling a question is the person's: an agent under a grant, whatever
// tool sets it holds and whatever client it claims, is refused every move
// of a question before anything is read or stored, and the question stays
// open for the window to answer.
TEST(QuestionsOverHttp, AnAgentUnderAGrantSettlesNoQuestion) {
  Served svc(std::map<std::string, std::string>{{"MACHINE_TOKEN", kToken}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  make_projects(svc);
  // Asked by the window, so the question exists before any grant is made.
  Answer asked = as_window_questions(svc, "POST", "/api/projects/p1/questions", R"({"question":"Run the nightly export?","options":["Yes","No"]})");
  ASSERT_EQ(asked.status, 200u) << asked.body;
  const std::string id = str(question_of_questions(asked), "id");
  // The grant covers p1 and holds the planning tools among its three sets, so the refusals below
  // do not come from a grant that was made too narrow.
  Answer minted = svc.call("POST", "/api/agent-grants",
                           R"({"agent":"lead1","toolsets":["agents","knowledge","planning"],"projects":["p1"],)"
                           R"("ttlSecs":3600,"standingOrder":"open"})");
  ASSERT_EQ(minted.status, 200u) << minted.body;
  const std::string token = str(minted.json(), "token");
  ASSERT_FALSE(token.empty()) << minted.body;
  const std::string base = "/api/projects/p1/questions/" + id;
  // Five moves, each tried under two client names, make ten requests. The answers come once as a
  // choice and once as text.
  struct Move {
    const char* path;
    const char* body;
  } moves[] = {{"/answer", R"({"optionIds":["o1"]})"}, {"/answer", R"({"text":"yes","via":"inline"})"},
               {"/defer", ""}, {"/dismiss", ""}, {"/reopen", ""}};
  for (const char* client : {"mcp", "ui"})
    for (const Move& m : moves) {
      // Puts the client and the move into any failure message, as the checks inside the loop are
      // the same each time.
      SCOPED_TRACE(std::string(client) + " " + m.path + " " + m.body);
      auto a = request(svc.port, "POST", base + m.path, "127.0.0.1",
                       {{"x-rez-token", token}, {"x-rez-client", client}, {"x-rez-agent", "lead1"}}, m.body);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, 403u) << a->body;
      EXPECT_EQ(str(a->json(), "code"), "outside_toolsets") << a->body;
      // Read again after every move, so a change is reported under the move that caused it. The
      // answer is checked as well as the status, because a stored answer could otherwise hide
      // behind an open question.
      Answer now = as_window_questions(svc, "GET", base);
      EXPECT_EQ(str(question_of_questions(now), "status"), "open") << now.body;
      EXPECT_FALSE(member(question_of_questions(now), "answer").is_object()) << now.body;
    }
  // The grant still reads the question it may not settle.
  auto read = request(svc.port, "GET", base, "127.0.0.1", {{"x-rez-token", token}}, "");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200u) << read->body;

  // The window can still answer after ten refused moves. It sends `via` itself, and "inline" is
  // kept instead of the "inbox" filled in when none is given.
  Answer answered = as_window_questions(svc, "POST", base + "/answer", R"({"optionIds":["o2"],"via":"inline"})");
  ASSERT_EQ(answered.status, 200u) << answered.body;
  EXPECT_EQ(str(question_of_questions(answered), "status"), "answered");
  EXPECT_EQ(str(member(question_of_questions(answered), "answer"), "via"), "inline");
}

// Null is none for the ask body's flags and the answer's recordDecision; a
// body of the wrong shape is refused with the reader's words and stores
// nothing.
TEST(QuestionsOverHttp, NullFlagsReadAsNoneAndMisshapenBodiesStoreNothing) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  make_projects(svc);
  // A null flag counts as left out and gets its default, where a value of the wrong type is
  // refused below.
  Answer asked = as_window_questions(svc, "POST", "/api/projects/p1/questions",
                                     R"({"question":"Pick one?","blocking":null,"multi":null,"allowFree":null})");
  ASSERT_EQ(asked.status, 200u) << asked.body;
  const json::Value q = question_of_questions(asked);
  EXPECT_EQ(member(q, "blocking"), json::Value(false)) << asked.body;
  EXPECT_EQ(member(q, "multi"), json::Value(false)) << asked.body;

  // The last body is a list, which the reader takes as the fields of the ask by position. One
  // element where thirteen are expected gives the length message.
  const struct {
    const char* body;
    const char* want;
  } bad[] = {
      {R"({"question":"x","options":"Yes"})", "400 bad ask body: invalid type: string \"Yes\", expected a sequence"},
      {R"({"question":"x","blocking":"yes"})", "400 bad ask body: invalid type: string \"yes\", expected a boolean"},
      {R"(["x"])", "400 bad ask body: invalid length 1, expected struct AskBody with 13 elements"},
  };
  for (const auto& b : bad)
    EXPECT_EQ(error_of_questions(as_window_questions(svc, "POST", "/api/projects/p1/questions", b.body)), b.want);
  Answer listed = svc.call("GET", "/api/projects/p1/questions?status=all");
  // Only the question with the null flags was stored.
  EXPECT_EQ(member(listed.json(), "questions").as_array().size(), 1u) << listed.body;

  const std::string base = "/api/projects/p1/questions/" + str(q, "id");
  // A list is read by position here too: five elements where the answer has six fields. The status
  // is 422, while a misshapen ask gets 400.
  Answer short_answer = as_window_questions(svc, "POST", base + "/answer", R"([[],null,null,null,null])");
  EXPECT_EQ(short_answer.status, 422u) << short_answer.body;
  EXPECT_NE(short_answer.body.find("invalid length 5, expected struct AnswerBody with 6 elements"), std::string::npos)
      << short_answer.body;
  // The misshapen answer settled nothing, so the valid one below can still be given.
  EXPECT_EQ(str(question_of_questions(svc.call("GET", base)), "status"), "open");
  Answer answered = as_window_questions(svc, "POST", base + "/answer", R"({"text":"this one","recordDecision":null})");
  ASSERT_EQ(answered.status, 200u) << answered.body;
  const json::Value done = question_of_questions(answered);
  EXPECT_EQ(str(done, "status"), "answered");
  // The null `recordDecision` ends up as false on the question, the same as a flag that was never
  // sent.
  EXPECT_EQ(member(done, "recordDecision"), json::Value(false));
}

}  // namespace
}  // namespace rez
