// The generated accounts' small parts, the refusals before any database
// work, and the copy of a minted key, with the vault in a local file.
#include "storedb/test_account_gen/gen.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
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

// A stand-in for the stack's Auth admin API: it answers each request with
// the next reply of its script and keeps what it saw.
struct AuthStub {
  std::mutex m;
  std::vector<rez::testing::HttpStub::Reply> replies;
  std::vector<rez::testing::HttpStub::Seen> seen;
  rez::testing::HttpStub stub{[this](const rez::testing::HttpStub::Seen& s) {
    std::lock_guard hold(m);
    seen.push_back(s);
    if (replies.empty()) return rez::testing::HttpStub::Reply{500, "application/json", "{}"};
    auto r = replies.front();
    replies.erase(replies.begin());
    return r;
  }};
  std::string api() const { return "http://127.0.0.1:" + std::to_string(stub.port()) + "/"; }
  std::vector<std::string> lines() {
    std::lock_guard hold(m);
    std::vector<std::string> out;
    for (const auto& s : seen) out.push_back(s.method + " " + s.target);
    return out;
  }
};

json::Value stack_document(const std::string& api, const std::string& service_key = "svc-key") {
  return json::Value(json::Object{{"API_URL", api},
                                  {"STUDIO_URL", "http://127.0.0.1:54323"},
                                  {"ANON_KEY", ""},
                                  {"PUBLISHABLE_KEY", "pub-key"},
                                  {"SERVICE_ROLE_KEY", service_key}});
}

TEST_F(GeneratedAccounts, TheSupabaseStudioAndKeysComeFromTheRunningStack) {
  gen::set_supabase_status(nullptr);
  EXPECT_EQ(gen::generate("supabase", "keys").error().message,
            "the local Supabase stack is not running — turn it on first");
  gen::set_supabase_status([]() -> rez::Result<std::optional<json::Value>> { return rez::fail("supabase status: no JSON in output"); });
  EXPECT_EQ(gen::generate("supabase", "studio").error().message, "supabase status: no JSON in output");

  std::string service_key = "svc-key";
  gen::set_supabase_status([&]() -> rez::Result<std::optional<json::Value>> {
    return std::optional<json::Value>(stack_document("http://127.0.0.1:54321", service_key));
  });
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"studio", R"({"id":"supabase/studio","created":true,"state":"generated"})"},
      {"studio", R"({"id":"supabase/studio","created":false,"state":"present"})"},
      {"keys", R"({"id":"supabase/keys","created":true,"state":"generated"})"},
      {"keys", R"({"id":"supabase/keys","created":false,"state":"present"})"},
  };
  for (const auto& [name, answer] : steps) {
    auto r = gen::generate("supabase", name);
    EXPECT_EQ(r ? json::write(*r) : r.error().message, answer) << name;
  }
  auto keys = rez::test_accounts::load_account("supabase", "keys");
  ASSERT_TRUE(keys && *keys);
  EXPECT_EQ((*keys)->fields, (std::map<std::string, std::string>{
                                 {"api_url", "http://127.0.0.1:54321"}, {"anon_key", "pub-key"}, {"service_role_key", "svc-key"}}));
  EXPECT_EQ(rez::test_accounts::load_account("supabase", "studio").value()->fields.at("note"),
            "the local Studio has no sign-in");
  service_key = "svc-key-2";  // a new stack: its keys are stored again
  EXPECT_EQ(json::write(*gen::generate("supabase", "keys")), R"({"id":"supabase/keys","created":true,"state":"generated"})");
  service_key = "";
  EXPECT_EQ(gen::generate("supabase", "keys").error().message, "the local Supabase stack reports no service key");
  gen::set_supabase_status(nullptr);
}

