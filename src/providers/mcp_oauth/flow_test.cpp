// The sign-in's working parts that need no network: the stand-in address,
// endpoints and server addresses, token keys, the PKCE pieces, ID tokens,
// the sign-ins waiting for their callback and the access tokens in memory.
#include "providers/mcp_oauth/flow.hpp"

#include <gtest/gtest.h>

#include "base/env/env.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "service/known_values/known_values.hpp"

namespace rez::mcp_oauth {
namespace {

// The accepted rows show outer spaces and trailing slashes removed and the brackets of [::1] kept.
// The refused ones are https even to this machine, a host that only begins like a local one, a
// user part, another address, another scheme and an empty value.
TEST(McpOauthFlow, StandInOnlyOnPlainHttpToThisMachine) {
  const struct {
    const char* value;
    std::optional<std::string> base;
  } cases[] = {
      {"http://127.0.0.1:9000/", "http://127.0.0.1:9000"},
      {"  http://localhost:9000//  ", "http://localhost:9000"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"https://127.0.0.1:9000", std::nullopt},
      {"http://127.0.0.1.evil.example:9000", std::nullopt},
      {"http://user@127.0.0.1:9000", std::nullopt},
      {"http://10.0.0.1:9000", std::nullopt},
      {"ftp://localhost", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The variable is read again at each call, so each row sees its own value and the scope takes
    // it back afterwards.
    testing::ScopedEnv e("REZ_MCP_OAUTH_STANDIN", std::string(c.value));
    EXPECT_EQ(stand_in_base(), c.base) << c.value;
  }
}

TEST(McpOauthFlow, EndpointsServersAndTokenKeys) {
  const McpOauthProvider& g = *find_provider("google");
  const McpOauthProvider& m = *find_provider("microsoft");
  Connection mc;
  mc.id = "microsoft";
  {
    testing::ScopedEnv e("REZ_MCP_OAUTH_STANDIN", std::nullopt);
    // The connection has no tenant yet, so the path gets "common"; the tenant set below is put in
    // as it stands.
    auto ep = endpoints(m, mc);
    EXPECT_EQ(ep.authorize, "https://login.microsoftonline.com/common/oauth2/v2.0/authorize");
    EXPECT_FALSE(ep.revoke);
    mc.tenant = "00000000-0000-0000-0000-000000000000";
    EXPECT_EQ(server_url(m, *find_product(m, "mail"), mc),
              "https://agent365.svc.cloud.microsoft/agents/tenants/00000000-0000-0000-0000-000000000000/servers/"
              "mcp_MailTools");
    EXPECT_EQ(endpoints(g, Connection{}).revoke, "https://oauth2.googleapis.com/revoke");
  }
  {
    // The slash at the end is dropped before the paths are joined, so no double slash appears.
    testing::ScopedEnv e("REZ_MCP_OAUTH_STANDIN", std::string("http://127.0.0.1:9/"));
    EXPECT_EQ(endpoints(g, Connection{}).authorize, "http://127.0.0.1:9/google/authorize");
    EXPECT_EQ(endpoints(m, mc).revoke, "http://127.0.0.1:9/microsoft/revoke");
    EXPECT_EQ(server_url(g, *find_product(g, "gmail"), Connection{}), "http://127.0.0.1:9/mcp/google/gmail");
  }
  // One key per provider, except Microsoft's per-resource tokens.
  EXPECT_EQ(token_key(g, "gmail", Connection{}).key, "google");
  // Empty scopes go with the one-key-per-provider case.
  EXPECT_TRUE(token_key(g, "gmail", Connection{}).scopes.empty());
  EXPECT_EQ(token_key(m, std::nullopt, mc).key, "microsoft");
  // An unknown product falls back to the provider's own key and is not an error.
  EXPECT_EQ(token_key(m, "nothing", mc).key, "microsoft");
  EXPECT_EQ(token_key(m, "mail", mc).key, "microsoft|ea9ffc3e-8a23-4a7d-836d-234d7c7565c1");
  // Both products' scopes name the same resource, so one access token serves the two.
  EXPECT_EQ(token_key(m, "teams", mc).key, token_key(m, "mail", mc).key);
  // Choosing write adds the write scope to the list but leaves the key alone, since the resource
  // comes from the first read scope.
  mc.products["work-iq"] = ProductChoice{"write", {}};
  const TokenKey iq = token_key(m, "work-iq", mc);
  EXPECT_EQ(iq.key, "microsoft|fdcc1f02-fc51-4226-8753-f668596af7f7");
  EXPECT_EQ(iq.scopes.size(), 3u) << "read scopes, then the write scope";
}

TEST(McpOauthFlow, PkceFormsAndIdTokens) {
  // A fixed pair checks the hash and the encoding together, including '-' and '_' in place of '+'
  // and '/'.
  EXPECT_EQ(s256("dBjftJeZ4CVP-mJ92K9p1ln6ZhUlpz8DzKZSw4eBkr4"), "h5sC-453mZSKn7OuJTfhdN8_scO1aQRhVaCxdSiNRkw");
  // 32 bytes are 256 bits at six per character, so 42 full characters and one partial, with no '='
  // behind them.
  EXPECT_EQ(base64url(std::string(32, '\xff')).size(), 43u);
  Connection c;
  c.client_id = "a b&c";
  EXPECT_EQ(form_text(client_form(c, std::nullopt)), "client_id=a+b%26c");
  EXPECT_EQ(form_text(client_form(c, std::string("s=1"))), "client_id=a+b%26c&client_secret=s%3D1");
  const struct {
    std::string token;
    std::optional<std::string> account;
  } tokens[] = {
      {"h.eyJlbWFpbCI6ICJhbm5AZXhhbXBsZS5jb20ifQ.sig", "ann@example.com"},
      {"h.eyJlbWFpbCI6IDcsICJwcmVmZXJyZWRfdXNlcm5hbWUiOiAicEB4IiwgInVwbiI6ICJ1In0==.sig", "p@x"},
      {"no-dots", std::nullopt},
      {"h.!!!.sig", std::nullopt},
      {"h.WzFd.sig", std::nullopt},  // [1]: not an object
  };
  // The rows cover a plain payload, one with padding still on it, a token without dots, characters
  // outside the alphabet, and JSON that is not an object.
  for (const auto& t : tokens) EXPECT_EQ(identity_from_id_token(t.token), t.account) << t.token;
}

TEST(McpOauthFlow, PendingSignInsAreUsedOnceAndForgottenAtTenMinutes) {
  rez::testing::TempDir t;
  // A connections file of its own makes the test start without any connection, which the second
  // refusal below needs.
  testing::ScopedEnv e("REZ_MCP_OAUTH_FILE", std::string((t / "mcp-oauth.json").string()));
  // Provider ids are matched with their case, so "Google" is unknown while "google" is found.
  EXPECT_EQ(begin_sign_in("Google", "r").error().sentence, "no such provider: Google");
  EXPECT_EQ(begin_sign_in("google", "r").error().sentence, "Google Workspace is not set up yet: save its client first");
  // An empty products map saves a client with nothing chosen, which is enough to get past the
  // setup check and meet the next one.
  ASSERT_TRUE(upsert_connection(
      {"google", std::string("abc"), std::nullopt, std::nullopt, std::map<std::string, std::string>{}}));
  EXPECT_EQ(begin_sign_in("google", "r").error().sentence, "choose at least one product first");
  ASSERT_TRUE(upsert_connection(
      {"google", std::nullopt, std::nullopt, std::nullopt, std::map<std::string, std::string>{{"gmail", "read"}}}));
  // Two starts for one provider wait side by side, each under its own state.
  auto a = begin_sign_in("google", "http://127.0.0.1:7/api/mcp-oauth/callback");
  auto b = begin_sign_in("google", "http://127.0.0.1:7/api/mcp-oauth/callback");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->state, b->state);
  EXPECT_EQ(a->state.size(), 43u);
  EXPECT_EQ(a->state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_TRUE(
      a->url.starts_with("https://accounts.google.com/o/oauth2/v2/auth?client_id=abc&redirect_uri=http%3A%2F%2F"
                         "127.0.0.1%3A7%2Fapi%2Fmcp-oauth%2Fcallback&response_type=code&scope="))
      << a->url;
  // The provider's extra parameters come directly behind the PKCE ones.
  EXPECT_NE(a->url.find("&code_challenge_method=S256&access_type=offline&prompt=consent"), std::string::npos) << a->url;
  // No sign-in has been completed, so there is no account to suggest.
  EXPECT_EQ(a->url.find("login_hint"), std::string::npos);

  auto p = claim_pending(a->state);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->provider, "google");
  EXPECT_EQ(p->verifier.size(), 43u);
  // Ties the two halves together: the hash of the claimed verifier is the challenge that was sent
  // in the address.
  EXPECT_NE(a->url.find("code_challenge=" + s256(p->verifier) + "&"), std::string::npos);
  EXPECT_FALSE(claim_pending(a->state)) << "a state is good once";

  // At 599 s this sign-in has less than a second left, so the steps up to its claim must stay
  // quick. It also has to outlive the sweep that the next start makes.
  age_pending_for_test(b->state, std::chrono::seconds(599));
  auto c = begin_sign_in("google", "x");
  ASSERT_TRUE(c);
  age_pending_for_test(c->state, std::chrono::seconds(600));
  EXPECT_TRUE(claim_pending(b->state)) << "599 s old is still good";
  EXPECT_FALSE(claim_pending(c->state)) << "600 s old is forgotten";
  // take_pending does not sweep, so false here shows that the claims above really took the entry
  // out of the table.
  EXPECT_FALSE(take_pending(c->state));
}

TEST(McpOauthFlow, AccessTokensKeepAMinuteInHandAndAreForgottenByProvider) {
  store_access_token("microsoft", "t1", 3600);
  // Without a stated lifetime the token gets 3000 s, well beyond the minute held back.
  store_access_token("microsoft|res", "t2", std::nullopt);
  store_access_token("microsoftx", "t3", 3600);
  store_access_token("google", "short", 60);
  EXPECT_EQ(cached_access_token("microsoft"), "t1");
  EXPECT_EQ(cached_access_token("microsoft|res"), "t2");
  EXPECT_FALSE(cached_access_token("google")) << "exactly 60 s left is not enough";
  forget_access_tokens("microsoft");
  EXPECT_FALSE(cached_access_token("microsoft"));
  EXPECT_FALSE(cached_access_token("microsoft|res"));
  // The name begins with "microsoft" but has no '|' behind it, so it belongs to another provider
  // and stays.
  EXPECT_EQ(cached_access_token("microsoftx"), "t3");
}

// A held access token is hidden from what is logged; one replaced or
// forgotten is no longer held, so the hidden values do not pile up.
TEST(McpOauthFlow, HeldAccessTokensAreHiddenFromLogs) {
  store_access_token("google|redact", "at-redact-1", 3600);
  EXPECT_EQ(known_values::redact_known_values("Bearer at-redact-1"), "Bearer [vault:redacted]");
  store_access_token("google|redact", "at-redact-2", 3600);
  // Storing the second token under the same key released the first, which now passes through
  // unchanged.
  EXPECT_EQ(known_values::redact_known_values("at-redact-1 at-redact-2"), "at-redact-1 [vault:redacted]");
  // The bare provider id reaches the key "google|redact" through its prefix.
  forget_access_tokens("google");
  EXPECT_EQ(known_values::redact_known_values("at-redact-2"), "at-redact-2");
}

}  // namespace
}  // namespace rez::mcp_oauth
