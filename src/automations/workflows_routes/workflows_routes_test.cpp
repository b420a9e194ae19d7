// The cloud workflow list and commands against a loopback stand-in for the
// hosted builder, over projects written into a temporary projects root.
#include "automations/workflows_routes/routes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "project/workflow_origins/workflow_origins.hpp"
#include "repo/builder/builder.hpp"

using namespace rez;
using rez::testing::HttpStub;
using namespace rez::workflows_routes;
using workflow_action::CloudError;

namespace {

// Stands for a signed-in user. Both sources here return success: having nobody signed in is an
// empty optional, not an error, so the tests that use them see the signed-out state and not a
// failure to read the identity.
Result<std::optional<std::string>> listing_signed_in() { return std::optional<std::string>("jwt"); }
Result<std::optional<std::string>> listing_nobody() { return std::optional<std::string>(); }

// Text that doesn't parse becomes a default Value, so a mistake in a test's JSON shows up as a
// failed comparison.
json::Value listing_parse(const std::string& text) {
  auto v = json::parse(text);
  return v ? *v : json::Value();
}

// Each test first registers replies with on(), then calls list() or command() through client,
// which goes to the stub by way of builder::request. Replies can be replaced between calls, which
// is how a test makes the cloud change its mind. What was really sent is read back from
// stub.seen().
struct CloudWorkflows : ::testing::Test {
  rez::testing::TempDir root;
  std::mutex mu;
  std::map<std::string, HttpStub::Reply> replies;
  // The handler and on() both take mu, so a reply can be replaced while the stub is running. A
  // target nobody registered gets a 404 at once, so a request the test did not foresee fails
  // quickly and doesn't hang.
  HttpStub stub{[this](const HttpStub::Seen& s) {
    std::lock_guard lk(mu);
    auto it = replies.find(s.method + " " + s.target);
    return it == replies.end() ? HttpStub::Reply{404, "application/json", R"({"error":"none"})"} : it->second;
  }};
  // Declared after stub, so it is destroyed before it. It is filled in SetUp because its value
  // needs the stub's port.
  std::optional<rez::testing::ScopedEnv> url;
  // A client of the test's own, so the process-wide cache starts empty.
  workflow_action::Client client = [](std::string_view m, std::string_view p, const std::optional<json::Value>& b) {
    return builder::request(m, p, b);
  };
  // Four projects cover the cases: p1 and p3 are linked, p2 has no platform id, and p4 is linked
  // but archived. p4 is written by hand because project() has no way to set the archived flag.
  void SetUp() override {
    url.emplace("REZ_BUILDER_URL", "http://127.0.0.1:" + std::to_string(stub.port()));
    builder::set_identity_source(&listing_signed_in);
    project("p1", "Alpha", "zp1");
    project("p3", "Zulu", "zp3");
    project("p2", "Loose", std::nullopt);
    rez::testing::write_file(root / "p4/project.json",
                             R"({"meta":{"id":"p4","title":"Old","domain":"coding","archived":true,"zevireruProjectId":"zp4"}})");
  }
  // The identity source is set for the whole process, so it is cleared here to keep one test's
  // sign-in out of the next.
  void TearDown() override { builder::set_identity_source(nullptr); }
  // With nullopt the zevireruProjectId key is left out altogether, not written as null.
  void project(const std::string& id, const std::string& title, std::optional<std::string> platform) {
    json::Object meta{{"id", id}, {"title", title}, {"domain", "coding"}};
    if (platform) meta.push_back("zevireruProjectId", *platform);
    rez::testing::write_file(root / id / "project.json", json::write(json::Value(json::Object{{"meta", meta}})));
  }
  // The key is the method, one space and the exact target, such as "GET
  // /api/zevireru/workflows/w1". A second call with the same key replaces the first reply.
  void on(const std::string& key, int status, std::string body) {
    std::lock_guard lk(mu);
    replies[key] = HttpStub::Reply{status, "application/json", std::move(body)};
  }
  // Counts by target alone, whatever the method: a GET of a project's workflows and a POST that
  // creates one there would both be counted.
  std::size_t asked(const std::string& target) {
    std::size_t n = 0;
    for (const auto& s : stub.seen()) n += s.target == target;
    return n;
  }
};

// The times are chosen so that order of creation and order of last change disagree. w2 was created
// years before w1, but it finished at 1700000060000, about a minute after w1's 1700000000123, so
// it has to come first.
TEST_F(CloudWorkflows, LinkedProjectsAreListedNewestFirstWithTheirFailures) {
  on("GET /api/zevireru/projects/zp1/workflows", 200,
     R"({"workflows":[{"id":"w1","status":"running","createdAt":1700000000123},
                      {"id":"w2","status":"done","createdAt":1600000000000,"finishedAt":1700000060000},
                      {"id":"w3","createdAt":1.7e12}]})");
  // One project's failure must become a row in errors and leave the rows of p1 in the answer.
  on("GET /api/zevireru/projects/zp3/workflows", 500, R"({"error":"the database is away"})");
  auto r = list(root.path(), std::nullopt, false, Scope{}, client);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find("signedIn")->as_bool(), true);
  const auto& rows = r->find("workflows")->as_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(json::write(rows[0]),
            R"({"projectId":"p1","projectTitle":"Alpha","workflowId":"w2","title":null,"kind":null,"status":"done","version":null,)"
            R"("updatedAt":"2023-11-14T22:14:20.000Z","createdAt":"2020-09-13T12:26:40.000Z","finishedAt":"2023-11-14T22:14:20.000Z"})");
  // w1 has no finish time, so its updatedAt is its createdAt, with the 123 ms kept.
  EXPECT_EQ(rows[1].find("updatedAt")->as_string(), "2023-11-14T22:13:20.123Z");
  // w3's time is written 1.7e12. It gives null, and a row without a time sorts after the dated
  // ones.
  EXPECT_TRUE(rows[2].find("createdAt")->is_null()) << "a time in a fraction form counts as absent";
  EXPECT_EQ(json::write(*r->find("errors")),
            R"([{"projectId":"p3","projectTitle":"Zulu","message":"the cloud refused it (HTTP 500): the database is away"}])");
  EXPECT_EQ(asked("/api/zevireru/projects/zp4/workflows"), 0u) << "an archived project is not listed";

  // Within 15 s the answers are reused; a fresh listing asks again.
  ASSERT_TRUE(list(root.path(), std::nullopt, false, Scope{}, client));
  // Still one request after two lists, so the second was answered from the cache. The refresh that
  // follows brings the count to two although the 15 s have not passed.
  EXPECT_EQ(asked("/api/zevireru/projects/zp1/workflows"), 1u);
  ASSERT_TRUE(list(root.path(), std::nullopt, true, Scope{}, client));
  EXPECT_EQ(asked("/api/zevireru/projects/zp1/workflows"), 2u);

  // An agent sees only the projects of its grant.
  auto agent = list(root.path(), std::nullopt, false, Scope{false, {"p3"}}, client);
  // The grant names p3 only, so p1's three rows disappear and the single error left is that of p3.
  // The scope has to filter cached listings as well as fresh ones.
  ASSERT_TRUE(agent);
  EXPECT_TRUE(agent->find("workflows")->as_array().empty());
  EXPECT_EQ(agent->find("errors")->as_array().size(), 1u);
}

