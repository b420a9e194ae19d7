// The Secrets Store's call before and without a peer: the credentials,
// then the store's id, each missing one its own 412 with where to add it,
// and a store that does not answer a 502 naming Cloudflare. (Its exchanges
// with a store are the AI gateway's key routes' tests, on the real kivd.)
#include "providers/cloudflare/secrets_store.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/env/env.hpp"
#include "base/json/write.hpp"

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

}  // namespace
}  // namespace rez::cloudflare::secrets_store
