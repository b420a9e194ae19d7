// Vault references: the grammar and its sentences, the environment names
// and their collisions, expansion and the collection of one server.
#include <gtest/gtest.h>

#include "secrets/vault_refs/vault_refs.hpp"

#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "secrets/vault/local_file.hpp"
#include "secrets/vault/vault.hpp"

namespace vr = rez::vault_refs;

namespace {

TEST(VaultRefs, Grammar) {
  const std::string not_ref_tail =
      "' is not a vault reference \u2014 expected vault:global/<service>/<name>, vault:projects/<id>/<service>/<name>, "
      "vault:machine/<role>/agent/<name> or vault:test/<service>/<name>";
  struct Case {
    const char* ref;
    const char* path;  // null: refused with `sentence`
    const char* field;
    std::string sentence;
  } cases[] = {
      {"rez/global/openai/api_key", "global/openai/api_key", "value", ""},
      {"global/openai/api/key", "global/openai/api/key", "value", ""},
      {"projects/p1/db/url#user", "projects/p1/db/url", "user", ""},
      {"machine/dev/agent/gh", "machine/dev/agent/gh", "value", ""},
      {"global/x/y#api.key-2_b", "global/x/y", "api.key-2_b", ""},
      {"global/n8n/agent_api_key", "global/n8n/agent_api_key", "value", ""},
      {"global/openai", nullptr, nullptr, "'vault:global/openai" + not_ref_tail},
      {"nope/a/b", nullptr, nullptr, "'vault:nope/a/b" + not_ref_tail},
      {"machine/dev/api/key", nullptr, nullptr,
       "'vault:machine/dev/api/key' is not an agent-usable path \u2014 a machine reference is "
       "vault:machine/<role>/agent/<name>"},
      {"machine/dev/agent", nullptr, nullptr, "'vault:machine/dev/agent" + not_ref_tail},
      {"global/a$b/c", nullptr, nullptr, "'vault:global/a$b/c" + not_ref_tail},
      {"global/a b/c", nullptr, nullptr, "'vault:global/a b/c" + not_ref_tail},
      {"global//c/d", nullptr, nullptr, "'vault:global//c/d" + not_ref_tail},
      {"global/../c", nullptr, nullptr, "'vault:global/../c" + not_ref_tail},
      {"global/n8n/api_key", nullptr, nullptr,
       "'vault:global/n8n/api_key' is REZ's own full key \u2014 it is never put in an agent's environment; use the "
       "agents' narrower one (global/n8n/agent_api_key)"},
      {"global/x/y#", nullptr, nullptr, "'vault:global/x/y#' names a field that is not letters, digits, '_', '-' or '.'"},
      {"global/x/y#a b", nullptr, nullptr,
       "'vault:global/x/y#a b' names a field that is not letters, digits, '_', '-' or '.'"},
  };
  for (const auto& c : cases) {
    auto r = vr::parse(c.ref);
    if (c.path) {
      ASSERT_TRUE(r) << c.ref << ": " << r.error().message;
      EXPECT_EQ(r->path, c.path);
      EXPECT_EQ(r->field, c.field);
    } else {
      ASSERT_FALSE(r) << c.ref;
      EXPECT_EQ(r.error().message, c.sentence);
    }
  }
}

TEST(VaultRefs, NamesCollisionsAndExpansion) {
  EXPECT_EQ(vr::env_name({"global/openai/api_key", "value"}), "REZ_VAULT_GLOBAL_OPENAI_API_KEY");
  EXPECT_EQ(vr::env_name({"projects/p1/db/url", "user"}), "REZ_VAULT_PROJECTS_P1_DB_URL_USER");
  vr::NameMap names;
  ASSERT_TRUE(vr::register_ref(names, {"global/a/b", "value"}));
  ASSERT_TRUE(vr::register_ref(names, *vr::parse("global/a/b#value")));
  ASSERT_TRUE(vr::register_ref(names, {"global/a-b/c", "value"}));
  auto clash = vr::register_ref(names, {"global/a_b/c", "value"});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message,
            "vault:global/a-b/c and vault:global/a_b/c both map to ${REZ_VAULT_GLOBAL_A_B_C} \u2014 rename one of the "
            "entries");