// A 401 from some of the projects is reported per project in errors. A 401 from all of them turns
// into signedIn false with an empty errors list, so the same sentence is not repeated for each
// project.
TEST_F(CloudWorkflows, SigningOutIsAStateOfTheAnswer) {
  on("GET /api/zevireru/projects/zp1/workflows", 200, R"({"workflows":[{"id":"w1"}]})");
  on("GET /api/zevireru/projects/zp3/workflows", 401, R"({})");
  auto one = list(root.path(), std::nullopt, false, Scope{}, client);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->find("workflows")->as_array().size(), 1u);
  EXPECT_EQ(json::write(*one->find("errors")),
            R"([{"projectId":"p3","projectTitle":"Zulu","message":"you are not signed in to the cloud: sign in (Settings ▸ Cloud) and workflows will list and run"}])");
  on("GET /api/zevireru/projects/zp1/workflows", 401, R"({})");
  // The refresh is needed here: p1's good listing from the call above is less than 15 s old and
  // would otherwise hide the new 401.
  auto both = list(root.path(), std::nullopt, true, Scope{}, client);
  ASSERT_TRUE(both);
  EXPECT_EQ(json::write(*both), R"({"workflows":[],"signedIn":false,"errors":[]})");
  EXPECT_EQ(asked("/api/zevireru/projects/zp3/workflows"), 2u) << "a signed-out answer is never kept";

  // No linked project: the sign-in alone decides, and nothing is asked.
  const std::size_t before = stub.seen().size();
  // p2 is not linked, so there is no answer from the cloud to judge by, and signedIn has to come
  // from the identity source. Swapping that source is enough to flip the value, and the request
  // count taken before must not move.
  auto none = list(root.path(), "p2", false, Scope{}, client);
  ASSERT_TRUE(none);
  EXPECT_EQ(json::write(*none), R"({"workflows":[],"signedIn":true,"errors":[]})");
  builder::set_identity_source(&listing_nobody);
  EXPECT_EQ(json::write(*list(root.path(), "p2", false, Scope{}, client)), R"({"workflows":[],"signedIn":false,"errors":[]})");
  EXPECT_EQ(stub.seen().size(), before);
}

