// The AI section on the real program against a hosted AI service stub on
// loopback: the status and the refusals made here, the credential and the
// caller a call carries, a project bound to a tenant with its secret app
// key kept out of answers, logs and git, and bring-your-own-key refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "proc/launch/spawn.hpp"
#include "base/testing/pattern.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

// A child process plays the remote service, and its log file holds one JSON value per request with
// the method, path, query, headers and body. The member dir must stay declared before log, whose
// initializer uses it.
struct ServiceStub {
  rez::testing::TempDir dir;
  fs::path log = dir / "ai.log";
  std::optional<rez::launch::Spawned> child;
  std::string port;
  // The stub is given the log path as its argument and prints its port as the first line on
  // stdout. The blocking read doubles as the wait for it to come up.
  ServiceStub() {
    rez::launch::Command c((rez::testing::source_dir() / REZ_AI_TESTDATA "/ai-service-stub.py").string(), {log.string()});
    c.out = rez::launch::Stdio::Pipe;
    auto spawned = rez::launch::spawn_in_job_blocking(c);
    // Fatal gtest assertions cannot be used in a constructor, so a failed launch shows only as an
    // empty port. That is why each test checks the port before it uses the stub.
    if (!spawned) return;
    child.emplace(std::move(*spawned));
    // Reading one byte at a time stops exactly after the newline and takes nothing that follows
    // the port out of the pipe.
    char ch;
    while (::read(child->child.stdout_fd(), &ch, 1) == 1 && ch != '\n') port += ch;
  }
  // Reads the whole log afresh on each call, so the result is cumulative: an index such as seen[4]
  // counts from the stub's start, not from the previous call. A line that does not parse is
  // dropped, which would shift the indexes after it.
  std::vector<json::Value> seen() const {
    std::vector<json::Value> out;
    const std::string text = rez::testing::read_file(log);
    for (std::size_t at = 0; at < text.size();) {
      const auto nl = text.find('\n', at);
      // On a last line without a newline nl is npos, and npos - at is still a huge count, which
      // substr cuts to the end of the text.
      if (auto v = json::parse(text.substr(at, nl - at))) out.push_back(std::move(*v));
      at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }
};

// Selects the builtin gateway by writing the providers file into the home of a server that is
// already running; the choice is not part of its start environment.
void builtin_gateway(const kf::Served& s) {
  rez::testing::write_file(s.home.config() / "rez-zevireru/providers.json", R"({"active":{"ai_gateway":"builtin"}})");
}

// With no service configured the status still answers 200 and describes the state, while a call
// that needs the service is refused with 412, an error and a hint.
TEST(AiServiceOnKivd, WithoutASettingTheSectionSaysWhyAndSendsNothing) {
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"REZ_KEYCHAIN", "memory"}, {"REZ_GATEWAY", "off"}});
  ASSERT_TRUE(s.healthy);
  builtin_gateway(s);
  auto status = s.call("GET", "/api/ai/status");
  ASSERT_EQ(status.status, 200u) << status.body;
  EXPECT_EQ(json::write(kf::member(status.json(), "configured")), "false");
  EXPECT_EQ(kf::str(status.json(), "gatewayId"), "mossgate-gateway");
  EXPECT_EQ(kf::str(status.json(), "tokenSource"), "none");
  EXPECT_EQ(json::write(kf::member(status.json(), "gateway")), R"({"active":"builtin","hostedAvailable":false})");
  auto usage = s.call("GET", "/api/ai/usage");
  EXPECT_EQ(usage.status, 412u);
  EXPECT_EQ(kf::str(usage.json(), "error"),
            "The AI section runs on the hosted mossgate service, which belongs to the Cloudflare AI gateway; the "
            "active gateway is 'builtin'");
  EXPECT_FALSE(kf::str(usage.json(), "hint").empty());

  // The provider name is checked before the gateway. 'Groq' with a capital is not the known
  // 'groq', so it gets 400, while 'xai' passes that check and meets the builtin gateway's 412.
  auto groq = s.call("POST", "/api/ai/gateway/byok/Groq", R"({"vaultId":"v1"})");
  EXPECT_EQ(groq.status, 400u);
  EXPECT_EQ(kf::str(groq.json(), "error"),
            "unknown provider 'Groq' — known providers are anthropic, openai, google-ai-studio, groq, xai");
  auto xai = s.call("POST", "/api/ai/gateway/byok/xai", R"({"vaultId":"v1"})");
  EXPECT_EQ(xai.status, 412u);
  EXPECT_EQ(kf::str(xai.json(), "error"), "The active AI gateway ('builtin') keeps no provider keys of its own");
}

