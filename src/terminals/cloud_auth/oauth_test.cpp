/*
 * Tests the browser sign-in from link to saved session. The link tests call authorize_link, then
 * take_pending or forget_pending, passing made-up times so that ageing needs no waiting. The
 * pending table and the random source are shared by the whole process, so tests compare counts
 * with an earlier reading and put the source back. The session tests use a real Secret Service for
 * storage and a loopback HTTP stub for the code exchange.
 */
#include "terminals/cloud_auth/oauth.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/testing/http_stub.hpp"
#include "base/testing/need.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "service/keychain/keychain.hpp"
#include "service/keychain/secret_service_testing.hpp"
#include "store/digest/digest.hpp"
#include "terminals/cloud_auth/cloud_auth.hpp"
#include "terminals/cloud_auth/jwt.hpp"

namespace {

namespace ca = rez::cloud_auth;
using namespace std::chrono_literals;

// A query member of a link; empty when absent.
std::string query_member(const std::string& url, const std::string& key) {
  // Without a '?', npos + 1 wraps to 0 and the whole text is searched.
  const auto q = url.find('?');
  std::string rest = url.substr(q + 1);
  std::size_t at = 0;
  while (at <= rest.size()) {
    // For the last member find gives npos, cut to the size; at then becomes size + 1 and ends the
    // loop.
    const auto end = std::min(rest.find('&', at), rest.size());
    const std::string piece = rest.substr(at, end - at);
    // The '=' is part of the match, so code_challenge does not pick up code_challenge_method. The
    // value comes back still percent-encoded.
    if (piece.starts_with(key + "=")) return piece.substr(key.size() + 1);
    at = end + 1;
  }
  return {};
}

TEST(SignInLink, TheLinkCarriesAnS256ProofAndItsRedirectEncoded) {
  auto a = ca::authorize_link("http://id.test/native/authorize", "app.mossgate.rez://auth/callback", std::nullopt);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_TRUE(a->url.starts_with("http://id.test/native/authorize?response_type=code&code_challenge=")) << a->url;
  EXPECT_NE(a->url.find("&code_challenge_method=S256&state=" + a->state + "&redirect_uri=app.mossgate.rez%3A%2F%2Fauth%2Fcallback"),
            std::string::npos)
      << a->url;
  EXPECT_EQ(a->url.find("provider"), std::string::npos);
  // 32 random bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
  // The SHA-256 challenge has the same length for the same reason.
  EXPECT_EQ(a->state.size(), 43u);
  const std::string challenge = query_member(a->url, "code_challenge");
  EXPECT_EQ(challenge.size(), 43u);
  // The verifier taken back is the one the challenge was made from.
  auto verifier = ca::take_pending(a->state);
  ASSERT_TRUE(verifier);
  EXPECT_EQ(verifier->size(), 43u);
  const auto d = rez::store::digest::sha256(*verifier);
  // The digest is taken over the verifier's text as returned, which is what the challenge must
  // decode to.
  EXPECT_EQ(ca::b64url_decode(challenge), std::string(reinterpret_cast<const char*>(d.data()), d.size()));
  // Taken once only.
  auto again = ca::take_pending(a->state);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "unknown or already-consumed sign-in state");

  // An address with a query goes on with '&'; the providers.
  struct Case {
    const char* provider;
    const char* tail;
  } cases[] = {{"cloudflare", "&provider=cloudflare&access=signin"},
               {"Cloudflare", "&provider=Cloudflare"},
               {"google sign", "&provider=google%20sign"}};
  // The provider comes last in the link, so ends_with also proves that nothing follows it.
  // "Cloudflare" with a capital gets no access member: the comparison is case-sensitive.
  for (const auto& c : cases) {
    auto l = ca::authorize_link("http://id.test/a?x=1", "r", std::string(c.provider));
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->url.starts_with("http://id.test/a?x=1&response_type=code&")) << l->url;
    EXPECT_TRUE(l->url.ends_with(c.tail)) << l->url;
    // Keeps these entries from staying in the table that later tests share.
    ca::forget_pending(l->state);
  }
  // The é is two UTF-8 bytes, C3 and A9, each encoded by itself.
  EXPECT_EQ(ca::percent_encode("a-Z.0_~ /+é"), "a-Z.0_~%20%2F%2B%C3%A9");
}

TEST(SignInLink, PendingSignInsAreKeptApartForgottenAndPrunedAfterTenMinutes) {
  // Every later time is an offset from this one reading, so the ages below are exact.
  const auto t0 = ca::SignInClock::now();
  auto a = ca::authorize_link("http://id/x", "r", std::nullopt, t0);
  auto b = ca::authorize_link("http://id/x", "r", std::nullopt, t0 + 1s);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->state, b->state);
  ca::forget_pending(a->state);
  // Forgetting a state that is not in the table is harmless.
  ca::forget_pending("never-made");
  EXPECT_FALSE(ca::take_pending(a->state, t0 + 2s));
  EXPECT_TRUE(ca::take_pending(b->state, t0 + 2s));

  // 600 s old stays when the next link is made; 601 s old goes.
  auto old = ca::authorize_link("http://id/x", "r", std::nullopt, t0);
  auto older = ca::authorize_link("http://id/x", "r", std::nullopt, t0 - 1s);
  ASSERT_TRUE(old && older);
  // Making this link prunes at t0 + 600 s: older is 601 s old and goes, old is exactly 600 s and
  // stays.
  auto next = ca::authorize_link("http://id/x", "r", std::nullopt, t0 + 600s);
  ASSERT_TRUE(next);
  auto gone = ca::take_pending(older->state, t0 + 600s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "unknown or already-consumed sign-in state");
  EXPECT_TRUE(ca::take_pending(old->state, t0 + 600s));
  // A stale entry still in the table is expired, and goes.
  auto expired = ca::take_pending(next->state, t0 + 1201s);
  // next was started at t0 + 600 s, so it is 601 s old here. No link was made since, which is why
  // it is still in the table and reports expiry rather than an unknown state.
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message, "sign-in state expired");
  EXPECT_FALSE(ca::take_pending(next->state, t0 + 1201s));
}