// 250 workflows are offered so that 50 have to be dropped. Asking for p1 alone keeps p3, which has
// no reply registered here, out of the answer.
TEST_F(CloudWorkflows, AListKeepsTheFirstTwoHundred) {
  json::Array many;
  for (int i = 0; i < 250; ++i) many.push_back(json::Value(json::Object{{"id", "w" + std::to_string(i)}}));
  on("GET /api/zevireru/projects/zp1/workflows", 200, json::write(json::Value(json::Object{{"workflows", many}})));
  auto r = list(root.path(), "p1", false, Scope{}, client);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find("workflows")->as_array().size(), 200u);
}

TEST_F(CloudWorkflows, CommandsActOnWorkflowsOfReachableProjects) {
  on("GET /api/zevireru/workflows/w1", 200, R"({"workflow":{"id":"w1","projectId":"zp1","status":"running","version":4}})");
  on("POST /api/zevireru/workflows/w1/commands", 200, R"({"workflow":{"id":"w1","status":"paused","version":5},"status":"paused"})");
  on("GET /api/zevireru/projects/zp1/workflows", 200, R"({"workflows":[]})");
  // Fills the cache for p1, so the count of two further down can only come from the pause having
  // dropped that listing.
  ASSERT_TRUE(list(root.path(), "p1", false, Scope{}, client));
  auto paused = command(root.path(), "w1", Command::Pause, 4, Scope{}, std::nullopt, client);
  ASSERT_TRUE(paused) << json::write(json::Value(paused.error().body));
  EXPECT_EQ(paused->find("status")->as_string(), "paused");
  EXPECT_EQ(paused->find("workflow")->find("projectTitle")->as_string(), "Alpha");
  // The command has to be the last request sent, and the version the caller read travels with it,
  // so the builder can make its own check.
  EXPECT_EQ(json::write(listing_parse(stub.seen().back().body)), R"({"command":{"type":"pause"},"expectedVersion":4})");
  ASSERT_TRUE(list(root.path(), "p1", false, Scope{}, client));
  EXPECT_EQ(asked("/api/zevireru/projects/zp1/workflows"), 2u) << "a changed workflow's project is asked again";

  // Outside an agent's projects the workflow is not there at all.
  auto hidden = command(root.path(), "w1", Command::Cancel, std::nullopt, Scope{false, {"p3"}}, std::nullopt, client);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().status, 404);
  EXPECT_EQ(json::write(json::Value(hidden.error().body)), R"({"error":"no such workflow: w1","code":"not_found"})");

  // A rerun at a stale version sends nothing; a running one is refused.
  const std::size_t before = stub.seen().size();
  // The caller read version 3 and the workflow is at 4, so the rerun stops after the one GET. With
  // the matching version 4 the next call gets past that check and is stopped by the status,
  // running.
  auto stale = command(root.path(), "w1", Command::Rerun, 3, Scope{}, std::nullopt, client);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().body.find("code")->as_string(), "version_conflict");
  EXPECT_EQ(stub.seen().size(), before + 1) << "only the workflow was read";
  auto running = command(root.path(), "w1", Command::Rerun, 4, Scope{}, std::nullopt, client);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().status, 409);
  EXPECT_EQ(running.error().body.find("code")->as_string(), "invalid_state");

  // A finished workflow is copied; the answer names both.
  on("GET /api/zevireru/workflows/w1", 200, R"({"workflow":{"id":"w1","projectId":"zp1","status":"done"}})");
  on("POST /api/zevireru/projects/zp1/workflows", 200, R"({"workflow":{"id":"w7"}})");
  on("POST /api/zevireru/workflows/w7/commands", 200, R"({"workflow":{"id":"w7","status":"running"}})");
  auto rerun = command(root.path(), "w1", Command::Rerun, std::nullopt, Scope{}, std::nullopt, client);
  ASSERT_TRUE(rerun);
  EXPECT_EQ(rerun->find("rerunOf")->as_string(), "w1");
  EXPECT_EQ(rerun->find("workflow")->find("workflowId")->as_string(), "w7");

  // Without a projectId the workflow can't be matched to a local project, so even the owner, who
  // reaches every project, gets "no such workflow".
  on("GET /api/zevireru/workflows/w9", 200, R"({"workflow":{"id":"w9"}})");
  auto orphan = command(root.path(), "w9", Command::Pause, std::nullopt, Scope{}, std::nullopt, client);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().body.find("error")->as_string(), "no such workflow: w9");
}