// One stub log is followed through the whole test, so the expected sizes 2, 4, 5 and 6 also prove
// that the refused calls in between sent nothing.
TEST(AiServiceOnKivd, CallsCarryTheTokenAndTheCallerAndBindAProject) {
  ServiceStub a;
  ASSERT_FALSE(a.port.empty());
  // The trailing slashes are deliberate: the stub must still see the path /v1/admin/usage, without
  // doubled slashes.
  const std::string url = "http://127.0.0.1:" + a.port + "///";
  {
    // An address without a token is refused with 412 before anything is sent, which the empty log
    // after this block confirms.
    kf::Served bare({{"MACHINE_TOKEN", kf::kToken}, {"REZ_GATEWAY", "off"}, {"AI_SERVICE_URL", url}});
    ASSERT_TRUE(bare.healthy);
    auto none = bare.call("GET", "/api/ai/usage");
    EXPECT_EQ(none.status, 412u);
    EXPECT_EQ(kf::str(none.json(), "error"), "The AI service token is not configured");
  }
  EXPECT_TRUE(a.seen().empty());

  kf::Served s({{"MACHINE_TOKEN", kf::kToken},
                {"REZ_GATEWAY", "off"},
                {"REZ_KEYCHAIN", "memory"},
                {"AI_SERVICE_URL", url},
                {"AI_SERVICE_TOKEN", "svc"}});
  ASSERT_TRUE(s.healthy);
  // Two equal calls, so that the caller's identity can be compared between them.
  for (int i = 0; i < 2; ++i) {
    auto usage = s.call("GET", "/api/ai/usage?x=1");
    EXPECT_EQ(usage.status, 200u) << usage.body;
  }
  auto seen = a.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(kf::str(seen[0], "method"), "GET");
  // The local /api/ai/usage becomes /v1/admin/usage at the service, and the query string is passed
  // on unchanged.
  EXPECT_EQ(kf::str(seen[0], "path"), "/v1/admin/usage");
  EXPECT_EQ(kf::str(seen[0], "query"), "x=1");
  const auto& h = kf::member(seen[0], "headers");
  EXPECT_EQ(kf::str(h, "authorization"), "Bearer svc");
  // The caller is named by 16 lowercase hex digits after "rez-local:". The exact value is left
  // open, but it must be the same on both calls.
  const std::string who = kf::str(h, "x-mossgate-on-behalf-of");
  EXPECT_TRUE(rez::testing::matches(who, "^rez-local:[0-9a-f]{16}$")) << who;
  EXPECT_EQ(kf::str(kf::member(seen[1], "headers"), "x-mossgate-on-behalf-of"), who);

  // A project bound to a tenant: the secret key in .dev.vars, kept out of git.
  auto made = s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const fs::path repo = kf::str(kf::member(kf::member(made.json(), "project"), "meta"), "repo");
  ASSERT_TRUE(fs::exists(repo / ".git")) << repo;
  // Carriage returns and an old key are planted here to show that binding replaces the key's line
  // in place, keeps A=1 and writes plain line feeds.
  rez::testing::write_file(repo / ".dev.vars", "A=1\r\nMOSSGATE_AI_SECRET_KEY=old\r\n");
  // An unknown project is a 404, while a known project without a binding is a 200 with a null
  // "ai".
  EXPECT_EQ(s.call("GET", "/api/ai/projects/p2").status, 404u);
  EXPECT_EQ(s.call("GET", "/api/ai/projects/p1").body, R"({"ai":null})");
  // The empty patch leaves the choices to the defaults: mode workers-ai, the single agent chat and
  // no budget limits. The tenant id and the app key come from the stub's answers.
  auto bound = kf::call(s.port, "PUT", "/api/ai/projects/p1", "{}", "ui");
  ASSERT_TRUE(bound);
  ASSERT_EQ(bound->status, 200u) << bound->body;
  EXPECT_EQ(json::write(kf::member(bound->json(), "ai")),
            R"({"tenantId":"ten_1","mode":"workers-ai","agents":["chat"],"budget":{},"appKey":"pk_1"})");
  seen = a.seen();
  // Two usage calls, then the creation of the tenant and the minting of its secret key. Reading
  // the project card in between sent nothing.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(json::write(kf::member(seen[2], "body")), R"({"slug":"p1","label":"P1","origin":"rez","originRef":"p1"})");
  EXPECT_EQ(kf::str(seen[3], "path"), "/v1/admin/tenants/ten_1/app-keys");
  EXPECT_EQ(json::write(kf::member(seen[3], "body")), R"({"kind":"secret"})");
  EXPECT_EQ(rez::testing::read_file(repo / ".dev.vars"), "A=1\nMOSSGATE_AI_SECRET_KEY=sk_sec\n");
  // With -q, git check-ignore prints nothing and exits with 0 when the path is ignored.
  EXPECT_EQ(rez::testing::run_shell("git -C '" + repo.string() + "' check-ignore -q .dev.vars").code, 0);
  // The secret key goes to the file, but neither the answer of the binding nor the server's logs
  // may show it. Only the app key pk_1 appears in answers.
  EXPECT_EQ(bound->body.find("sk_sec"), std::string::npos);
  EXPECT_EQ(s.call("GET", "/api/logs").body.find("sk_sec"), std::string::npos);
  EXPECT_EQ(s.call("GET", "/api/ai/projects/p1").body,
            R"({"ai":{"tenantId":"ten_1","mode":"workers-ai","agents":["chat"],"budget":{},"appKey":"pk_1"}})");

  // Naming another tenant is refused before any request goes out; the next entry in the log,
  // seen[4], already belongs to the patch below.
  auto other = kf::call(s.port, "PUT", "/api/ai/projects/p1", R"({"tenantId":"other"})", "ui");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 409u);
  EXPECT_EQ(kf::str(other->json(), "error"),
            "this project is already bound to tenant 'ten_1' — omit tenantId to patch it, rather than naming a different one");
  // Without tenantId a bound project patches its tenant: no second one.
  auto patched = kf::call(s.port, "PUT", "/api/ai/projects/p1", R"({"mode":"byok"})", "ui");
  ASSERT_TRUE(patched);
  ASSERT_EQ(patched->status, 200u) << patched->body;
  seen = a.seen();
  // A patch is a single request: the secret key is minted only together with a new tenant.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(kf::str(seen[4], "method"), "PATCH");
  // The mode travels nested under "keys", although both the local patch and the stored binding
  // hold it at the top level.
  EXPECT_EQ(json::write(kf::member(seen[4], "body")), R"({"keys":{"mode":"byok"}})");
  EXPECT_EQ(kf::str(kf::member(patched->json(), "ai"), "mode"), "byok");

  // A project's skills pushed to its tenant: collected here, in its order.
  auto missing = kf::call(s.port, "PUT", "/api/ai/tenants/ten_1/skills", R"({"fromProject":"nope"})", "ui");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);
  // The unknown project is refused here, so the service's log stays at five entries.
  EXPECT_EQ(a.seen().size(), 5u);
  // The escaped space must reach the service still escaped, as one path segment. The body also
  // names skills of its own, [1], but the ones collected from the project are sent instead.
  auto pushed = kf::call(s.port, "PUT", "/api/ai/tenants/ten%201/skills", R"({"fromProject":"p1","skills":[1]})", "ui");
  ASSERT_TRUE(pushed);
  seen = a.seen();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(kf::str(seen[5], "path"), "/v1/admin/tenants/ten%201/skills");
  const auto& skills = kf::member(kf::member(seen[5], "body"), "skills").as_array();
  ASSERT_FALSE(skills.empty());
  std::vector<std::string> keys;
  // The object is walked in its stored order, so this comparison fixes the order of the members as
  // well as their names.
  for (const auto& [k, _] : skills[0].as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "instructions", "files"}));
  EXPECT_EQ(json::write(kf::member(kf::member(seen[5], "body"), "subagents")), "[]");
}

