// The n8n client against a real loopback server standing in for n8n: the
// error kinds and their answers, the session cookie, the MCP server's
// answer forms, a manual run from its trigger, a key minted, executions
// listed failed-first, and a finished execution as a run's end.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "automations/n8n/client.hpp"
#include "automations/n8n/errors.hpp"
#include "automations/n8n/executions.hpp"
#include "automations/n8n/test_secrets.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/scoped_env.hpp"
#include "service/known_values/known_values.hpp"

namespace {

namespace n = rez::n8n;
namespace json = rez::json;
using rez::testing::HttpStub;
using rez::testing::ScopedEnv;

using rez::n8n::testing::MemorySecrets;

// Text that does not parse becomes a null Value, so a comparison with an expected document fails
// as an ordinary mismatch instead of reading an empty result.
json::Value parsed_json(const std::string& s) {
  auto v = json::parse(s);
  return v ? *v : json::Value();
}

std::string base_of(const HttpStub& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

// Each row is one answer from the stub, carried through a public request and then through
// error_response, so it pins both the kind the client gives the failure and the status passed on
// to the caller. A 401 or 403 becomes NotConnected and 412, a 404 stays 404, a 409 turns into 400,
// and a 500 or an unfollowed 302 becomes 502.
TEST(N8nClient, PublicApiFailuresBecomeTheirKindsAndAnswers) {
  struct Case {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    n::N8nError::Kind kind;
    // Looked for as a substring. The empty one of the 302 row matches whatever text comes, so that
    // row judges the kind and the status alone.
    std::string message_has;
    std::uint16_t answered;
  } cases[] = {
      {401, R"({"message":"bad key"})", {}, n::N8nError::Kind::NotConnected,
       "n8n refused REZ's API key (bad key) — connect again to mint a new one", 412},
      {403, R"({"error":"nope"})", {}, n::N8nError::Kind::NotConnected, "n8n refused REZ's API key (nope)", 412},
      {404, R"({"message":"Not Found"})", {}, n::N8nError::Kind::BadStatus, "Not Found", 404},
      {409, R"({"error":{"deep":1}})", {}, n::N8nError::Kind::BadStatus, R"({"error":{"deep":1}})", 400},
      {500, std::string(300, 'x'), {}, n::N8nError::Kind::BadStatus, std::string(200, 'x'), 502},
      {302, "", {{"Location", "http://example.com/"}}, n::N8nError::Kind::BadStatus, "", 502},
  };
  for (const auto& c : cases) {
    // A new stub per row keeps its log to that row's single request, which the size check below
    // relies on.
    HttpStub stub([&](const HttpStub::Seen&) { return HttpStub::Reply{c.status, "application/json", c.body, "X", c.headers}; });
    // Has to be in place before base_url() is called on the next line, because the stub's port
    // differs from row to row.
    ScopedEnv url("REZ_N8N_URL", base_of(stub) + "///");
    auto got = n::public_request(n::api_client(n::base_url(), "key-1"), "GET", "/workflows?limit=1");
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error().kind, c.kind) << c.status;
    EXPECT_NE(got.error().message.find(c.message_has), std::string::npos) << got.error().message;
    // The 300-character body is cut to 200. The substring check above would also pass on the uncut
    // text, so the length is checked on its own.
    if (c.status == 500) EXPECT_EQ(got.error().message.size(), 200u);
    EXPECT_EQ(n::error_response(got.error()).status, c.answered) << c.status;
    const auto seen = stub.seen();
    ASSERT_EQ(seen.size(), 1u) << "a redirect is never followed";
    EXPECT_EQ(seen[0].target, "/api/v1/workflows?limit=1") << "trailing slashes of the base are dropped";
    EXPECT_EQ(seen[0].header("x-n8n-api-key"), "key-1");
  }
}

// One stub answers the health path, the public API and the owner's REST paths. The order of the
// calls matters here, since seen().back() is read straight after the request it is meant to show:
// the sign-in first, the list request later.
TEST(N8nClient, AnswersAndTheSessionCookieAreReadAsN8nSendsThem) {
  HttpStub stub([](const HttpStub::Seen& s) {
    // The word is in capitals, which is why health() has to answer no below although the status is
    // 200.
    if (s.target == "/healthz") return HttpStub::Reply{200, "application/json", R"({"status":"OK"})"};
    // The first cookie's name merely begins like the right one, the second is unrelated, and the
    // last two share the right name. The first exact match has to win, with its attributes cut
    // off: "n8n-auth=abc; Path=/; HttpOnly" is kept as "n8n-auth=abc".
    if (s.target == "/rest/login")
      return HttpStub::Reply{200, "application/json", R"({"data":{"id":"u1"}})", "OK",
                             {{"Set-Cookie", "n8n-authx=no; Path=/"},
                              {"Set-Cookie", "other=1"},
                              {"Set-Cookie", "n8n-auth=abc; Path=/; HttpOnly"},
                              {"Set-Cookie", "n8n-auth=second"}}};
    if (s.target == "/api/v1/plain") return HttpStub::Reply{200, "text/plain", "not json"};
    if (s.target == "/rest/list") return HttpStub::Reply{200, "application/json", R"([1,2])"};
    return HttpStub::Reply{200, "application/json", R"({"data":{"a":1},"b":2})"};
  });
  ScopedEnv url("REZ_N8N_URL", base_of(stub));
  EXPECT_FALSE(n::health()) << "the health word is compared exactly";
  // A 200 whose body is not JSON counts as a success with a null value, not as an error.
  auto plain = n::public_request(n::api_client(n::base_url(), "k"), "GET", "/plain");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->is_null());