// A rerun an agent asks for acts for that agent: the workflow it starts
// (the draft itself, or the copy of a finished one) is noted as the
// agent's, so its steps run under the agent's grant; the owner's rerun
// notes nothing, and its steps stay the owner's.
TEST_F(CloudWorkflows, ARerunByAnAgentActsForThatAgent) {
  const workflow_action::StepGrant grant{"g-rerun", "ada", false};
  on("GET /api/zevireru/workflows/wd1", 200, R"({"workflow":{"id":"wd1","projectId":"zp1","status":"draft"}})");
  on("POST /api/zevireru/workflows/wd1/commands", 200, R"({"workflow":{"id":"wd1","status":"running"}})");
  // A draft is started in place: the command goes to wd1 itself and no copy is registered with the
  // stub. The note must therefore be under wd1 and carry the grant's three values.
  auto draft = command(root.path(), "wd1", Command::Rerun, std::nullopt, Scope{false, {"p1"}}, grant, client);
  ASSERT_TRUE(draft) << json::write(json::Value(draft.error().body));
  EXPECT_EQ(draft->find("workflow")->find("status")->as_string(), "running");
  auto noted = workflow_origins::owner_for("wd1", std::nullopt);
  ASSERT_TRUE(noted);
  EXPECT_EQ(*noted, (workflow_origins::Origin{"g-rerun", "ada", false}));

  // wf1 has already failed, so the rerun runs a copy, wc1. The note must be under the copy's id,
  // since those are the steps that will run, and not under wf1.
  on("GET /api/zevireru/workflows/wf1", 200,
     R"({"workflow":{"id":"wf1","projectId":"zp1","status":"failed","title":"T","nodes":[{"id":"n1","status":"failed"}]}})");
  on("POST /api/zevireru/projects/zp1/workflows", 200, R"({"workflow":{"id":"wc1"}})");
  on("POST /api/zevireru/workflows/wc1/commands", 200, R"({"workflow":{"id":"wc1","status":"running"}})");
  auto copied = command(root.path(), "wf1", Command::Rerun, std::nullopt, Scope{false, {"p1"}}, grant, client);
  ASSERT_TRUE(copied) << json::write(json::Value(copied.error().body));
  EXPECT_EQ(copied->find("rerunOf")->as_string(), "wf1");
  EXPECT_EQ(copied->find("workflow")->find("workflowId")->as_string(), "wc1");
  noted = workflow_origins::owner_for("wc1", std::nullopt);
  ASSERT_TRUE(noted) << "the copy runs for the agent that asked";
  EXPECT_EQ(noted->agent, "ada");
  EXPECT_FALSE(workflow_origins::owner_for("wf1", std::nullopt)) << "the finished original is not the agent's";

  // A new copy id is needed: wc1 is already noted as ada's, so checking it again could not show
  // that the owner's rerun adds no note.
  on("POST /api/zevireru/projects/zp1/workflows", 200, R"({"workflow":{"id":"wc2"}})");
  on("POST /api/zevireru/workflows/wc2/commands", 200, R"({"workflow":{"id":"wc2","status":"running"}})");
  ASSERT_TRUE(command(root.path(), "wf1", Command::Rerun, std::nullopt, Scope{}, std::nullopt, client));
  EXPECT_FALSE(workflow_origins::owner_for("wc2", std::nullopt)) << "the owner's rerun acts for nobody else";
}

