// The generated accounts' small parts, the refusals before any database
// work, and the copy of a minted key, with the vault in a local file.
#include "storedb/test_account_gen/gen.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "secrets/openbao/fake_openbao.hpp"
#include "secrets/test_accounts/accounts.hpp"
#include "secrets/vault/local_file.hpp"
#include "secrets/vault/vault.hpp"

namespace gen = rez::test_accounts_gen;
namespace json = rez::json;

namespace {

class GeneratedAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    rez::env::set_process("REZ_KEYCHAIN", "memory");
    rez::env::set_process("XDG_CONFIG_HOME", (t.path() / "config").string());
    ASSERT_FALSE(rez::vault::reopen_backend()->as_openbao());
  }
  rez::testing::TempDir t;
};

}  // namespace

TEST(GeneratedAccountParts, PasswordsOutcomesAndTheTesterUrl) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string p = gen::new_password();
    ASSERT_EQ(p.size(), 28u);
    EXPECT_TRUE(p.starts_with("Rez-"));
    EXPECT_EQ(p.find_first_not_of("0123456789abcdef", 4), std::string::npos) << p;
    EXPECT_TRUE(seen.insert(p).second);
  }
  EXPECT_EQ(json::write(gen::generated_outcome("postgres", "app_tester")),
            R"({"id":"postgres/app_tester","created":true,"state":"generated"})");
  EXPECT_EQ(json::write(gen::present_outcome("convex", "admin-key")),
            R"({"id":"convex/admin-key","created":false,"state":"present"})");
  EXPECT_EQ(gen::tester_db_url("app_tester", "Rez-00ff", "127.0.0.1", 5432),
            "postgres://app_tester:Rez-00ff@127.0.0.1:5432/tester?sslmode=disable");
  EXPECT_EQ(gen::tester_db_url("ad@m:in", "p/w@:", "::1", 6543),
            "postgres://ad%40m%3Ain:p%2Fw%40%3A@[::1]:6543/tester?sslmode=disable");
}

TEST_F(GeneratedAccounts, RolesAreOnlyMadeInAPostgresOnThisMachine) {
  struct Case {
    std::optional<std::string> url;
    std::string error;
  } cases[] = {
      {std::nullopt, "Rez has no application database connected — set one up first"},
      {"postgres://rez@10.0.0.5:6543/rez",
       "test roles are only made in the LOCAL Postgres — Rez's database (10.0.0.5:6543) is not on this machine"},
      {"postgres://rez@127.0.0.2/rez",
       "test roles are only made in the LOCAL Postgres — Rez's database (127.0.0.2:5432) is not on this machine"},
      {"postgres://rez@LOCALHOST:5433/rez",
       "test roles are only made in the LOCAL Postgres — Rez's database (LOCALHOST:5433) is not on this machine"},
      {"postgres://rez@[fe80::1]/rez",
       "test roles are only made in the LOCAL Postgres — Rez's database ([fe80::1]:5432) is not on this machine"},
      {"postgresql:///rez?host=/run/postgresql", "Rez's database is not on a TCP address"},
  };
  for (const auto& c : cases) {
    rez::testing::ScopedEnv url("DATABASE_URL", c.url);
    for (const char* role : {"app_tester", "app_readonly"}) {
      auto r = gen::generate("postgres", role);
      ASSERT_FALSE(r) << c.url.value_or("<none>");
      EXPECT_EQ(r.error().message, c.error) << c.url.value_or("<none>");
    }
  }
  // A stored account is kept without asking the database at all.
  ASSERT_TRUE(rez::test_accounts::store_account("postgres", "app_tester", {{"username", "app_tester"}}, "generated",
                                                std::nullopt));
  rez::testing::ScopedEnv url("DATABASE_URL", "postgres://rez@10.0.0.5/rez");
  EXPECT_EQ(json::write(*gen::generate("postgres", "app_tester")),
            R"({"id":"postgres/app_tester","created":false,"state":"present"})");
}

