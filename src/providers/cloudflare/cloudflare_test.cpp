// The settings from the environment and from a real vault file in a
// private configuration folder.
#include "providers/cloudflare/cloudflare.hpp"

#include <gtest/gtest.h>

#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "secrets/vault/local_file.hpp"

namespace rez::cloudflare {
namespace {

// Walks from no settings to a complete pair, adding one source at a time. Later ScopedEnv objects
// for the same variable override earlier ones and are undone in reverse order at the end.
TEST(CloudflareSettings, EnvironmentFirstThenTheVault) {
  testing::TempDir t;
  testing::ScopedEnv keychain("REZ_KEYCHAIN", "memory");
  testing::ScopedEnv config("XDG_CONFIG_HOME", t.path().string());
  // Both variables are unset first, so credentials on the developer's machine cannot reach the
  // test.
  testing::ScopedEnv token("CLOUDFLARE_API_TOKEN", std::nullopt);
  testing::ScopedEnv account("CLOUDFLARE_ACCOUNT_ID", std::nullopt);
  EXPECT_EQ(setting("CLOUDFLARE_API_TOKEN"), std::nullopt);
  EXPECT_FALSE(credentials());

  // The space and the newline around the stored token must be trimmed on reading.
  ASSERT_TRUE(vault::store_entry("cloudflare", "CLOUDFLARE_API_TOKEN", " vault-token\n", std::nullopt, {}));
  EXPECT_EQ(setting("CLOUDFLARE_API_TOKEN"), "vault-token");
  EXPECT_FALSE(credentials()) << "the account id is still missing";
  ASSERT_TRUE(vault::store_entry("cloudflare", "CLOUDFLARE_ACCOUNT_ID", "   ", std::nullopt, {}));
  EXPECT_FALSE(credentials()) << "a blank vault value is none";
  // An entry of the right name under another service must not fill the gap.
  ASSERT_TRUE(vault::store_entry("other", "CLOUDFLARE_ACCOUNT_ID", "wrong-service", std::nullopt, {}));
  EXPECT_FALSE(credentials());

  // Completes the pair from two sources: the token comes from the vault, the account id from the
  // environment.
  testing::ScopedEnv from_env("CLOUDFLARE_ACCOUNT_ID", "  acct-env ");
  auto both = credentials();
  ASSERT_TRUE(both);
  EXPECT_EQ(both->api_token, "vault-token");
  EXPECT_EQ(both->account_id, "acct-env");
  testing::ScopedEnv env_token("CLOUDFLARE_API_TOKEN", "env-token");
  EXPECT_EQ(credentials()->api_token, "env-token") << "the environment wins";
  testing::ScopedEnv blank("CLOUDFLARE_API_TOKEN", " ");
  EXPECT_EQ(credentials()->api_token, "vault-token") << "a blank variable falls back to the vault";
}

}  // namespace
}  // namespace rez::cloudflare