// Calls to the hosted service take the proxy the environment names; a
// service on this machine is met directly, whatever the proxy settings.
TEST(AiServiceOnKivd, HostedCallsTakeTheProxyAndThisMachineIsMetDirectly) {
  // The second stub stands in for the proxy. It only has to log what reaches it, so the same
  // script serves both roles.
  ServiceStub a, proxy;
  ASSERT_FALSE(a.port.empty());
  ASSERT_FALSE(proxy.port.empty());
  const std::string via = "http://127.0.0.1:" + proxy.port;
  const std::map<std::string, std::string> proxied = {
      {"MACHINE_TOKEN", kf::kToken}, {"REZ_GATEWAY", "off"}, {"REZ_KEYCHAIN", "memory"}, {"AI_SERVICE_TOKEN", "svc"},
      {"HTTP_PROXY", via},           {"HTTPS_PROXY", via},   {"http_proxy", via},       {"https_proxy", via},
      {"NO_PROXY", ""},              {"no_proxy", ""}};
  {
    auto env = proxied;
    // A loopback address: the request must arrive at the service's stub and leave the proxy's log
    // empty, although the environment names a proxy for both schemes.
    env["AI_SERVICE_URL"] = "http://127.0.0.1:" + a.port;
    kf::Served s(env);
    ASSERT_TRUE(s.healthy);
    auto usage = s.call("GET", "/api/ai/usage");
    EXPECT_EQ(usage.status, 200u) << usage.body;
    EXPECT_EQ(a.seen().size(), 1u);
    EXPECT_TRUE(proxy.seen().empty());
  }
  {
    auto env = proxied;
    // The .test domain is reserved and has no public hosts, so only the proxy can receive this
    // call. With plain http the proxy sees the request itself rather than a CONNECT tunnel.
    env["AI_SERVICE_URL"] = "http://ai.example.test";
    kf::Served s(env);
    ASSERT_TRUE(s.healthy);
    (void)s.call("GET", "/api/ai/usage");
    // The answer to the call does not matter here; the test looks only at what the proxy was asked
    // for.
    const auto seen = proxy.seen();
    ASSERT_EQ(seen.size(), 1u);
    // A client that talks to a proxy puts the absolute URL in the request line, so the logged path
    // begins with the scheme and the host.
    EXPECT_TRUE(kf::str(seen[0], "path").starts_with("http://ai.example.test/v1/admin/usage")) << kf::str(seen[0], "path");
  }
}

