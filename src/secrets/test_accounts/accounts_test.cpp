// Test accounts on the local file and on OpenBao (a loopback stand-in of
// its HTTP API: OpenBao cannot run here), and the agent's environment made
// of them.
#include "secrets/test_accounts/accounts.hpp"

#include <gtest/gtest.h>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "secrets/openbao/fake_openbao.hpp"
#include "secrets/openbao/openbao.hpp"
#include "secrets/vault/local_file.hpp"
#include "secrets/vault/vault.hpp"
#include "service/known_values/known_values.hpp"

namespace rez::test_accounts {
namespace {

TEST(TestAccountIds, PartsAndExpiry) {
  EXPECT_TRUE(is_id_part(std::string(64, 'a')));
  for (const std::string bad : {std::string(), std::string(65, 'a'), std::string("Abc"), std::string("a.b"),
                                std::string("a/b"), std::string("\xc3\xa9t\xc3\xa9")})
    EXPECT_FALSE(is_id_part(bad)) << bad;
  EXPECT_EQ(check_id("cloud flare", "token").error().message,
            "'cloud flare/token' is not a test-account id (lowercase letters, digits, '-' and '_')");
  StoredTestAccount a;
  EXPECT_FALSE(is_expired(a, "2030-01-01T00:00:00Z")) << "no expiry, never expired";
  struct Case {
    const char* expires;
    const char* now;
    bool expired;
  } cases[] = {
      {"2026-12-31", "2026-12-31T00:00:00Z", true},
      {"2026-12-31", "2026-12-30T23:59:59Z", false},
      {"2026-12-31T00:00:00Z", "2026-12-31T00:00:00Z", true},
      {"2026-12-31T00:00:01Z", "2026-12-31T00:00:00.900Z", false},
  };
  for (const auto& c : cases) {
    a.expires_at = c.expires;
    EXPECT_EQ(is_expired(a, c.now), c.expired) << c.expires << " at " << c.now;
  }
}

// The same accounts on either back end: stored, read back, and given to
// an agent — an expired one gives nothing, a blank token field hides a set
// value, and every value given is remembered for redaction.
TEST(TestAccounts, StoredReadBackAndGivenToAgentsOnEitherBackEnd) {
  namespace fb = rez::fake_openbao;
  testing::TempDir t;
  rez::env::set_process("REZ_KEYCHAIN", "memory");
  fb::FakeOpenBao bao;
  for (const bool on_openbao : {false, true}) {
    SCOPED_TRACE(on_openbao ? "openbao" : "local");
    bao.use_home(t.path(), on_openbao);
    ASSERT_EQ(static_cast<bool>(vault::reopen_backend()->as_openbao()), on_openbao);
    EXPECT_FALSE(*load_account("github", "token"));
    EXPECT_TRUE(agent_env().vars.empty());
    EXPECT_EQ(store_account("github", "token", {{"token", "  "}}, "pasted", std::nullopt).error().message,
              "github/token: nothing to store — every field is empty");
    EXPECT_FALSE(*load_account("github", "token")) << "nothing written";

    ASSERT_TRUE(store_account("cloudflare", "token", {{"account_id", "acc-1"}, {"token", "cf-tok-1"}}, "pasted",
                              std::string("2000-01-01")));
    ASSERT_TRUE(store_account("github", "token", {{"token", " gh-tok-1 "}}, "pasted", std::nullopt));
    auto gh = load_account("github", "token");
    ASSERT_TRUE(gh && *gh) << (gh ? "" : gh.error().message);
    EXPECT_EQ((*gh)->fields.at("token"), " gh-tok-1 ") << "kept unchanged";
    EXPECT_EQ((*gh)->source, "pasted");
    EXPECT_FALSE((*gh)->expires_at);
    auto cf = load_account("cloudflare", "token");
    ASSERT_TRUE(cf && *cf);
    EXPECT_EQ((*cf)->expires_at.value_or(""), "2000-01-01");
    if (on_openbao) {
      EXPECT_EQ(json::write(bao.custom_at("test/github/token")), R"({"source":"pasted","createdBy":"rez-platform"})");
    } else {
      auto entry = vault::find_entry(std::nullopt, "test-cloudflare", "token");
      ASSERT_TRUE(entry);
      EXPECT_EQ(*vault::reveal_value(*entry),
                R"({"fields":{"account_id":"acc-1","token":"cf-tok-1"},"source":"pasted","expiresAt":"2000-01-01"})");
      EXPECT_EQ(entry->sync, "never") << "an account never leaves the machine";
    }

    known_values::forget_all_known_values();
    auto env = agent_env();
    EXPECT_EQ(env.vars, (std::map<std::string, std::string>{{"GH_TOKEN", "gh-tok-1"}})) << "the expired one gives none";
    EXPECT_TRUE(env.warnings.empty());
    EXPECT_EQ(known_values::redact_known_values("x=gh-tok-1;"), "x=[vault:redacted];");

    ASSERT_TRUE(store_account("github", "token", {{"token", " "}, {"value", "gh-val-2"}}, "pasted", std::nullopt));
    EXPECT_TRUE(agent_env().vars.empty()) << "a blank token field is not passed over for value";
    ASSERT_TRUE(store_account("cloudflare", "token", {{"account_id", "acc-2"}, {"value", "cf-val-2"}}, "pasted",
                              std::string("2999-01-01")));
    EXPECT_EQ(agent_env().vars, (std::map<std::string, std::string>{{"CLOUDFLARE_ACCOUNT_ID", "acc-2"},
                                                                    {"CLOUDFLARE_API_TOKEN", "cf-val-2"}}));
  }
  // An unusable OpenBao: each account a warning with its reason.
  bao.fail_kv_with(503);
  auto env = agent_env();
  EXPECT_TRUE(env.vars.empty());
  ASSERT_EQ(env.warnings.size(), 2u);
  EXPECT_TRUE(env.warnings[0].starts_with("cloudflare/token could not be read for this agent: vault backend"))
      << env.warnings[0];
  EXPECT_TRUE(env.warnings[1].starts_with("github/token could not be read for this agent: ")) << env.warnings[1];
}

// What the local file holds is read as it is: a field that is not text as
// its JSON, a record that is not an object as an account with nothing in it,
// a value that is not JSON as the sentence naming the account.
TEST(TestAccounts, LocalValuesOfOtherShapesReadAsTheyAre) {
  testing::TempDir t;
  rez::env::set_process("REZ_KEYCHAIN", "memory");
  rez::env::set_process("XDG_CONFIG_HOME", (t.path() / "config").c_str());
  ASSERT_FALSE(vault::reopen_backend()->as_openbao());
  ASSERT_TRUE(vault::put_secret(std::nullopt, "test-shapes", "object",
                                R"({"fields":{"login":"alpha","tries":3,"on":true},"expiresAt":""})"));
  ASSERT_TRUE(vault::put_secret(std::nullopt, "test-shapes", "array", R"(["login"])"));
  ASSERT_TRUE(vault::put_secret(std::nullopt, "test-shapes", "broken", "{not json"));
  auto object = load_account("shapes", "object");
  ASSERT_TRUE(object && *object);
  EXPECT_EQ((*object)->fields,
            (std::map<std::string, std::string>{{"login", "alpha"}, {"on", "true"}, {"tries", "3"}}));
  EXPECT_EQ((*object)->source, "seeded");
  EXPECT_EQ((*object)->expires_at, std::optional<std::string>(""));
  auto array = load_account("shapes", "array");
  ASSERT_TRUE(array && *array);
  EXPECT_TRUE((*array)->fields.empty());
  EXPECT_EQ((*array)->source, "seeded");
  EXPECT_FALSE((*array)->expires_at);
  auto broken = load_account("shapes", "broken");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("test account shapes/broken: ")) << broken.error().message;
}

}  // namespace
}  // namespace rez::test_accounts