  auto session = n::owner_sign_in(n::base_url(), "o@x", "pw");
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->cookie, "n8n-auth=abc");
  // The id made at sign-in goes out with the login and has to come back unchanged on later
  // requests, so it is compared with both headers.
  EXPECT_EQ(session->browser_id.size(), 32u);
  const auto login = stub.seen().back();
  EXPECT_EQ(parsed_json(login.body), parsed_json(R"({"emailOrLdapLoginId":"o@x","password":"pw"})"));
  EXPECT_EQ(login.header("browser-id"), session->browser_id);

  // The stub's fallback answer is {"data":{"a":1},"b":2}. An owner request unwraps "data" and
  // drops its sibling, leaving {"a":1}; the bare array asked for next has nothing to unwrap and
  // comes back as it is.
  auto data = n::owner_request(*session, "GET", "/rest/thing");
  ASSERT_TRUE(data);
  EXPECT_EQ(json::write(*data), R"({"a":1})");
  auto list = n::owner_request(*session, "GET", "/rest/list");
  ASSERT_TRUE(list);
  EXPECT_EQ(json::write(*list), "[1,2]");
  const auto last = stub.seen().back();
  EXPECT_EQ(last.header("cookie"), "n8n-auth=abc");
  EXPECT_EQ(last.header("browser-id"), session->browser_id);

  // An unknown method is refused as invalid with this text, so a caller's mistake is told apart
  // from n8n being down.
  auto bad = n::send_request("BREW", n::base_url() + "/x", {}, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), n::N8nError::invalid("invalid HTTP method"));
}

TEST(N8nClient, NothingListeningIsUnreachableAndPlainHttpElsewhereIsRefused) {
  // Filled from a stub that is destroyed at the end of the inner block, which leaves an address
  // where nothing listens any more.
  std::string dead;
  {
    HttpStub gone([](const HttpStub::Seen&) { return HttpStub::Reply{}; });
    dead = base_of(gone);
  }
  {
    ScopedEnv url("REZ_N8N_URL", dead);
    auto got = n::public_request(n::api_client(n::base_url(), "k"), "GET", "/workflows");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, n::N8nError::Kind::Unreachable);
    // rfind with position 0 tests for a prefix. What follows the colon is the transport's own
    // wording, which the test leaves open.
    EXPECT_EQ(got.error().message.rfind("could not reach n8n at " + dead + "/api/v1/workflows: ", 0), 0u)
        << got.error().message;
    EXPECT_EQ(n::error_response(got.error()).status, 503);
    EXPECT_FALSE(n::health());
  }
  // The kind is what counts here: Invalid shows that the address rule refused the call, where a
  // mere failure to connect would have been Unreachable.
  auto far = n::send_request("GET", "http://10.0.0.5:5678/healthz", {}, std::nullopt);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().kind, n::N8nError::Kind::Invalid);
}