TEST_F(GeneratedAccounts, MintedKeysAreCopiedOnceAndOtherRowsSayWhy) {
  auto none = gen::generate("convex", "admin-key");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "convex has not minted its key yet — turn the service on first");
  ASSERT_TRUE(rez::vault::put_secret(std::nullopt, "convex", "admin_key", "convex-key-1"));
  EXPECT_EQ(json::write(*gen::generate("convex", "admin-key")),
            R"({"id":"convex/admin-key","created":true,"state":"generated"})");
  auto stored = rez::test_accounts::load_account("convex", "admin-key");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->source, "mirrored");
  EXPECT_EQ((*stored)->fields, (std::map<std::string, std::string>{{"value", "convex-key-1"}}));
  EXPECT_EQ(json::write(*gen::generate("convex", "admin-key")),
            R"({"id":"convex/admin-key","created":false,"state":"present"})");
  ASSERT_TRUE(rez::vault::put_secret(std::nullopt, "convex", "admin_key", "convex-key-2"));
  EXPECT_TRUE(json::write(*gen::generate("convex", "admin-key")).find("\"generated\"") != std::string::npos);

  struct Case {
    const char* service;
    const char* name;
    const char* error;
  } cases[] = {
      {"nope", "x", "nope/x is not a test account in the catalog"},
      {"os", "tester", "os/tester is made by Tarnwell setup, not by Rez Zevireru"},
      {"stripe", "keys", "stripe/keys is not a generated account"},
      {"openbao", "owner", "openbao/owner is not a generated account"},
      {"postgres", "App_tester", "postgres/App_tester is not a test account in the catalog"},
  };
  for (const auto& c : cases) {
    auto r = gen::generate(c.service, c.name);
    ASSERT_FALSE(r) << c.service;
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST_F(GeneratedAccounts, TheStudiosAddressIsKeptWhileItStaysTheSame) {
  struct Step {
    rez::Result<std::optional<std::string>> address;
    std::string answer;
  };
  const std::vector<Step> steps = {
      {std::optional<std::string>(), "the database studio is not installed — turn it on first"},
      {std::optional<std::string>(""), "the database studio reports no address — turn it on first"},
      {rez::fail("docker did not answer"), "docker did not answer"},
      {std::optional<std::string>("http://127.0.0.1:8300"), R"({"id":"db-studio/studio","created":true,"state":"generated"})"},
      {std::optional<std::string>("http://127.0.0.1:8300"), R"({"id":"db-studio/studio","created":false,"state":"present"})"},
      {std::optional<std::string>("http://127.0.0.1:8301"), R"({"id":"db-studio/studio","created":true,"state":"generated"})"},
  };
  for (const auto& step : steps) {
    gen::set_studio_address([&] { return step.address; });
    auto r = gen::generate("db-studio", "studio");
    EXPECT_EQ(r ? json::write(*r) : r.error().message, step.answer);
  }
  auto stored = rez::test_accounts::load_account("db-studio", "studio");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->fields.at("url"), "http://127.0.0.1:8301");
  EXPECT_EQ((*stored)->fields.at("note"), "the studio has no login or key; it is bound to this machine");
  EXPECT_EQ((*stored)->source, "generated");
  gen::set_studio_address(nullptr);
  EXPECT_EQ(gen::generate("db-studio", "studio").error().message,
            "the database studio is not installed — turn it on first");
}

// After a service is turned on its accounts are made on a thread of their
// own, tried again while the service is still starting; only on OpenBao.
TEST(GeneratedAccountsAfterStart, MadeOnceTheServiceHasItsKeyAndOnlyOnOpenBao) {
  EXPECT_EQ(gen::pairs_after_service_on("postgres"),
            (std::vector<std::pair<std::string, std::string>>{{"postgres", "app_tester"}, {"postgres", "app_readonly"}}));
  EXPECT_EQ(gen::pairs_after_service_on("supabase").size(), 3u);
  EXPECT_TRUE(gen::pairs_after_service_on("n8n").empty());
  EXPECT_TRUE(gen::pairs_after_service_on("Convex").empty());

  rez::testing::TempDir t;
  rez::env::set_process("REZ_KEYCHAIN", "memory");
  rez::fake_openbao::FakeOpenBao bao;
  rez::env::set_process("XDG_CONFIG_HOME", (t.path() / "bao").string());
  bao.write_contract(t.path() / "bao");
  ASSERT_TRUE(rez::vault::reopen_backend()->as_openbao());
  gen::set_retry_pause(std::chrono::milliseconds(20));
  gen::generate_after_service_on("convex");
  // The key comes a moment after the start, as a starting service mints it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(rez::vault::put_secret(std::nullopt, "convex", "admin_key", "minted-later"));
  std::optional<rez::test_accounts::StoredTestAccount> got;
  for (int i = 0; i < 200 && !got; ++i) {
    auto a = rez::test_accounts::load_account("convex", "admin-key");
    if (a && *a) got = **a;
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(got) << "the account was never made";
  EXPECT_EQ(got->fields.at("value"), "minted-later");
  EXPECT_EQ(got->source, "mirrored");
  gen::set_retry_pause(std::chrono::seconds(5));
}
