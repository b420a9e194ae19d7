// Where the artifacts host's and the Git server's connections are found:
// server addresses, wrangler's login files in a temporary home, and the
// vault (its memory keychain) against the environment.
#include <gtest/gtest.h>

#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "repo/repos/connections.hpp"
#include "secrets/vault/local_file.hpp"
#include "secrets/vault/vault.hpp"

namespace rez::repos {
namespace {

namespace fs = std::filesystem;

TEST(RepoConnections, ServerAddresses) {
  const std::string plain = "the address must be a plain http(s)://host[:port] with no spaces or credentials in it";
  const std::string scheme = "the address must start with http:// or https://";
  struct Case {
    const char* in;
    std::string out;  // the address, or the sentence
    bool ok;
  } cases[] = {
      {"  https://git.example.org:3000/api/v1/ ", "https://git.example.org:3000", true},
      {"https://example.org/gitea//", "https://example.org/gitea", true},
      {"http://host", "http://host", true},
      {"HTTPS://host", scheme, false},
      {"ftp://host", scheme, false},
      {"https://", plain, false},
      {"https://user:pw@host", plain, false},
      {"https://host /x", plain, false},
      {"https://host\x7f", plain, false},
  };
  for (const auto& c : cases) {
    auto got = normalize_server_address(c.in);
    // Stops the test here on a mismatch, since the next line reads the value or the error by what
    // c.ok promises.
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *got : got.error().message, c.out) << c.in;
  }
}

// Only a double-quoted value on a line with exactly this key counts. An unclosed quote does not
// end the search, so the sixth row goes on to "second", and an empty pair of quotes gives an empty
// string rather than no value.
TEST(RepoConnections, QuotedValues) {
  struct Case {
    const char* text;
    std::optional<std::string> value;
  } cases[] = {
      {"oauth_token = \"abc\"\n", "abc"},
      {"oauth_token = \"abc\" # note\r\n", "abc"},
      {"oauth_token = 'abc'\n", std::nullopt},
      {"oauth_token = abc\n", std::nullopt},
      {"token = \"abc\"\n", std::nullopt},
      {"oauth_token = \"open\nx = 1\noauth_token = \"second\"", "second"},
      {"oauth_token = \"\"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toml_string_value(c.text, "oauth_token"), c.value) << c.text;
}

TEST(RepoConnections, WranglerLoginsDecideByTheFirstFileWithAToken) {
  testing::TempDir home;
  // HOME and XDG_CONFIG_HOME both point into the temporary folder, so a real login on the machine
  // running the test cannot change the result.
  testing::ScopedEnv h("HOME", home.path().string());
  testing::ScopedEnv x("XDG_CONFIG_HOME", (home / "xdg").string());
  testing::ScopedEnv w("WRANGLER_HOME", std::nullopt);
  const fs::path under_xdg = home / "xdg/.wrangler/config/default.toml";
  const fs::path under_home = home / ".config/.wrangler/config/default.toml";
  auto candidates = wrangler_config_candidates();
  // At least two, not exactly two, because a candidate under ~/Library/Preferences may follow
  // these.
  ASSERT_GE(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], under_xdg);
  EXPECT_EQ(candidates[1], under_home);
  EXPECT_FALSE(wrangler_signed_in());

  const std::int64_t now = 1900000000;  // 2030-03-17T17:46:40Z
  testing::write_file(under_home, "oauth_token = \"w-tok\"\nexpiration_time = \"2030-03-17T18:46:40.123Z\"\n");
  EXPECT_TRUE(wrangler_signed_in());
  // The file's expiry is 3600 seconds after now, well past the 30 second margin, and its fraction
  // of a second does not stop it from being read.
  EXPECT_EQ(wrangler_token(now), "w-tok");
  // Twenty seconds ahead is too close.
  EXPECT_EQ(wrangler_token(1900000000 + 3600 - 20), std::nullopt);
  // The first file with a token decides alone, even when expired.
  testing::write_file(under_xdg, "oauth_token = \"old\"\nexpiration_time = \"2020-01-01T00:00:00Z\"\n");
  // The file under .config still holds a token valid at this time, but the one under xdg is read
  // first and its expired token ends the search.
  EXPECT_EQ(wrangler_token(now), std::nullopt);
  // Being signed in ignores the expiry, which is how a status can tell an expired login from none.
  EXPECT_TRUE(wrangler_signed_in());
  // WRANGLER_HOME alone counts when set.
  testing::ScopedEnv only("WRANGLER_HOME", (home / "wh").string());
  // The path under WRANGLER_HOME has no .wrangler folder in it, unlike the other candidates.
  EXPECT_EQ(wrangler_config_candidates(), std::vector<fs::path>{home / "wh/config/default.toml"});
  EXPECT_FALSE(wrangler_signed_in());
}

// Sources are added and removed one at a time, so each check shows which one wins among those
// present. The memory keychain and the temporary folders keep the machine's own entries out.
TEST(RepoConnections, ArtifactsCredentialOrder) {
  testing::TempDir home;
  testing::ScopedEnv h("HOME", home.path().string());
  testing::ScopedEnv x("XDG_CONFIG_HOME", (home / "cfg").string());
  testing::ScopedEnv d("XDG_DATA_HOME", (home / "data").string());
  testing::ScopedEnv k("REZ_KEYCHAIN", "memory");
  testing::ScopedEnv w("WRANGLER_HOME", (home / "wh").string());
  testing::ScopedEnv t("CLOUDFLARE_API_TOKEN", std::nullopt);
  testing::ScopedEnv a("CLOUDFLARE_ACCOUNT_ID", std::nullopt);
  EXPECT_FALSE(find_artifacts_credentials());
  {
    // A token without an account id anywhere is no credential.
    testing::ScopedEnv tok("CLOUDFLARE_API_TOKEN", "env-tok");
    EXPECT_FALSE(find_artifacts_credentials());
    // The account id saved here with the environment's token: source env.
    ASSERT_TRUE(vault::store_entry("cloudflare-artifacts", "account_id", "acc-saved", std::nullopt, {}));
    auto cr = find_artifacts_credentials();
    ASSERT_TRUE(cr);
    EXPECT_EQ(cr->source, "env");
    EXPECT_EQ(cr->account_id, "acc-saved");
    EXPECT_EQ(cr->api_token, "env-tok");
    // A token saved here comes before the environment's.
    ASSERT_TRUE(vault::store_entry("cloudflare-artifacts", "api_token", " saved-tok ", std::nullopt, {}));
    cr = find_artifacts_credentials();
    ASSERT_TRUE(cr);
    EXPECT_EQ(cr->source, "vault");
    // The entry was stored with spaces around it and comes back trimmed. The environment's token
    // is still set here, so this also proves the order.
    EXPECT_EQ(cr->api_token, "saved-tok");
  }
  // The Cloudflare account's own saved token, then a valid wrangler login.
  ASSERT_FALSE(vault::remove_entry(*vault::find_entry(std::nullopt, "cloudflare-artifacts", "api_token")));
  // The scoped environment token ended with the block above, and the account id saved there still
  // completes this credential.
  ASSERT_TRUE(vault::store_entry("cloudflare", "CLOUDFLARE_API_TOKEN", "cloud-tok", std::nullopt, {}));
  EXPECT_EQ(find_artifacts_credentials()->source, "cloud");
  ASSERT_FALSE(vault::remove_entry(*vault::find_entry(std::nullopt, "cloudflare", "CLOUDFLARE_API_TOKEN")));
  ASSERT_FALSE(vault::remove_entry(*vault::find_entry(std::nullopt, "cloudflare-artifacts", "account_id")));
  testing::write_file(home / "wh/config/default.toml",
                      "oauth_token = \"w-tok\"\nexpiration_time = \"2999-01-01T00:00:00Z\"\n");
  auto wr = find_artifacts_credentials();
  ASSERT_TRUE(wr);
  EXPECT_EQ(wr->source, "wrangler");
  // With the saved account id removed, a wrangler login still counts as a credential and leaves
  // the account id empty, while the environment's token alone was refused above.
  EXPECT_EQ(wr->account_id, "");
}

}  // namespace
}  // namespace rez::repos