// Ids run from 1 to 64 characters of letters, digits, '-' and '_'. The limits are tried from both
// sides, with 64 characters accepted and 65 or none refused. A slash must fail because ids become
// part of request paths such as /api/v1/workflows/wf1.
TEST(N8nClient, IdsAndLocalAddressesAreJudgedByTheirRules) {
  EXPECT_TRUE(n::check_id("a"));
  EXPECT_TRUE(n::check_id(std::string(64, 'Z')));
  EXPECT_TRUE(n::check_id("ab-12_x"));
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string("a/b"), std::string("a b"), std::string("é")}) {
    auto r = n::check_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "'" + bad + "' is not an n8n id");
  }
  struct Case {
    std::string url;
    bool local;
  } cases[] = {{"http://localhost:5678", true},   {"http://127.0.0.2:5678", true},
               {"http://[::1]:5678/x", true},     {"http://10.0.0.5:5678", false},
               {"not a url", false},              {"http://127.0.0.1.example.com", false},
               {"http://127.0.0.1@evil.com", false}};
  for (const auto& c : cases) EXPECT_EQ(n::is_local_url(c.url), c.local) << c.url;
}

// Two layers are read in turn: first the JSON-RPC envelope, which arrives as plain JSON or as the
// data line of an event stream, then the tool result inside it. Either layer can report a failure
// under an HTTP status of 200.
TEST(N8nClient, TheMcpServerIsReadInEitherAnswerForm) {
  // An envelope with neither result nor error is a success with null, as {"id":1} shows. An error
  // member fails the call with its own message, or with "MCP error" when it is not an object
  // holding one, as with {"error":5}.
  struct Case {
    std::string content_type, body;
    int status;
    std::optional<std::string> result;  // the result as JSON, else the failure's message
    std::string message;
    // Zero leaves the status unchecked, as in the success rows and the 401 row.
    std::uint16_t failed_status;
  } cases[] = {
      {"text/event-stream", "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}\r\n\r\n", 200,
       R"({"ok":true})", "", 0},
      {"application/json", "  {\"result\":[1]}", 200, "[1]", "", 0},
      {"application/json", "{\"id\":1}", 200, "null", "", 0},
      {"text/event-stream", "event: message\n\n", 200, std::nullopt,
       "n8n's MCP server answered something unreadable: event: message\n\n", 502},
      {"text/event-stream", "data: nope\n", 200, std::nullopt, "n8n's MCP server answered something unreadable: data: nope\n",
       502},
      {"application/json", R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"x"}})", 200, std::nullopt, "x", 400},
      {"application/json", R"({"error":5})", 200, std::nullopt, "MCP error", 400},
      {"application/json", R"({"message":"gone"})", 401, std::nullopt,
       "n8n refused REZ's MCP token (gone) — connect again to read a new one", 0},
  };
  for (const auto& c : cases) {
    HttpStub stub([&](const HttpStub::Seen&) { return HttpStub::Reply{c.status, c.content_type, c.body}; });
    auto got = n::mcp_call(base_of(stub), "tok", "initialize", json::Object{});
    if (c.result) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().message;
      EXPECT_EQ(json::write(*got), *c.result);
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().message, c.message);
      if (c.failed_status) EXPECT_EQ(got.error().status, c.failed_status);
    }
    const auto seen = stub.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/mcp-server/http");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(seen[0].header("accept"), "application/json, text/event-stream");
    // The envelope is fixed apart from method and params, and empty params still go out as an
    // empty object.
    EXPECT_EQ(parsed_json(seen[0].body), parsed_json(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"));
  }
  // The rules for a tool's result: isError fails the call even without a text, which leaves the
  // message empty; structuredContent wins over the text content; a text that is not JSON yields
  // null; a text that is JSON with an error member is a failure carrying that message.
  struct Tool {
    std::string result;
    std::optional<std::string> value;
    std::string message;
  } tools[] = {
      {R"({"isError":true})", std::nullopt, ""},
      {R"({"structuredContent":{"executionId":"9"},"content":[{"type":"text","text":"{\"other\":1}"}]})",
       R"({"executionId":"9"})", ""},
      {R"({"content":[{"type":"text","text":"hello"}]})", "null", ""},
      {R"({"content":[{"type":"text","text":"{\"error\":\"no such workflow\"}"}]})", std::nullopt, "no such workflow"},
  };
  for (const auto& t : tools) {
    // The row's text is spliced in as the envelope's result, so {"isError":true} is sent as
    // {"result":{"isError":true}}.
    HttpStub stub([&](const HttpStub::Seen&) { return HttpStub::Reply{200, "application/json", R"({"result":)" + t.result + "}"}; });
    ScopedEnv url("REZ_N8N_URL", base_of(stub));
    auto got = n::execute_workflow("tok", json::Object{{"workflowId", "w"}});
    if (t.value) {
      ASSERT_TRUE(got) << t.result;
      EXPECT_EQ(json::write(*got), *t.value);
    } else {
      ASSERT_FALSE(got) << t.result;
      EXPECT_EQ(got.error(), n::N8nError::bad_status(t.message, 400));
    }
  }
}