TEST_F(GeneratedAccounts, TheSupabaseAuthUserIsMadeOrItsPasswordReset) {
  using Reply = rez::testing::HttpStub::Reply;
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    std::vector<std::string> requests;
    std::string answer;
  } cases[] = {
      {"made", {Reply{200, "application/json", R"({"id":"u1"})"}}, {"POST /auth/v1/admin/users"},
       R"({"id":"supabase/auth-user","created":true,"state":"generated"})"},
      {"there before: reset",
       {Reply{422, "application/json", R"({"error_code":"email_exists","msg":"A user with this email address has already been registered"})"},
        Reply{200, "application/json", R"({"users":[{"email":"other@x.test","id":"u0"},{"email":"tester@rez-zevireru.test","id":"u7"}]})"},
        Reply{200, "application/json", "{}"}},
       {"POST /auth/v1/admin/users", "GET /auth/v1/admin/users?per_page=1000", "PUT /auth/v1/admin/users/u7"},
       R"({"id":"supabase/auth-user","created":true,"state":"generated"})"},
      {"there before, not listed",
       {Reply{422, "application/json", R"({"msg":"User already REGISTERED"})"}, Reply{200, "application/json", R"({"users":[]})"}},
       {"POST /auth/v1/admin/users", "GET /auth/v1/admin/users?per_page=1000"},
       "tester@rez-zevireru.test exists in Supabase Auth but could not be found to reset"},
      {"refused", {Reply{500, "application/json", R"({"error_code":"unexpected_failure"})"}}, {"POST /auth/v1/admin/users"},
       "Supabase Auth refused to create tester@rez-zevireru.test (500, unexpected_failure)"},
      {"reset refused",
       {Reply{422, "application/json", R"({"error_code":"email_exists"})"},
        Reply{200, "application/json", R"({"users":[{"email":"tester@rez-zevireru.test","id":"u7"}]})"},
        Reply{403, "text/plain", "no"}},
       {"POST /auth/v1/admin/users", "GET /auth/v1/admin/users?per_page=1000", "PUT /auth/v1/admin/users/u7"},
       "Supabase Auth refused to reset tester@rez-zevireru.test (403)"},
  };
  int n = 0;
  for (auto& c : cases) {
    // A vault of its own per case: nothing stored before.
    rez::env::set_process("XDG_CONFIG_HOME", (t.path() / ("config-" + std::to_string(++n))).string());
    ASSERT_FALSE(rez::vault::reopen_backend()->as_openbao());
    AuthStub auth;
    auth.replies = c.replies;
    gen::set_supabase_status([&]() -> rez::Result<std::optional<json::Value>> {
      return std::optional<json::Value>(stack_document(auth.api()));
    });
    auto r = gen::generate("supabase", "auth-user");
    EXPECT_EQ(r ? json::write(*r) : r.error().message, c.answer) << c.what;
    EXPECT_EQ(auth.lines(), c.requests) << c.what;
    for (const auto& s : auth.seen) {
      EXPECT_EQ(s.header("apikey"), "svc-key");
      EXPECT_EQ(s.header("authorization"), "Bearer svc-key");
    }
    auto stored = rez::test_accounts::load_account("supabase", "auth-user");
    ASSERT_TRUE(stored);
    if (!r) {
      EXPECT_FALSE(*stored) << c.what;
      continue;
    }
    ASSERT_TRUE(*stored);
    const auto& f = (*stored)->fields;
    EXPECT_EQ(f.at("email"), "tester@rez-zevireru.test");
    EXPECT_EQ(f.at("url"), auth.api());
    // The password the stack was given is the one kept.
    const auto sent = json::parse(auth.seen.back().body);
    ASSERT_TRUE(sent) << auth.seen.back().body;
    EXPECT_EQ(*sent->find("password"), json::Value(f.at("password")));
    EXPECT_EQ(*sent->find("email_confirm"), json::Value(true));
    // Stored once: the next call keeps it and asks nothing.
    const auto before = auth.lines().size();
    EXPECT_EQ(json::write(*gen::generate("supabase", "auth-user")),
              R"({"id":"supabase/auth-user","created":false,"state":"present"})");
    EXPECT_EQ(auth.lines().size(), before);
  }
  gen::set_supabase_status(nullptr);
}

