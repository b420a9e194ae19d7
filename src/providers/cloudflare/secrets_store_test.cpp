// The Secrets Store's call before and without a peer: the credentials,
// then the store's id, each missing one its own 412 with where to add it,
// and a store that does not answer a 502 naming Cloudflare. (Its exchanges
// with a store are the AI gateway's key routes' tests, on the real kivd.)
#include "providers/cloudflare/secrets_store.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"

namespace rez::cloudflare::secrets_store {
namespace {

env::Lookup only(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Before anything goes to the Secrets Store: the credentials, then the
// store's id (blank counts as unset), each missing one its own 412 with
// where to add it; a store that does not answer is a 502 naming Cloudflare.
TEST(CloudflareSecretsStore, CredentialsAndAStoreBeforeAnythingIsSent) {
  const std::string creds_hint =
      "Add CLOUDFLARE_API_TOKEN and CLOUDFLARE_ACCOUNT_ID in Settings → Secrets (vault, service \"cloudflare\"), or set "
      "them as environment variables for a headless seat.";
  const std::string store_hint =
      "Add CLOUDFLARE_SECRETS_STORE_ID in Settings → Secrets (vault, service \"cloudflare\"), or set it as an "
      "environment variable for a headless seat.";
  const std::map<std::string, std::string> base = {{"REZ_KEYCHAIN", "memory"}, {"REZ_AI_IGNORE_VAULT", "1"}};
  struct Case {
    std::map<std::string, std::string> vars;
    std::uint16_t status;
    std::string error, hint;
  } cases[] = {
      {{}, 412, "Cloudflare is not configured", creds_hint},
      {{{"CLOUDFLARE_API_TOKEN", "t"}}, 412, "Cloudflare is not configured", creds_hint},
      {{{"CLOUDFLARE_API_TOKEN", "t"}, {"CLOUDFLARE_ACCOUNT_ID", "  "}}, 412, "Cloudflare is not configured", creds_hint},
      {{{"CLOUDFLARE_API_TOKEN", "t"}, {"CLOUDFLARE_ACCOUNT_ID", "a"}}, 412, "The Cloudflare Secrets Store is not configured",
       store_hint},
      {{{"CLOUDFLARE_API_TOKEN", "t"}, {"CLOUDFLARE_ACCOUNT_ID", "a"}, {"CLOUDFLARE_SECRETS_STORE_ID", " "}}, 412,
       "The Cloudflare Secrets Store is not configured", store_hint},
      // Port 9 on loopback: nothing listens there.
      {{{"CLOUDFLARE_API_TOKEN", "t"}, {"CLOUDFLARE_ACCOUNT_ID", "a"}, {"CLOUDFLARE_SECRETS_STORE_ID", "s"},
        {"REZ_CLOUDFLARE_API_BASE", "http://127.0.0.1:9/"}},
       502, "could not reach Cloudflare: ", ""},
  };
  for (const auto& c : cases) {
    auto vars = base;
    vars.insert(c.vars.begin(), c.vars.end());
    env::ScopedLookup env(only(vars));
    auto a = store_key("mossgate-gateway_xai_default", "sk-never-sent");
    ASSERT_FALSE(a);
    const std::string body = json::write(json::Value(a.error().body));
    EXPECT_EQ(a.error().status, c.status) << body;
    const json::Value* error = a.error().body.find("error");
    ASSERT_TRUE(error && error->is_string()) << body;
    EXPECT_TRUE(error->as_string().starts_with(c.error)) << body;
    const json::Value* hint = a.error().body.find("hint");
    EXPECT_EQ(hint && hint->is_string() ? hint->as_string() : std::string(), c.hint) << body;
    EXPECT_EQ(body.find("sk-never-sent"), std::string::npos) << body;
  }
}

// Against a store: a name the search does not find is made (a list holding
// one secret), one it finds is replaced by its id, and the answer is taken
// from what Cloudflare wrote back: the first of a list, nulls for an empty
// list or missing members, never the value; a refusal is Cloudflare's
// message with its code.
TEST(CloudflareSecretsStore, MadeOrReplacedAndAnsweredFromWhatCameBack) {
  struct Case {
    const char* what;
    std::string search, write;  // the answers to the GET and to the write
    int write_status;
    std::string method, target_tail, body_or_error;
  } cases[] = {
      {"made, answered by the first of a list", R"({"success":true,"result":[{"name":"other","id":"x"}]})",
       R"({"success":true,"result":[{"id":"s-1","name":"K","comment":"c","created":"2027-01-01T00:00:00Z"},{"id":"s-2"}]})",
       200, "POST", "/secrets", R"({"id":"s-1","name":"K","comment":"c","created_at":"2027-01-01T00:00:00Z"})"},
      {"made, an empty list comes back", R"({"success":true,"result":[]})", R"({"success":true,"result":[]})", 200,
       "POST", "/secrets", R"({"id":null,"name":null,"comment":null,"created_at":null})"},
      {"replaced by the id the search found", R"({"success":true,"result":[{"name":"K","id":"a b"}]})",
       R"({"success":true,"result":{"id":"a b","name":"K"}})", 200, "PATCH", "/secrets/a%20b",
       R"({"id":"a b","name":"K","comment":null,"created_at":null})"},
      {"a refusal", R"({"success":true,"result":[]})",
       R"({"success":false,"errors":[{"code":1001,"message":"store is full"}]})", 400, "POST", "/secrets",
       "store is full (1001)"},
  };
  for (const auto& c : cases) {
    testing::HttpStub stub([&](const testing::HttpStub::Seen& s) {
      testing::HttpStub::Reply r;
      r.body = s.method == "GET" ? c.search : c.write;
      if (s.method != "GET") r.status = c.write_status;
      return r;
    });
    env::ScopedLookup env(
        only({{"REZ_CLOUDFLARE_API_BASE", "http://127.0.0.1:" + std::to_string(stub.port()) + "/client/v4"}}));
    auto a = put_secret(Credentials{"tok", "acc", "env"}, "st", "K", "sk-value");
    const auto seen = stub.seen();
    ASSERT_EQ(seen.size(), 2u) << c.what;
    EXPECT_EQ(seen[0].method, "GET") << c.what;
    EXPECT_EQ(seen[0].target, "/client/v4/accounts/acc/secrets_store/stores/st/secrets?search=K") << c.what;
    EXPECT_EQ(seen[1].method, c.method) << c.what;
    EXPECT_EQ(seen[1].target, "/client/v4/accounts/acc/secrets_store/stores/st" + c.target_tail) << c.what;
    EXPECT_EQ(seen[1].header("authorization"), "Bearer tok") << c.what;
    const std::string want_body =
        c.method == "POST"
            ? R"([{"name":"K","value":"sk-value","scopes":["ai_gateway"],"comment":"mossgate-ai BYOK — K"}])"
            : R"({"value":"sk-value","scopes":["ai_gateway"],"comment":"mossgate-ai BYOK — K"})";
    EXPECT_EQ(seen[1].body, want_body) << c.what;
    if (c.write_status == 200) {
      ASSERT_TRUE(a) << c.what << ": " << json::write(json::Value(a.error().body));
      EXPECT_EQ(json::write(*a), c.body_or_error) << c.what;
    } else {
      ASSERT_FALSE(a) << c.what;
      EXPECT_EQ(a.error().status, 502) << c.what;
      const json::Value* e = a.error().body.find("error");
      EXPECT_EQ(e && e->is_string() ? e->as_string() : "", c.body_or_error) << c.what;
    }
  }
}

}  // namespace
}  // namespace rez::cloudflare::secrets_store