// A small n8n: one workflow whose first node is a disabled manual trigger,
// an MCP server that first says the workflow is not available to it, and an
// execution that finishes on its second look.
struct RunN8n {
  // Guards exposed and looks, which answer() reads and changes while it serves the stub's
  // requests.
  std::mutex mu;
  // Set by the toggle-access request. Until then the MCP path refuses, and afterwards it hands out
  // an execution id.
  bool exposed = false;
  int looks = 0;
  // Declared last on purpose: members are built in order and destroyed in reverse, so the stub
  // starts after the fields answer() uses and is gone before they are.
  HttpStub stub{[this](const HttpStub::Seen& s) { return answer(s); }};

  HttpStub::Reply answer(const HttpStub::Seen& s) {
    std::lock_guard lk(mu);
    // Start is disabled and Chat comes before Hook, yet Hook is the node the test expects to be
    // started. Its type is spelled with a capital W and still has to be taken for a webhook; its
    // method and path sit under parameters.
    if (s.target == "/api/v1/workflows/wf1")
      return {200, "application/json",
              R"({"id":"wf1","nodes":[{"name":"Start","type":"n8n-nodes-base.manualTrigger","disabled":true},
                 {"name":"Chat","type":"@n8n/n8n-nodes-langchain.chatTrigger"},
                 {"name":"Hook","type":"n8n-nodes-base.Webhook","parameters":{"httpMethod":"POST","path":"lead"}}]})"};
    if (s.target == "/mcp-server/http") {
      // The refusal comes as a 200 with isError set, and its capital letters must not keep the run
      // from recognising it as the cue to ask for access.
      if (!exposed)
        return {200, "application/json",
                R"({"result":{"isError":true,"content":[{"type":"text","text":"Workflow is NOT AVAILABLE IN MCP"}]}})"};
      // The id is a number here, while the run's result is expected to hold the string "77".
      return {200, "application/json", R"({"result":{"structuredContent":{"executionId":77}}})"};
    }
    if (s.target == "/rest/login") return {200, "application/json", "{}", "OK", {{"Set-Cookie", "n8n-auth=c1; Path=/"}}};
    if (s.target == "/rest/mcp/workflows/toggle-access") {
      exposed = true;
      return {200, "application/json", R"({"data":{}})"};
    }
    // looks becomes 1 on the first request and 2 on the second, so the run has to ask again after
    // "running" before it can report success.
    if (s.target == "/api/v1/executions/77?includeData=false")
      return {200, "application/json", ++looks < 2 ? R"({"status":"running"})" : R"({"status":"success","finished":true})"};
    return {404, "application/json", R"({"message":"no"})"};
  }
};