TEST_F(GeneratedAccounts, ThePenpotTesterIsRegisteredOnceAndSignedInAgainWhenItHasNoToken) {
  gen::set_penpot_client({});
  EXPECT_EQ(gen::generate("penpot", "tester").error().message,
            "penpot/tester is made from the running penpot service, which this machine does not run through Rez yet");
  std::vector<std::string> calls;
  rez::Status register_answer{};
  rez::Result<std::string> login_answer = std::string("tok-1");
  std::string registered_password;
  gen::set_penpot_client(
      {.base_url = [] { return std::string("http://localhost:9001"); },
       .login_token = [&](const std::string& email, const std::string& password) -> rez::Result<std::string> {
         calls.push_back("login " + email);
         EXPECT_EQ(password, registered_password);
         return login_answer;
       },
       .register_profile = [&](const std::string& email, const std::string& password, const std::string& name) -> rez::Status {
         calls.push_back("register " + email + " " + name);
         registered_password = password;
         return register_answer;
       }});
  auto load = [] { return rez::test_accounts::load_account("penpot", "tester").value(); };

  // Registered, then signed in after the e-mail and password were kept.
  login_answer = rez::fail("penpot login failed: 502 Bad Gateway");
  EXPECT_EQ(gen::generate("penpot", "tester").error().message, "penpot login failed: 502 Bad Gateway");
  ASSERT_TRUE(load());
  EXPECT_FALSE(load()->fields.count("token"));
  EXPECT_EQ(registered_password.size(), 28u);
  EXPECT_EQ(load()->fields.at("password"), registered_password);
  // Next time the kept password signs in: no second registration.
  login_answer = std::string("tok-1");
  EXPECT_EQ(json::write(*gen::generate("penpot", "tester")), R"({"id":"penpot/tester","created":true,"state":"generated"})");
  EXPECT_EQ(load()->fields, (std::map<std::string, std::string>{{"email", "tester@rez-zevireru.test"},
                                                                  {"password", registered_password},
                                                                  {"token", "tok-1"},
                                                                  {"url", "http://localhost:9001"}}));
  EXPECT_EQ(json::write(*gen::generate("penpot", "tester")), R"({"id":"penpot/tester","created":false,"state":"present"})");
  EXPECT_EQ(calls, (std::vector<std::string>{"register tester@rez-zevireru.test Rez Tester", "login tester@rez-zevireru.test",
                                             "login tester@rez-zevireru.test"}));

  // A profile made elsewhere whose password is not on record.
  rez::env::set_process("XDG_CONFIG_HOME", (t.path() / "config-2").string());
  ASSERT_FALSE(rez::vault::reopen_backend()->as_openbao());
  register_answer = rez::fail(R"(penpot RPC prepare-register-profile failed: 400 Bad Request {"code":"email-already-exists"})");
  EXPECT_EQ(gen::generate("penpot", "tester").error().message,
            "Penpot already has a tester@rez-zevireru.test profile but its password is not on record — delete that "
            "profile in Penpot, or paste the password");
  register_answer = rez::fail("penpot register-profile: connection refused");
  EXPECT_EQ(gen::generate("penpot", "tester").error().message, "penpot register-profile: connection refused");
  EXPECT_FALSE(load());
  gen::set_penpot_client({});
}

TEST(GeneratedAccountParts, TheServiceKeyGoesOnlyToThisMachineOrHttps) {
  rez::testing::HttpStub never([](const rez::testing::HttpStub::Seen&) {
    ADD_FAILURE() << "a request was sent";
    return rez::testing::HttpStub::Reply{};
  });
  for (const std::string api : {std::string("http://10.0.0.5:54321"), "http://127.evil.test:" + std::to_string(never.port())}) {
    auto r = gen::auth_admin_request(api, "svc", "GET", "/users", std::nullopt);
    ASSERT_FALSE(r) << api;
    EXPECT_EQ(r.error().message,
              "the local Supabase stack's API URL " + api + " is not https, and plain http is only for this machine");
  }
  auto gone = gen::auth_admin_request("http://127.0.0.1:" + std::to_string(rez::testing::closed_loopback_port()), "svc",
                                      "GET", "/users", std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message.starts_with("Supabase Auth is unreachable: ")) << gone.error().message;
  struct Key {
    const char* report;
    std::optional<std::string> key;
  } keys[] = {{R"({"SERVICE_ROLE_KEY":"s","SECRET_KEY":"k"})", "s"},
              {R"({"SERVICE_ROLE_KEY":"","SECRET_KEY":"k"})", "k"},
              {R"({"SERVICE_ROLE_KEY":7,"SECRET_KEY":"k"})", "k"},
              {R"({"SECRET_KEY":""})", std::nullopt},
              {R"(["SERVICE_ROLE_KEY"])", std::nullopt}};
  for (const auto& k : keys) EXPECT_EQ(gen::service_key(*json::parse(k.report)), k.key) << k.report;
  struct Dup {
    long status;
    const char* body;
    bool duplicate;
  } dups[] = {{400, R"({"error_code":"email_exists"})", true},
              {422, R"({"error_code":"weak_password","msg":"already registered"})", false},
              {422, R"({"msg":"User already registered"})", true},
              {422, R"({"message":"Already Registered"})", true},
              {422, R"({"msg":7,"message":"already registered"})", false},
              {400, R"({"msg":"already registered"})", false},
              {422, "null", false}};
  for (const auto& d : dups)
    EXPECT_EQ(gen::is_auth_user_duplicate(d.status, *json::parse(d.body)), d.duplicate) << d.body;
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
  // The server takes the value, then its description: a read between the
  // two sees the account without its source yet.
  for (int i = 0; i < 200 && !(got && got->source != "seeded"); ++i) {
    auto a = rez::test_accounts::load_account("convex", "admin-key");
    if (a && *a) got = **a;
    if (!got || got->source == "seeded") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(got) << "the account was never made";
  EXPECT_EQ(got->fields.at("value"), "minted-later");
  EXPECT_EQ(got->source, "mirrored");
  gen::set_retry_pause(std::chrono::seconds(5));
}