// The gateway's log is fetched twice and must be booked once: the second run may find the same
// entries again but adds none.
TEST(AiServiceOnKivd, TheGatewaysCostIsReadThroughTheServiceAndBookedOnce) {
  ServiceStub a;
  ASSERT_FALSE(a.port.empty());
  kf::Served s({{"MACHINE_TOKEN", kf::kToken},
                {"REZ_GATEWAY", "off"},
                {"REZ_SPEND_GATEWAY_SYNC", "off"},
                {"AI_SERVICE_URL", "http://127.0.0.1:" + a.port},
                {"AI_SERVICE_TOKEN", "svc"},
                {"CLOUDFLARE_ACCOUNT_ID", "acct"}});
  ASSERT_TRUE(s.healthy);
  // The turn is booked before the sync, so that session s1 is already known when the gateway's
  // entries arrive; the report then counts no unknown session.
  auto turn = s.call("POST", "/api/spend/usage",
                     R"({"key":"acp-1","source":"acp","session":"s1","agentCli":"codex","gateway":"cloudflare","inputTokens":10})");
  ASSERT_EQ(turn.status, 200u) << turn.body;
  auto first = kf::call(s.port, "POST", "/api/spend/gateway/sync", "", "ui");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200u) << first->body;
  // The two fetched entries split into one added and one skipped.
  EXPECT_EQ(kf::num(first->json(), "fetched"), 2);
  EXPECT_EQ(kf::num(first->json(), "added"), 1);
  EXPECT_EQ(kf::num(first->json(), "skipped"), 1);
  // The report's six members in their order: the entries whose session no
  // turn names yet are `unknownSession`.
  EXPECT_EQ(first->body, R"({"fetched":2,"added":1,"usd":0.5,"skipped":1,"unknownSession":0,"settled":0})");
  auto again = kf::call(s.port, "POST", "/api/spend/gateway/sync", "", "ui");
  ASSERT_TRUE(again);
  EXPECT_EQ(kf::num(again->json(), "added"), 0) << again->body;
  const auto seen = a.seen();
  // The number of requests is left open; only the first one is fixed, as page 1 with 50 entries
  // per page.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(kf::str(seen[0], "path"), "/v1/admin/logs");
  EXPECT_EQ(kf::str(seen[0], "query"), "page=1&perPage=50");
}

}  // namespace