TEST(N8nRun, AWorkflowStartsFromItsFirstLiveTriggerAfterMcpAccessIsGiven) {
  RunN8n n8n;
  ScopedEnv url("REZ_N8N_URL", base_of(n8n.stub));
  // The run needs all four: the API key to read the workflow and its execution, the token for the
  // MCP server, and the owner's email and password to give access.
  MemorySecrets secrets({{"api_key", "k"}, {"mcp_token", "t"}, {"owner_email", "o@x"}, {"owner_password", "p"}});
  auto got = n::run_workflow(secrets, "wf1", json::Value(json::Object{{"lead", "x"}}));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(json::write(*got), R"({"workflowId":"wf1","executionId":"77","status":"success"})");

  std::vector<HttpStub::Seen> calls;
  for (const auto& s : n8n.stub.seen())
    if (s.target == "/mcp-server/http") calls.push_back(s);
  ASSERT_EQ(calls.size(), 2u) << "one retry after access was given";
  // The second call is the retry. Its payload is wrapped the way a webhook node takes it, with the
  // method from the node's parameters and the lead as body. A missing arguments member becomes an
  // empty string and so shows up as a mismatch.
  EXPECT_EQ(parsed_json(calls[1].body).find("params")->find("arguments") ? json::write(*parsed_json(calls[1].body).find("params")->find("arguments")) : "",
            R"({"workflowId":"wf1","executionMode":"manual","triggerNodeName":"Hook","inputs":{"webhookData":{"method":"POST","body":{"lead":"x"}}}})");
  // The expectations inside the loop do not run if the request was never sent, so the flag proves
  // that it was.
  bool toggled = false;
  for (const auto& s : n8n.stub.seen())
    if (s.target == "/rest/mcp/workflows/toggle-access") {
      toggled = true;
      EXPECT_EQ(s.method, "PATCH");
      EXPECT_EQ(s.header("cookie"), "n8n-auth=c1");
      EXPECT_EQ(parsed_json(s.body), parsed_json(R"({"availableInMCP":true,"workflowIds":["wf1"]})"));
    }
  EXPECT_TRUE(toggled);
}

