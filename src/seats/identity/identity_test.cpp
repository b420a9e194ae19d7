#include "seats/identity/identity.hpp"

#include <gtest/gtest.h>
#include "seats/identity/es256_signer.hpp"

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"

#include <mutex>

namespace {

namespace id = rez::identity;

using rez::identity::testing::b64url;
using rez::identity::testing::Signer;

TEST(IdentityVerifier, CachedKeysVerifyAndEachFailureHasItsCode) {
  Signer k1, other;
  rez::testing::TempDir d;
  const auto cache = d / "rez-zevireru" / "jwks.json";
  rez::testing::write_file(cache, R"({"keys":[{"kty":"RSA","kid":"r1","n":"x","e":"AQAB"},)" + k1.jwk("k1") + "]}");
  EXPECT_EQ(id::parse_key_set(rez::testing::read_file(cache)).size(), 1u);
  // A key-set address that is plain http elsewhere is never fetched.
  id::Verifier v(std::string("http://example.com/api/auth/jwks"), cache);
  const std::int64_t now = 1800000000;
  v.now_ms = [&] { return now * 1000; };

  auto ok = v.verify_token(k1.es256("k1", now + 3600, R"(,"aud":"anything","email":"a@b")"));
  ASSERT_TRUE(std::holds_alternative<id::Claims>(ok));
  EXPECT_EQ(std::get<id::Claims>(ok).sub, "u1");
  EXPECT_EQ(std::get<id::Claims>(ok).email, "a@b");
  struct Case {
    const char* what;
    std::string token;
    int code;
  } cases[] = {
      {"expired 30 s ago is within the leeway", k1.es256("k1", now - 30), 0},
      {"expired 2 minutes ago", k1.es256("k1", now - 120), 4},
      {"signed by another key under k1", other.es256("k1", now + 60), 3},
      {"an unknown key", other.es256("k9", now + 60), 2},
      {"no kid", k1.token(R"({"alg":"ES256"})", R"({"exp":1})"), 1},
      {"another algorithm", k1.token(R"({"alg":"HS256","kid":"k1"})", R"({"exp":1})"), 1},
      {"no exp", k1.token(R"({"alg":"ES256","kid":"k1"})", R"({"sub":"x"})"), 1},
      {"not a token", "abc", 1},
  };
  for (const auto& c : cases) {
    auto r = v.verify_token(c.token);
    const int code = std::holds_alternative<id::Claims>(r) ? 0 : static_cast<int>(std::get<id::Outcome>(r));
    EXPECT_EQ(code, c.code) << c.what;
  }
}

// The key set fetched from a real loopback server: at most one attempt in
// 5 s, a set with no usable key changes nothing, a rotated set replaces the
// old keys, and the cache file it leaves verifies at the next start.
TEST(IdentityVerifier, UnknownKeysFetchTheSetAtMostEveryFiveSecondsAndTheCacheOutlivesTheRun) {
  Signer k1, k2;
  std::mutex mu;
  rez::testing::HttpStub::Reply reply;
  reply.status = 503;
  rez::testing::HttpStub jwks([&](const rez::testing::HttpStub::Seen&) {
    std::lock_guard lk(mu);
    return reply;
  });
  auto serve = [&](int status, std::string body) {
    std::lock_guard lk(mu);
    reply.status = status;
    reply.body = std::move(body);
  };
  auto fetches = [&] { return jwks.seen().size(); };
  rez::testing::TempDir d;
  const auto cache = d / "rez-zevireru" / "jwks.json";
  id::Verifier v("http://localhost:" + std::to_string(jwks.port()) + "/api/auth/jwks", cache);
  std::int64_t now_ms = 1800000000000;
  v.now_ms = [&] { return now_ms; };
  auto outcome = [&](const Signer& s, const std::string& kid) {
    auto r = v.verify_token(s.es256(kid, now_ms / 1000 + 3600));
    return std::holds_alternative<id::Claims>(r) ? 0 : static_cast<int>(std::get<id::Outcome>(r));
  };

  // The service does not answer: unknown, and not asked again within 5 s.
  EXPECT_EQ(outcome(k1, "k1"), 2);
  EXPECT_EQ(fetches(), 1u);
  now_ms += 3000;
  EXPECT_EQ(outcome(k1, "k1"), 2);
  EXPECT_EQ(fetches(), 1u);
  // 5 s after the attempt: asked again; a set of RSA keys only changes nothing.
  now_ms += 2000;
  serve(200, R"({"keys":[{"kty":"RSA","kid":"k1","n":"x","e":"AQAB"}]})");
  EXPECT_EQ(outcome(k1, "k1"), 2);
  EXPECT_EQ(fetches(), 2u);
  EXPECT_FALSE(std::filesystem::exists(cache));
  // The set with the key: verified, and the set kept in the cache file.
  now_ms += 5000;
  serve(200, "{\"keys\":[" + k1.jwk("k1") + "]}");
  EXPECT_EQ(outcome(k1, "k1"), 0);
  EXPECT_EQ(fetches(), 3u);
  EXPECT_EQ(id::parse_key_set(rez::testing::read_file(cache)).size(), 1u);
  EXPECT_EQ(outcome(k1, "k1"), 0);  // known now: no fetch
  EXPECT_EQ(fetches(), 3u);
  // A rotated set: the new key verifies, the old one is unknown until a set
  // brings it back.
  now_ms += 5000;
  serve(200, "{\"keys\":[" + k2.jwk("k2") + "]}");
  EXPECT_EQ(outcome(k2, "k2"), 0);
  EXPECT_EQ(fetches(), 4u);
  EXPECT_EQ(outcome(k1, "k1"), 2);
  EXPECT_EQ(fetches(), 4u);

  // The next start verifies with the cache file alone, even where the set
  // is never fetched (plain http elsewhere).
  id::Verifier next(std::string("http://example.com/api/auth/jwks"), cache);
  next.now_ms = [&] { return now_ms; };
  EXPECT_TRUE(std::holds_alternative<id::Claims>(next.verify_token(k2.es256("k2", now_ms / 1000 + 60))));
  EXPECT_EQ(fetches(), 4u);
}

// The key set's address and the process's one holder.
TEST(IdentityVerifier, AddressRuleAndTheSlotStartUpFills) {
  auto keep = [](const char* k) { return rez::env::text(k); };
  const auto jwks = keep("REZ_IDENTITY_JWKS_URL"), base = keep("REZ_IDENTITY_URL");
  rez::env::set_process("REZ_IDENTITY_URL", "https://id.example/");
  rez::env::set_process("REZ_IDENTITY_JWKS_URL", "   ");
  EXPECT_EQ(id::key_set_url(), "https://id.example/api/auth/jwks");
  rez::env::set_process("REZ_IDENTITY_JWKS_URL", "  http://127.0.0.1:9/k  ");
  EXPECT_EQ(id::key_set_url(), "http://127.0.0.1:9/k");
  for (auto [k, v] : {std::pair{"REZ_IDENTITY_JWKS_URL", jwks}, std::pair{"REZ_IDENTITY_URL", base}})
    v ? rez::env::set_process(k, v->c_str()) : rez::env::unset_process(k);

  EXPECT_EQ(id::installed_verifier(), nullptr);  // nothing before start-up installs it
  rez::testing::TempDir d;
  auto first = std::make_shared<id::Verifier>(std::nullopt, d / "jwks.json");
  id::install_verifier(first);
  auto held = id::installed_verifier();
  EXPECT_EQ(held, first);
  id::install_verifier(std::make_shared<id::Verifier>(std::nullopt, d / "jwks.json"));
  EXPECT_NE(id::installed_verifier(), first);
  EXPECT_EQ(held.use_count(), 2);  // the reader keeps the one it took
  id::install_verifier(nullptr);
}

}  // namespace
