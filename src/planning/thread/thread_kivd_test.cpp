// Item threads through the real kivd: a question under a story answered,
// the decision recorded from it (once), the thread in time order with its
// counts, and the tasks the decision spawns under the story.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;

// Sends with headers of the test's own choosing, so a call can say which client and agent it comes
// from. The list is taken by value because the token is appended to it. A request that brings no
// response yields a default Answer instead of dereferencing an empty result, so callers check the
// status before they use the body.
Answer send_thread(const Served& svc, const std::string& method, const std::string& target, const std::string& body,
            Fields headers) {
  headers.emplace_back("x-rez-token", kToken);
  auto a = request(svc.port, method, target, "127.0.0.1", headers, body);
  return a ? std::move(*a) : Answer{};
}

// Joins the status and the "error" text so that one comparison checks both, as in "404 no such
// decision: nope in p1".
std::string error_of_thread(const Answer& a) { return std::to_string(a.status) + " " + str(a.json(), "error"); }

TEST(ThreadsOverHttp, DecisionFromAnAnswerThreadAndSpawnedTasks) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  Answer story = svc.call("POST", "/api/projects/p1/c/tasks", R"({"title":"Login","fields":{"kind":"story"}})");
  ASSERT_EQ(story.status, 200u) << story.body;
  // Every later step hangs on this id: the question's parent, the decision's "decides" link, the
  // spawned task's parent and the thread, spec and brainstorm paths.
  const std::string item = str(member(story.json(), "record"), "id");
  // The agent header matters here: "a1" comes back in the decision's context as the one who asked.
  // The options are sent as bare texts, and the answer below picks by position id, "o1" being
  // "OAuth".
  Answer asked = send_thread(svc, "POST", "/api/projects/p1/questions",
                      R"({"question":"Which provider?","options":["OAuth","Password"],"parent":")" + item + R"("})",
                      {{"x-rez-client", "cli"}, {"x-rez-agent", "a1"}});
  ASSERT_EQ(asked.status, 200u) << asked.body;
  const std::string q = str(member(asked.json(), "question"), "id");
  const std::string dpath = "/api/projects/p1/questions/" + q + "/decision";
  // Has to run before the answer is sent. It also shows that a refused call records nothing, since
  // the same POST after the answer still reports created as true.
  EXPECT_EQ(error_of_thread(svc.call("POST", dpath)),
            "400 question " + q + " is not answered yet — a decision records what was chosen; answer it first");
  // Sent as the "ui" client, which the decision's context then words as "answered by human via
  // inbox".
  ASSERT_EQ(send_thread(svc, "POST", "/api/projects/p1/questions/" + q + "/answer", R"({"optionIds":["o1"]})",
                 {{"x-rez-client", "ui"}})
                .status,
            200u);

  Answer made = svc.call("POST", dpath);
  ASSERT_EQ(made.status, 200u) << made.body;
  const json::Value d = made.json();
  EXPECT_EQ(member(d, "created"), json::Value(true));
  const json::Value& dec = member(d, "decision");
  EXPECT_EQ(str(dec, "status"), "accepted");
  EXPECT_EQ(str(dec, "decidedBy"), "founder");
  // Compared as written JSON, so the order of the links counts as well: the question first, then
  // the story it was asked under.
  EXPECT_EQ(json::write(member(dec, "links")),
            R"([{"rel":"answers","id":")" + q + R"("},{"rel":"decides","id":")" + item + R"("}])");
  const std::string context = str(dec, "context");
  // The first ten characters of the timestamp are its date, the form in which the context names
  // the day.
  const std::string day = str(member(asked.json(), "question"), "createdAt").substr(0, 10);
  EXPECT_TRUE(context.ends_with("answered by human via inbox on " + day + "._")) << context;
  EXPECT_TRUE(context.starts_with("_Asked by a1 on " + day + ";")) << context;
  const std::string did = str(dec, "id");
  // Recording is idempotent: a repeated POST hands back the existing decision with created false
  // and the same id, not a second record.
  Answer again = svc.call("POST", dpath);
  EXPECT_EQ(member(again.json(), "created"), json::Value(false)) << again.body;
  EXPECT_EQ(str(member(again.json(), "decision"), "id"), did);
  // The link runs both ways; the question now carries the id of its decision.
  Answer linked = svc.call("GET", "/api/projects/p1/questions/" + q);
  EXPECT_EQ(str(member(linked.json(), "question"), "decisionId"), did);

  Answer thread = svc.call("GET", "/api/projects/p1/items/" + item + "/thread");
  ASSERT_EQ(thread.status, 200u) << thread.body;
  const json::Value t = thread.json();
  std::vector<std::string> types;
  for (const auto& e : member(t, "entries").as_array()) types.push_back(str(e, "type"));
  EXPECT_EQ(types, (std::vector<std::string>{"question", "answer", "decision"})) << thread.body;
  // An answer is an entry without a counter of its own: one question, one answer and one decision
  // make 3 entries. Nothing is open because the only question is answered.
  EXPECT_EQ(json::write(member(t, "counts")),
            R"({"entries":3,"questions":1,"open":0,"decisions":1,"tasks":0,"specs":0})");
  EXPECT_EQ(error_of_thread(svc.call("GET", "/api/projects/p1/items/zz/thread")),
            "404 no such item: zz in p1 — list items with rez_tasks");
  // Scope names are matched by exact case, so "Tree" is refused although "tree" is allowed.
  EXPECT_EQ(error_of_thread(svc.call("GET", "/api/projects/p1/items/" + item + "/thread?scope=Tree")),
            "400 scope 'Tree' must be one of: self, tree, all");

  const std::string tpath = "/api/projects/p1/decisions/" + did + "/tasks";
  // The request names no parent; the story is found through the decision, and the new task links
  // back to it as "spawnedFrom".
  Answer spawned = svc.call("POST", tpath, R"({"tasks":[{"title":"Write docs"}]})");
  ASSERT_EQ(spawned.status, 200u) << spawned.body;
  const json::Value task = member(spawned.json(), "tasks").as_array()[0];
  EXPECT_EQ(str(member(task, "fields"), "parent"), item) << spawned.body;
  EXPECT_EQ(json::write(member(member(task, "fields"), "links")), R"([{"rel":"spawnedFrom","id":")" + did + R"("}])");
  std::string many = R"({"tasks":[)";
  // Builds t0 to t20, 21 titles and so one over the limit, with a comma before each but the first.
  for (int i = 0; i < 21; ++i) many += std::string(i ? "," : "") + R"({"title":"t)" + std::to_string(i) + R"("})";
  many += "]}";
  EXPECT_EQ(error_of_thread(svc.call("POST", tpath, many)),
            "400 at most 20 tasks per call, got 21 — a decision that needs more is an epic");
  EXPECT_EQ(error_of_thread(svc.call("POST", "/api/projects/p1/decisions/nope/tasks", R"({"tasks":[{"title":"x"}]})")),
            "404 no such decision: nope in p1");
  // Still 1: the batch of 21 was refused whole, not trimmed to its first 20, and the unknown
  // decision added nothing either.
  Answer after = svc.call("GET", "/api/projects/p1/items/" + item + "/thread");
  EXPECT_EQ(num(member(after.json(), "counts"), "tasks"), 1) << after.body;

  // The spec drafted from the accepted decision: a new section the story
  // implements, then refused again unless refreshed.
  const std::string spath = "/api/projects/p1/items/" + item + "/spec";
  Answer drafted = svc.call("POST", spath);
  ASSERT_EQ(drafted.status, 200u) << drafted.body;
  const json::Value sp = drafted.json();
  EXPECT_EQ(member(sp, "created"), json::Value(true));
  const std::string body = str(member(sp, "section"), "body");
  EXPECT_TRUE(body.starts_with("> Drafted from the thread of \u201cLogin\u201d")) << body;
  // Each decision is drafted with the question as its heading, the chosen option's text beneath
  // and then who decided it, so "o1" has been turned back into "OAuth".
  EXPECT_NE(body.find("### Which provider?\n\nOAuth\n\n_Decided by founder on "), std::string::npos) << body;
  const std::string sid = str(member(sp, "section"), "id");
  Answer twice = svc.call("POST", spath);
  EXPECT_EQ(twice.status, 409u) << twice.body;
  // A find that returns 0 means the message begins with this text. It names both the story and the
  // section, so the caller knows which draft is in the way.
  EXPECT_EQ(str(twice.json(), "error").find(item + " already implements " + sid + ", still a draft"), 0u);
  // Created is false because the refresh rewrites the section that is already there. The body
  // cases below rely on this to redraft again and again.
  Answer refreshed = svc.call("POST", spath, R"({"refresh":true})");
  EXPECT_EQ(member(refreshed.json(), "created"), json::Value(false)) << refreshed.body;

  // The story's body goes into the draft as written when it is valid MDX,
  // else fenced as plain Markdown with a fence longer than any it holds.
  struct Body {
    const char* sent;     // the story's body, stored with force
    const char* drafted;  // how it stands in the drafted section
  } bodies[] = {
      {"still `{fine}` and `a<b`", "\n\nstill `{fine}` and `a<b`\n\n## Decisions"},
      {"escaped \\{x\\} stays", "\n\nescaped \\{x\\} stays\n\n## Decisions"},
      {"a < b", "\n\n```md\na < b\n```\n\n## Decisions"},
      {"b {c} and ```x```", "\n\n````md\nb {c} and ```x```\n````\n\n## Decisions"},
  };
  // Braces inside a code span or behind a backslash are valid and go in bare. "a < b" holds no
  // backticks and gets a fence of three, while the last body holds a run of three and needs four.
  // Each expected text runs on to "## Decisions", so nothing may slip in between.
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.sent);
    // The body goes through the JSON writer because one case holds backslashes, which have to be
    // escaped to arrive unchanged.
    Answer set = svc.call("PATCH", "/api/projects/p1/c/tasks/" + item,
                          R"({"force":true,"body":)" + json::write(json::Value(std::string(b.sent))) + "}");
    ASSERT_EQ(set.status, 200u) << set.body;
    Answer redrafted = svc.call("POST", spath, R"({"refresh":true})");
    ASSERT_EQ(redrafted.status, 200u) << redrafted.body;
    const std::string text = str(member(redrafted.json(), "section"), "body");
    EXPECT_NE(text.find(b.drafted), std::string::npos) << text;
  }
  // Here the item id is a question's, which the spec path accepts as an item but refuses by type.
  EXPECT_EQ(error_of_thread(svc.call("POST", "/api/projects/p1/items/" + q + "/spec")),
            "400 a question is not specified — draft the spec on the epic, story or task it is about");

  // A brainstorm on the story: the bank's opening round under it, once.
  const std::string bpath = "/api/projects/p1/items/" + item + "/brainstorm";
  Answer opened = svc.call("POST", bpath);
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const json::Value b = opened.json();
  // Fixes the size of the opening round at four; the skipped counts below build on it.
  ASSERT_EQ(member(b, "questions").as_array().size(), 4u) << opened.body;
  for (const auto& q : member(b, "questions").as_array()) {
    EXPECT_EQ(str(q, "parent"), item);
    EXPECT_EQ(str(q, "type"), "brainstorming");
    // The prefix marks a question as taken from the bank.
    EXPECT_EQ(str(q, "source").rfind("bank:", 0), 0u);
  }
  EXPECT_EQ(str(member(b, "agent"), "role"), "planning-brainstorm");
  // The agent's prompt lists what the bank has just asked, so that its own questions do not repeat
  // it.
  EXPECT_NE(str(member(b, "agent"), "prompt").find("Already asked (do not repeat): "), std::string::npos);
  // The same round again asks nothing new: all four come back as skipped, so a repeated call adds
  // no duplicates.
  Answer reopened = svc.call("POST", bpath);
  const json::Value b2 = reopened.json();
  EXPECT_TRUE(member(b2, "questions").as_array().empty()) << reopened.body;
  EXPECT_EQ(member(b2, "skipped").as_array().size(), 4u) << reopened.body;
  // A limit above 8 asks 8: the four asked are skipped, the next four asked.
  Answer wider = svc.call("POST", bpath, R"({"limit":20})");
  const json::Value b3 = wider.json();
  EXPECT_EQ(member(b3, "questions").as_array().size(), 4u) << wider.body;
  EXPECT_EQ(member(b3, "skipped").as_array().size(), 4u) << wider.body;
  EXPECT_EQ(error_of_thread(svc.call("POST", bpath, R"({"round":"nope"})")), "400 'nope' is not a round of the question bank");

  // An answer that asks for its decision records it at once.
  Answer second = svc.call("POST", "/api/projects/p1/questions", R"({"question":"Session length?","options":["1h","8h"]})");
  const std::string q2 = str(member(second.json(), "question"), "id");
  Answer recorded = send_thread(svc, "POST", "/api/projects/p1/questions/" + q2 + "/answer",
                         R"({"optionIds":["o2"],"recordDecision":true})", {{"x-rez-client", "ui"}});
  ASSERT_EQ(recorded.status, 200u) << recorded.body;
  // The id is already in the reply to the answer, with no separate call to the decision path.
  EXPECT_EQ(str(member(recorded.json(), "question"), "decisionId").rfind("adr", 0), 0u) << recorded.body;
}

}  // namespace
}  // namespace rez