TEST(N8nRun, MissingCredentialsAndBadIdsAreRefusedBeforeTheWorkflowIsRead) {
  RunN8n n8n;
  ScopedEnv url("REZ_N8N_URL", base_of(n8n.stub));
  // The first row holds both credentials and fails on the id; the other two use a good id and lack
  // one credential each.
  struct Case {
    std::map<std::string, std::string> held;
    std::string id;
    n::N8nError error;
  } cases[] = {
      {{{"api_key", "k"}, {"mcp_token", "t"}}, "a/b", n::N8nError::invalid("'a/b' is not an n8n id")},
      {{{"mcp_token", "t"}}, "wf1",
       n::N8nError::not_connected("REZ holds no n8n API key yet — connect n8n first (Settings ▸ Automations ▸ Connect)")},
      {{{"api_key", "k"}}, "wf1", n::N8nError::not_connected("REZ holds no n8n MCP token — connect n8n first")},
  };
  for (const auto& c : cases) {
    auto got = n::run_workflow(MemorySecrets(c.held), c.id, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
  // Has to stand before the next run, which does send requests to the same stub.
  EXPECT_TRUE(n8n.stub.seen().empty());
  // Without the owner's sign-in the workflow cannot be made available.
  auto no_owner = n::run_workflow(MemorySecrets({{"api_key", "k"}, {"mcp_token", "t"}}), "wf1", std::nullopt);
  // The stub's exposed is still false, since the runs above never reached it. The MCP server
  // therefore refuses this run, and the missing owner sign-in comes to light when access would
  // have to be given.
  ASSERT_FALSE(no_owner);
  EXPECT_EQ(no_owner.error().message,
            "this workflow is not available to n8n's MCP server and REZ has no owner sign-in to change that");
}

// Follows a mint from start to end: the keys listed, those with the same label deleted, the
// offered scopes read, the new key made, stored and tried out.
TEST(N8nKeys, AMintReplacesTheKeysOfItsLabelAndAsksOnlyForOfferedScopes) {
  // The stub's handler writes minted_body under this lock. The test reads it after mint_api_key
  // has returned, by which time the POST has been answered.
  std::mutex mu;
  std::string minted_body;
  HttpStub stub([&](const HttpStub::Seen& s) -> HttpStub::Reply {
    std::lock_guard lk(mu);
    if (s.method == "GET" && s.target == "/rest/api-keys")
      return {200, "application/json",
              R"({"data":{"items":[{"id":"a","label":"Rez"},{"id":"b","label":"Other"},{"id":"c","label":"Rez"}]}})"};
    if (s.method == "DELETE") return {200, "application/json", R"({"data":true})"};
    // Of the two scopes asked for below, workflow:read is offered and workflow:update is not, so
    // the minted body must hold just the first. tag:list is offered but was not asked for and
    // stays out too.
    if (s.target == "/rest/api-keys/scopes") return {200, "application/json", R"({"data":["workflow:read","tag:list"]})"};
    if (s.method == "POST" && s.target == "/rest/api-keys") {
      minted_body = s.body;
      return {200, "application/json", R"({"data":{"rawApiKey":"new-key"}})"};
    }
    // The path that tries a key: "new-key" gets a 200 and other keys a 401, which gives Works and
    // Refused at the end of the test.
    if (s.target == "/api/v1/workflows?limit=1")
      return s.header("x-n8n-api-key") == "new-key" ? HttpStub::Reply{200, "application/json", R"({"data":[]})"}
                                                     : HttpStub::Reply{401, "application/json", "{}"};
    return {404, "application/json", "{}"};
  });
  MemorySecrets secrets;
  // Built by hand from base, cookie and browser id, so the test needs no sign-in answer from the
  // stub.
  n::N8nOwnerSession s{base_of(stub), "n8n-auth=x", std::string(32, 'a')};
  auto minted = n::mint_api_key(s, secrets, "Rez", {"workflow:read", "workflow:update"}, "api_key");
  ASSERT_TRUE(minted) << minted.error().message;
  EXPECT_EQ(secrets.get("api_key"), "new-key");
  std::vector<std::string> deleted;
  for (const auto& seen : stub.seen())
    if (seen.method == "DELETE") deleted.push_back(seen.target);
  // Keys a and c carry the label "Rez" and go in the order listed; b, labelled "Other", must be
  // left alone.
  EXPECT_EQ(deleted, (std::vector<std::string>{"/rest/api-keys/a", "/rest/api-keys/c"}));
  EXPECT_EQ(parsed_json(minted_body), parsed_json(R"({"label":"Rez","scopes":["workflow:read"],"expiresAt":null})"));
  EXPECT_EQ(n::check_api_key(base_of(stub), "new-key"), n::N8nKeyCheck::Works);
  EXPECT_EQ(n::check_api_key(base_of(stub), "old"), n::N8nKeyCheck::Refused);
}

TEST(N8nKeys, OverridesAndTheVaultAddressFollowTheirSettings) {
  MemorySecrets secrets({{"api_key", "vault-key"}, {"url", "http://127.0.0.1:5999///"}});
  {
    // A value of nothing but spaces counts as no override, while " tok " below is trimmed to
    // "tok".
    ScopedEnv key("REZ_N8N_API_KEY", "  ");
    EXPECT_EQ(n::env_override("api_key"), std::nullopt);
  }
  {
    ScopedEnv key("REZ_N8N_MCP_TOKEN", " tok ");
    EXPECT_EQ(n::env_override("mcp_token"), "tok");
    EXPECT_EQ(n::env_override("owner_password"), std::nullopt);
  }
  // The override is kept between calls, so it is cleared first; otherwise an address left by an
  // earlier test could decide the outcome.
  n::set_url_override(std::nullopt);
  {
    ScopedEnv url("REZ_N8N_URL", "");
    n::load_url_from_vault(secrets);
    EXPECT_EQ(n::url_override(), std::nullopt) << "a set REZ_N8N_URL, even empty, keeps the vault's address out";
  }
  // Takes the variable away for the rest of the test, so that base_url() falls back first to its
  // default and then to the vault's address without its trailing slashes.
  ScopedEnv unset("REZ_N8N_URL", std::nullopt);
  EXPECT_EQ(n::base_url(), "http://127.0.0.1:5678");
  n::load_url_from_vault(secrets);
  EXPECT_EQ(n::base_url(), "http://127.0.0.1:5999");
  // Slashes alone trim down to nothing. Loading such an entry has to clear the override set a
  // moment ago, not keep the old address.
  ASSERT_TRUE(secrets.put("url", "///"));
  n::load_url_from_vault(secrets);
  EXPECT_EQ(n::url_override(), std::nullopt);
}

TEST(N8nExecutions, AFinishedExecutionBecomesARunsEnd) {
  HttpStub stub([](const HttpStub::Seen& s) -> HttpStub::Reply {
    if (s.target == "/api/v1/executions/78?includeData=true")
      return {200, "application/json",
              R"({"data":{"resultData":{"lastNodeExecuted":"HTTP Request","error":{"message":"timeout"}}}})"};
    // Gives a 10000-character message and no node name, to show the cuts and the wording without a
    // node.
    if (s.target == "/api/v1/executions/79?includeData=true")
      return {200, "application/json", R"({"data":{"resultData":{"error":{"message":")" + std::string(10000, 'e') + R"("}}}})"};
    return {200, "application/json", "{}"};
  });
  const auto c = n::api_client(base_of(stub), "k");
  auto ok = n::execution_outcome(c, "ab12", "77", "success");
  EXPECT_EQ(ok.summary, "n8n execution 77 succeeded");
  EXPECT_EQ(ok.links, (std::vector<n::RunLink>{{"n8n-execution", "ab12/77", "n8n execution 77"}}));
  EXPECT_FALSE(ok.failed);
  EXPECT_TRUE(stub.seen().empty()) << "a success asks nothing more";
  // The status is spelled with one l and the summary with two; a cancelled run counts as failed.
  auto cancelled = n::execution_outcome(c, "ab12", "77", "canceled");
  EXPECT_EQ(cancelled.summary, "n8n execution 77 was cancelled");
  EXPECT_TRUE(cancelled.failed);
  auto crashed = n::execution_outcome(c, "ab12", "78", "crashed");
  EXPECT_EQ(crashed.summary, "n8n execution 78 crashed at node 'HTTP Request': timeout");
  EXPECT_EQ(crashed.evidence, (std::vector<std::string>{"node: HTTP Request", "error: timeout"}));
  auto long_error = n::execution_outcome(c, "ab12", "79", "error");
  // The message is cut to 300 characters in the summary, 297 and three dots, and to 500 in the
  // evidence, 497 and three dots. With no node known, the "at node" part and the node line are
  // left out.
  EXPECT_EQ(long_error.summary, "n8n execution 79 failed: " + std::string(297, 'e') + "...");
  EXPECT_EQ(long_error.evidence, (std::vector<std::string>{"error: " + std::string(497, 'e') + "..."}));

  EXPECT_EQ(n::split_run_ref("abc/123"), std::make_pair(std::string("abc"), std::string("123")));
  // A reference needs exactly one slash with text on both sides, so a second slash, an empty half
  // or no slash gives nothing.
  for (std::string bad : {"abc/12/3", "/123", "abc/", "abc"}) EXPECT_EQ(n::split_run_ref(bad), std::nullopt) << bad;
  EXPECT_FALSE(n::is_final_status("waiting"));
  EXPECT_FALSE(n::is_final_status(""));
  EXPECT_TRUE(n::is_final_status("crashed"));
  rez::known_values::note_known_value("sekret-value-1");
  // Runs of white space shrink to one space and the noted value is replaced, so "a \n\t b" starts
  // the line as "a b". Error bodies go through the same replacement.
  EXPECT_EQ(n::summary_line("a \n\t b sekret-value-1", 100), "a b [vault:redacted]");
  EXPECT_EQ(n::error_response(n::N8nError::invalid("leaked sekret-value-1")).body.find("error")->as_string(),
            "leaked [vault:redacted]");
  // The note outlives this test unless it is taken back, and could then alter what later tests in
  // the same process see.
  rez::known_values::forget_known_value("sekret-value-1");
}

TEST(N8nExecutions, TheListComesFailedFirstWithTheFirstTenFailuresExplained) {
  std::string listing = R"({"data":[)";
  for (int i = 0; i < 15; ++i) {
    if (i) listing += ",";
    const bool failed = i % 5 != 4;  // twelve failures, three successes
    listing += R"({"id":")" + std::to_string(i) + R"(","status":")" + (failed ? "error" : "success") +
               R"(","mode":"trigger","workflowId":"w1"})";
  }
  // A sixteenth row with a numeric id and neither mode nor workflow id, to show how gaps are
  // filled in.
  listing += R"(,{"id":99,"status":"success"}]})";
  HttpStub stub([&](const HttpStub::Seen& s) -> HttpStub::Reply {
    // The question mark in the prefix keeps single executions out:
    // "/api/v1/executions/3?includeData=true" does not match here and reaches the later check.
    if (s.target.rfind("/api/v1/executions?", 0) == 0) return {200, "application/json", listing};
    if (s.target.rfind("/api/v1/workflows?", 0) == 0)
      return {200, "application/json", R"({"data":[{"id":"w1","name":"Leads"},{"id":"w2"}]})"};
    if (s.target.find("includeData=true") != std::string::npos)
      return {200, "application/json", R"({"data":{"resultData":{"lastNodeExecuted":"N"}}})"};
    if (s.target == "/api/v1/workflows/w1/deactivate") return {200, "application/json", R"({"id":"w1"})"};
    return {404, "application/json", "{}"};
  });
  ScopedEnv url("REZ_N8N_URL", base_of(stub));
  // Clears what earlier tests may have left, so that names and failure details come from this
  // stub.
  n::forget_execution_caches();
  MemorySecrets secrets({{"api_key", "k"}});
  auto got = n::list_executions(secrets, std::nullopt, std::string("w1"), 1000);
  ASSERT_TRUE(got) << got.error().message;
  const auto& rows = got->find("executions")->as_array();
  ASSERT_EQ(rows.size(), 16u);
  int explained = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Twelve failures take indexes 0 to 11, followed by the four successes: three from the loop
    // and the row with id 99.
    EXPECT_EQ(rows[i].find("status")->as_string(), i < 12 ? "error" : "success") << i;
    if (rows[i].find("error")) {
      ++explained;
      EXPECT_EQ(json::write(*rows[i].find("error")), R"({"message":null,"node":"N"})");
    }
  }
  // Twelve rows failed but ten carry an error member; the last two failures are listed without
  // one. The message inside is null because the stub names a node and gives no error text.
  EXPECT_EQ(explained, 10);
  EXPECT_EQ(rows[0].find("workflowName")->as_string(), "Leads");
  // The id stays a number as it was sent. Missing fields become null, except workflowId, which
  // becomes an empty string.
  EXPECT_EQ(json::write(rows.back()), R"({"id":99,"status":"success","mode":null,"startedAt":null,"stoppedAt":null,"workflowId":"","workflowName":null})");
  // The limit of 1000 is lowered to 250 in the request, and the 0 asked for below is raised to 1.
  EXPECT_EQ(stub.seen().front().target, "/api/v1/executions?includeData=false&limit=250&workflowId=w1");

  auto zero = n::list_executions(secrets, std::string("success"), std::nullopt, 0);
  ASSERT_TRUE(zero);
  bool asked_one = false;
  for (const auto& s : stub.seen()) asked_one |= s.target == "/api/v1/executions?includeData=false&limit=1&status=success";
  EXPECT_TRUE(asked_one);
  const auto before = stub.seen().size();
  // Both the status and the id are bad. The error names the status, so that is judged first, and
  // the unchanged count shows that nothing was sent.
  auto capital = n::list_executions(secrets, std::string("Error"), std::string("bad id"), 5);
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error(), n::N8nError::invalid("'Error' is not an execution status"));
  EXPECT_EQ(stub.seen().size(), before);

  auto off = n::set_workflow_active(secrets, "w1", false);
  ASSERT_TRUE(off);
  // The result is built from the id and the wanted state; the stub's own answer holds no active
  // member.
  EXPECT_EQ(json::write(*off), R"({"id":"w1","active":false})");
  EXPECT_EQ(stub.seen().back().target, "/api/v1/workflows/w1/deactivate");
}

}  // namespace