TEST(SignInLink, AFailedRandomSourceStartsNoSignInAndRecordsNothing) {
  // Compared with a reading, not with zero, since other tests in the process may leave entries
  // behind.
  const std::size_t before = ca::pending_count();
  ca::set_random_source([](std::span<std::uint8_t>) { return false; });
  auto l = ca::authorize_link("http://id/x", "r", std::nullopt);
  // Restored before the first ASSERT, which would otherwise return with the failing source still
  // in place.
  ca::set_random_source(nullptr);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message, "oauth: the OS random source failed");
  EXPECT_EQ(ca::pending_count(), before);
  // The verifier drawn, the state not: still nothing recorded.
  static int calls;
  // Static because the source is a plain function pointer, so its lambda can capture nothing;
  // reset in case the test runs more than once.
  calls = 0;
  // The first call fills the verifier; the second makes calls 2, so the && stops and reports
  // failure for the state.
  ca::set_random_source([](std::span<std::uint8_t> out) { return ++calls == 1 && ca::os_random(out); });
  auto half = ca::authorize_link("http://id/x", "r", std::nullopt);
  ca::set_random_source(nullptr);
  ASSERT_FALSE(half);
  EXPECT_EQ(ca::pending_count(), before);
}

// The saved session in a real Secret Service (GNOME Keyring on a private
// bus): none before a sign-in, the saved token after, none after a clear
// (fresh), and the locked store's sentence for each operation.
TEST(SignInSession, TheSessionLivesInTheSecretServiceAndALockedStoreSaysSo) {
  REZ_NEED_PROGRAM("gnome-keyring-daemon", "gnome-keyring");
  rez::testing::TempDir dir;
  rez::keychain::testing::SecretServiceSession secrets(dir.path());
  ASSERT_TRUE(secrets.up());
  rez::keychain::Keychain kc(rez::keychain::secret_service_platform());
  const ca::SessionStore store(&kc);
  auto none = store.load();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(*none, std::nullopt);
  ASSERT_TRUE(store.save("sess-1"));
  EXPECT_EQ(*store.load(), std::optional<std::string>("sess-1"));
  EXPECT_EQ(*store.load_fresh(), std::optional<std::string>("sess-1"));
  ASSERT_TRUE(store.clear());
  EXPECT_EQ(*store.load_fresh(), std::nullopt);
  ASSERT_TRUE(store.save("sess-2"));

  ASSERT_TRUE(rez::keychain::testing::GnomeKeyring::lock_login());
  const std::string locked =
      "The system's credential store is locked, so REZ cannot read what it keeps there. Unlock it and try again.";
  auto fresh = store.load_fresh();
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message, locked);
  // The remaining operations are tried through a Keychain made after the lock, not the one that
  // already saved and read entries.
  rez::keychain::Keychain after(rez::keychain::secret_service_platform());
  const ca::SessionStore locked_store(&after);
  auto load = locked_store.load();
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().message, locked);
  auto save = locked_store.save("sess-3");
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().message, locked);
  auto clear = locked_store.clear();
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error().message, locked);
}

// The code exchange against a loopback identity service.
TEST(SignInSession, TheCodeIsExchangedForTheSessionToken) {
  // The test changes the reply while the stub is up, so the handler and the test both take this
  // lock.
  std::mutex mu;
  rez::testing::HttpStub::Reply reply;
  reply.body = R"({"token":"sess-x"})";
  rez::testing::HttpStub identity([&](const rez::testing::HttpStub::Seen&) {
    std::lock_guard lk(mu);
    return reply;
  });
  // The address ends in '/', yet the target checked below has a single slash.
  rez::testing::ScopedEnv url("REZ_IDENTITY_URL", "http://127.0.0.1:" + std::to_string(identity.port()) + "/");
  auto t = ca::exchange_code("c 1", "v1");
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(*t, "sess-x");
  const auto seen = identity.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/native/token");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // The code travels as JSON, so its space stays as it is.
  EXPECT_EQ(seen[0].body, R"({"code":"c 1","code_verifier":"v1"})");
  {
    std::lock_guard lk(mu);
    reply.status = 400;
    reply.reason = "Bad Request";
  }
  EXPECT_EQ(ca::exchange_code("c", "v").error().message, "token exchange failed: HTTP 400");
  {
    std::lock_guard lk(mu);
    reply.status = 200;
    // A 200 with an empty token must still be an error, not an empty session.
    reply.body = R"({"token":""})";
  }
  EXPECT_EQ(ca::exchange_code("c", "v").error().message, "token exchange returned an empty token");
}

}  // namespace