  vr::NameMap m;
  EXPECT_EQ(*vr::expand("vault:rez/global/x/y", m), "${REZ_VAULT_GLOBAL_X_Y:-}");
  EXPECT_EQ(*vr::expand("Bearer ${vault:global/dodezidov/tenant_api_key} tail", m),
            "Bearer ${REZ_VAULT_GLOBAL_DODEZIDOV_TENANT_API_KEY:-} tail");
  EXPECT_EQ(*vr::expand("plain", m), "plain");
  auto open = vr::expand("x ${vault:global/a/b", m);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message, "'x ${vault:global/a/b' has an unterminated ${vault:\u2026} reference");
  EXPECT_EQ(m.size(), 2u);

  auto all = vr::collect_server("dodezidov", {{"Authorization", "Bearer ${vault:global/dodezidov/tenant_api_key}"}},
                                {{"TOKEN", "vault:test/svc/tok"}});
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->size(), 2u);
  auto bad = vr::collect_server("s1", {{"A", "${vault:global/openai}"}}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("s1: A: 'vault:global/openai' is not a vault reference", 0), 0u);
}

// The values of an agent's references from a real vault file (its key in
// the in-memory credential store): the machine-wide and the project's
// entries, and the first reference the vault does not hold ending it.
TEST(VaultRefs, ServersReferencesResolveFromTheVaultFile) {
  rez::testing::TempDir t;
  rez::env::set_process("REZ_KEYCHAIN", "memory");
  rez::env::set_process("XDG_CONFIG_HOME", t.path().c_str());
  ASSERT_TRUE(rez::vault::store_entry("github", "token", "ghp-secret-1", std::nullopt, {}));
  ASSERT_TRUE(rez::vault::store_entry("db", "url", "pg://p1", std::string("p1"), {}));
  ASSERT_TRUE(rez::vault::store_entry("db", "url", "pg://p2", std::string("p2"), {}));
  rez::vault::forget_all_known_values();

  auto env = vr::resolve_for_servers(
      {{"TOKEN", "${vault:global/github/token}"}, {"URL", "${vault:projects/p1/db/url}"}, {"T2", "vault:rez/global/github/token"}});
  ASSERT_TRUE(env) << env.error().message;
  EXPECT_EQ(*env, (std::map<std::string, std::string>{{"T2", "ghp-secret-1"}, {"TOKEN", "ghp-secret-1"}, {"URL", "pg://p1"}}));
  // What was read is hidden from the log from now on.
  EXPECT_EQ(rez::vault::redact_known_values("got ghp-secret-1").find("ghp-secret-1"), std::string::npos);

  struct Case {
    const char* ref;
    std::string error;
  } cases[] = {
      {"${vault:global/github/nope}", "vault:global/github/nope does not exist in the vault (or has no 'value' field)"},
      {"${vault:global/github/token#user}", "vault:global/github/token does not exist in the vault (or has no 'user' field)"},
      {"${vault:projects/p3/db/url}", "vault:projects/p3/db/url does not exist in the vault (or has no 'value' field)"},
      {"${vault:machine/dev/agent/gh}", "vault:machine/dev/agent/gh does not exist in the vault (or has no 'value' field)"},
      {"${vault:global/openai}", "'vault:global/openai' is not a vault reference"},
  };
  for (const auto& c : cases) {
    auto r = vr::resolve_for_servers({{"A", "${vault:global/github/token}"}, {"B", c.ref}});
    ASSERT_FALSE(r) << c.ref;
    EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
  }

  // A vault that cannot be read answers with its sentence.
  rez::testing::write_file(rez::vault::vault_file(), "not json");
  auto broken = vr::resolve_for_servers({{"TOKEN", "${vault:global/github/token}"}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message.rfind("vault: parse ", 0), 0u) << broken.error().message;
}

}  // namespace