namespace {

// Here the stub plays the Cloudflare API. The key may appear in the bodies sent to the store, but
// in no answer to the client.
TEST(AiServiceOnKivd, AProviderKeyGoesToTheCloudflareSecretsStoreNeverInClear) {
  ServiceStub cf;
  ASSERT_FALSE(cf.port.empty());
  kf::Served s({{"MACHINE_TOKEN", kf::kToken},
                {"REZ_GATEWAY", "off"},
                {"REZ_KEYCHAIN", "memory"},
                {"REZ_SPEND_GATEWAY_SYNC", "off"},
                {"REZ_CLOUDFLARE_API_BASE", "http://127.0.0.1:" + cf.port},
                {"CLOUDFLARE_API_TOKEN", "cf-token"},
                {"CLOUDFLARE_ACCOUNT_ID", "acct"},
                {"CLOUDFLARE_SECRETS_STORE_ID", "store"}});
  ASSERT_TRUE(s.healthy);
  rez::testing::write_file(s.home.config() / "rez-zevireru/providers.json", R"({"active":{"ai_gateway":"cloudflare"}})");
  // The ACP route takes no vault id, it looks up acp/openai by itself, so before a key is saved it
  // answers 412 and names the missing entry.
  auto none = kf::call(s.port, "POST", "/api/ai/gateway/byok-acp/openai", "", "ui");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 412u);
  EXPECT_EQ(kf::str(none->json(), "error"), "no ACP key acp/openai in the vault");
  // The ACP route knows fewer providers than the plain one: groq is a 404 here, yet it is accepted
  // by the byok route further down.
  EXPECT_EQ(kf::call(s.port, "POST", "/api/ai/gateway/byok-acp/groq", "", "ui")->status, 404u);
  ASSERT_EQ(kf::call(s.port, "PUT", "/api/acp/keys/openai", R"({"value":"sk-test-0123456789abcdef"})", "ui")->status, 200u);
  // The byok route refers to a key by its vault id, so the id is looked up in the list of saved
  // keys.
  const json::Value keys = s.call("GET", "/api/acp/keys").json();
  std::string vault_id;
  for (const auto& p : kf::member(keys, "providers").as_array())
    if (kf::str(p, "provider") == "openai") vault_id = kf::str(p, "vaultId");
  ASSERT_FALSE(vault_id.empty());