TEST(CloudWorkflowAnswers, ErrorsBecomeStatusesAndCodes) {
  auto refused = [](std::uint16_t status, std::string message, std::optional<json::Value> body = std::nullopt) {
    return CloudError{CloudError::Kind::Refused, {}, status, std::move(message), std::move(body)};
  };
  // A builder 409 is split by the error in its body: exactly "invalid_state" keeps that code,
  // while another spelling or no body at all means version_conflict. A 400 is answered as 409, and
  // a refusal with no case of its own, such as 403, as 502.
  struct AnswerCase {
    CloudError error;
    std::uint16_t status;
    std::string code, sentence;
  } answer_cases[] = {
      {CloudError{CloudError::Kind::SignedOut, {}, 0, {}, {}}, 412, "signed_out",
       std::string(workflow_action::kSignedOutSentence)},
      {CloudError{CloudError::Kind::Unreachable, "timed out", 0, {}, {}}, 503, "cloud_unreachable",
       "could not reach the cloud: timed out"},
      {refused(400, "it is not running"), 409, "invalid_state", "it is not running"},
      {refused(404, "gone"), 404, "not_found", "no such workflow"},
      {refused(409, "busy", listing_parse(R"({"error":"invalid_state"})")), 409, "invalid_state",
       "the cloud refused it (HTTP 409): busy"},
      {refused(409, "stale", listing_parse(R"({"error":"invalid_statE"})")), 409, "version_conflict",
       "the workflow changed since the version you read: read it again and retry"},
      {refused(409, "stale"), 409, "version_conflict",
       "the workflow changed since the version you read: read it again and retry"},
      {refused(403, "no"), 502, "cloud_refused", "the cloud refused it (HTTP 403): no"},
  };
  for (const auto& c : answer_cases) {
    const auto a = error_answer(c.error);
    EXPECT_EQ(a.status, c.status) << c.sentence;
    EXPECT_EQ(a.body.find("code")->as_string(), c.code) << c.sentence;
    EXPECT_EQ(a.body.find("error")->as_string(), c.sentence);
  }
  // A long message is cut to 300 characters, the last three being the dots: 297 of the 400 x's are
  // kept.
  EXPECT_EQ(error_answer(refused(400, std::string(400, 'x'))).body.find("error")->as_string(), std::string(297, 'x') + "...");
  // A workflow that is not an object still gives a full row, with null in each field read from it.
  EXPECT_EQ(json::write(workflow_row("p", "T", json::Value(7))),
            R"({"projectId":"p","projectTitle":"T","workflowId":null,"title":null,"kind":null,"status":null,"version":null,)"
            R"("updatedAt":null,"createdAt":null,"finishedAt":null})");
}

}  // namespace