  const std::string key = "sk-test-0123456789abcdef";
  const std::string body = R"({"vaultId":")" + vault_id + R"("})";
  // The vault entry was saved for openai but is stored under xai: the secret's name follows the
  // provider in the path, not the entry the value comes from.
  auto stored = kf::call(s.port, "POST", "/api/ai/gateway/byok/xai", body, "ui");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->status, 200u) << stored->body;
  EXPECT_EQ(kf::str(stored->json(), "name"), "mossgate-gateway_xai_default");
  EXPECT_EQ(stored->body.find("sk-test"), std::string::npos);
  // A name that merely holds the wanted one is another secret: this one is
  // made anew; the store's "created" is the answer's created_at.
  EXPECT_EQ(json::write(kf::member(stored->json(), "secret")),
            R"({"id":"sec_1","name":"mossgate-gateway_xai_default","comment":"mossgate-ai BYOK — )"
            R"(mossgate-gateway_xai_default","created_at":"2026-12-28T10:00:00Z"})");
  // Stored again, the same secret is replaced, not made a second time.
  auto again = kf::call(s.port, "POST", "/api/ai/gateway/byok/xai", body, "ui");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200u) << again->body;
  EXPECT_EQ(kf::str(kf::member(again->json(), "secret"), "id"), "sec_1");
  EXPECT_EQ(again->body.find("sk-test"), std::string::npos);
  auto acp = kf::call(s.port, "POST", "/api/ai/gateway/byok-acp/openai", "", "ui");
  ASSERT_TRUE(acp);
  ASSERT_EQ(acp->status, 200u) << acp->body;
  EXPECT_EQ(kf::str(acp->json(), "acp"), "openai");
  EXPECT_EQ(kf::str(kf::member(acp->json(), "secret"), "id"), "sec_2");

  // The store's refusals are Cloudflare's sentence with its code, as 502;
  // nothing is written after a failed search.
  struct Refusal {
    // The first two providers are refused at the search and the third at the write, as the
    // expected requests below show. A code that is a string is kept in quotes within the sentence.
    const char* provider;
    const char* sentence;
  } refusals[] = {
      {"groq", "Authentication error (10000)"},
      {"anthropic", "Cloudflare request failed (500)"},
      {"google-ai-studio", "quota reached (\"x1\")"},
  };
  for (const auto& r : refusals) {
    auto a = kf::call(s.port, "POST", std::string("/api/ai/gateway/byok/") + r.provider, body, "ui");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 502u) << r.provider << ": " << a->body;
    EXPECT_EQ(kf::str(a->json(), "error"), r.sentence) << r.provider;
    EXPECT_EQ(a->body.find("sk-test"), std::string::npos) << r.provider;
  }

  const std::string collection = "/accounts/acct/secrets_store/stores/store/secrets";
  // The whole exchange in order, ten requests. A search comes before each write: a miss leads to
  // POST on the collection, a hit to PATCH on the secret's id. The 412 and 404 answers above left
  // no request.
  struct Seen {
    const char* method;
    std::string path, query;
  } expected[] = {
      {"GET", collection, "search=mossgate-gateway_xai_default"},
      {"POST", collection, ""},
      {"GET", collection, "search=mossgate-gateway_xai_default"},
      {"PATCH", collection + "/sec_1", ""},
      {"GET", collection, "search=mossgate-gateway_openai_default"},
      {"POST", collection, ""},
      {"GET", collection, "search=mossgate-gateway_groq_default"},
      {"GET", collection, "search=mossgate-gateway_anthropic_default"},
      {"GET", collection, "search=mossgate-gateway_google-ai-studio_default"},
      {"POST", collection, ""},
  };
  const auto seen = cf.seen();
  ASSERT_EQ(seen.size(), std::size(expected));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(kf::str(seen[i], "method"), expected[i].method) << i;
    EXPECT_EQ(kf::str(seen[i], "path"), expected[i].path) << i;
    EXPECT_EQ(kf::str(seen[i], "query"), expected[i].query) << i;
    EXPECT_EQ(kf::str(kf::member(seen[i], "headers"), "authorization"), "Bearer cf-token") << i;
  }
  // Creating takes an array, here with one secret in it, and this body carries the key in clear to
  // the store.
  EXPECT_EQ(json::write(kf::member(seen[1], "body")),
            R"([{"name":"mossgate-gateway_xai_default","value":")" + key +
                R"(","scopes":["ai_gateway"],"comment":"mossgate-ai BYOK — mossgate-gateway_xai_default"}])");
  // Replacing takes a single object without a name, because the path already identifies the
  // secret.
  EXPECT_EQ(json::write(kf::member(seen[3], "body")),
            R"({"value":")" + key + R"(","scopes":["ai_gateway"],"comment":"mossgate-ai BYOK — mossgate-gateway_xai_default"})");
  EXPECT_EQ(kf::str(kf::member(seen[5], "body").as_array()[0], "name"), "mossgate-gateway_openai_default");
  EXPECT_EQ(kf::str(kf::member(seen[5], "body").as_array()[0], "value"), key);
}

}  // namespace
