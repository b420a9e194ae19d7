#include "terminals/cloud_auth/cloud_auth.hpp"

#include <gtest/gtest.h>

#include "terminals/cloud_auth/jwt.hpp"

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock/clock.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "service/keychain/keychain.hpp"

namespace {

namespace ca = rez::cloud_auth;

TEST(CloudAuth, TheRoleComesFromTheClaimsAndIsUserWhenUnreadable) {
  // {"alg":"none"} . {"role":"super-admin"} / {"role":"Super-Admin"} / {"sub":"x"}
  const std::string head = "eyJhbGciOiJub25lIn0";
  EXPECT_EQ(ca::role_of_token(head + ".eyJyb2xlIjoic3VwZXItYWRtaW4ifQ.sig"), "super-admin");
  EXPECT_EQ(ca::role_of_token(head + ".eyJyb2xlIjoiU3VwZXItQWRtaW4ifQ.sig"), "Super-Admin");
  EXPECT_EQ(ca::role_of_token(head + ".eyJzdWIiOiJ4In0.sig"), "user");
  EXPECT_EQ(ca::role_of_token("no-dots"), "user");
  EXPECT_EQ(ca::role_of_token(head + ".!!!.sig"), "user");
  EXPECT_EQ(ca::b64url_decode("aGk"), "hi");
  EXPECT_EQ(ca::b64url_decode("aGk="), "hi");
  EXPECT_EQ(ca::b64url_decode("a+b"), std::nullopt);
  EXPECT_FALSE(ca::jwt_split("a.b"));
  EXPECT_FALSE(ca::jwt_split("a.b.c.d"));
  EXPECT_EQ(ca::jwt_split("a.b.c")->signed_text, "a.b");
}

TEST(CloudAuth, RefusedMintsWaitLongerEachTimeAndAnotherSessionStartsAfresh) {
  ca::backoff_clear();
  EXPECT_EQ(ca::backoff_record("A", 401, 0), 1u);
  EXPECT_TRUE(ca::backoff_refusing("A", 29999));
  EXPECT_FALSE(ca::backoff_refusing("A", 30000));
  EXPECT_EQ(ca::backoff_record("A", 401, 10), 1u);  // inside the wait: nothing changes
  std::int64_t at = 30000;
  const std::int64_t waits[] = {60000, 120000, 240000, 480000, 900000, 900000};
  std::uint32_t n = 1;
  for (std::int64_t w : waits) {
    EXPECT_EQ(ca::backoff_record("A", 401, at), ++n);
    EXPECT_TRUE(ca::backoff_refusing("A", at + w - 1));
    EXPECT_FALSE(ca::backoff_refusing("A", at + w));
    at += w;
  }
  // The record itself outlives its wait: the status and the count in a row.
  ASSERT_TRUE(ca::backoff_of("A"));
  EXPECT_EQ(ca::backoff_of("A")->count, n);
  EXPECT_EQ(ca::backoff_of("A")->status, 401u);
  EXPECT_FALSE(ca::backoff_refusing("B", at));  // A's record goes
  EXPECT_FALSE(ca::backoff_of("A"));
  EXPECT_FALSE(ca::backoff_refusing("A", 0));
  ca::backoff_clear();
}

// The account role against a real loopback identity service and the
// in-memory keychain: kept 20 whole seconds, failures never kept, a
// forgotten role read again.
TEST(CloudAuth, TheRoleIsKeptTwentySecondsAndFailuresAreNotKept) {
  rez::testing::TempDir d;
  rez::testing::ScopedEnv keychain("REZ_KEYCHAIN", "memory");
  rez::testing::ScopedEnv config("XDG_CONFIG_HOME", (d / "config").string());
  std::mutex mu;
  rez::testing::HttpStub::Reply reply;
  rez::testing::HttpStub identity([&](const rez::testing::HttpStub::Seen&) {
    std::lock_guard lk(mu);
    return reply;
  });
  auto answer = [&](int status, std::string body) {
    std::lock_guard lk(mu);
    reply.status = status;
    reply.body = std::move(body);
  };
  auto mints = [&] { return identity.seen().size(); };
  const std::string head = "eyJhbGciOiJub25lIn0";
  auto token_of = [&](const char* claims) { return R"({"token":")" + head + "." + claims + R"(.sig"})"; };
  rez::testing::ScopedEnv url("REZ_IDENTITY_URL", "http://127.0.0.1:" + std::to_string(identity.port()));
  rez::clock::ManualClock clock(1800000000000);
  ca::forget_role();
  ca::backoff_clear();
  (void)rez::keychain::remove(ca::kKeychainService, ca::kKeychainAccount);

  // Nobody signed in: a failure, not kept, and nothing asked.
  auto role = ca::current_role();
  ASSERT_TRUE(std::holds_alternative<ca::RoleFailed>(role));
  EXPECT_EQ(std::get<ca::RoleFailed>(role).message, "nobody is signed in");
  EXPECT_EQ(mints(), 0u);

  // A sign-in takes effect at once; the answer is kept for 19 s more.
  ASSERT_TRUE(rez::keychain::set(ca::kKeychainService, ca::kKeychainAccount, "session-1"));
  answer(200, token_of("eyJyb2xlIjoic3VwZXItYWRtaW4ifQ"));  // {"role":"super-admin"}
  EXPECT_TRUE(std::holds_alternative<ca::SuperAdmin>(ca::current_role()));
  EXPECT_EQ(mints(), 1u);
  answer(200, token_of("eyJzdWIiOiJ4In0"));  // {"sub":"x"}: no role
  clock.advance(19999);
  EXPECT_TRUE(std::holds_alternative<ca::SuperAdmin>(ca::current_role()));
  EXPECT_EQ(mints(), 1u);
  clock.advance(1);
  role = ca::current_role();
  ASSERT_TRUE(std::holds_alternative<ca::Role>(role));
  EXPECT_EQ(std::get<ca::Role>(role).name, "user");
  EXPECT_EQ(mints(), 2u);

  // Forgotten: read again at once; the word counts only in lower case.
  answer(200, token_of("eyJyb2xlIjoiU3VwZXItQWRtaW4ifQ"));  // {"role":"Super-Admin"}
  ca::forget_role();
  role = ca::current_role();
  ASSERT_TRUE(std::holds_alternative<ca::Role>(role));
  EXPECT_EQ(std::get<ca::Role>(role).name, "Super-Admin");
  EXPECT_EQ(mints(), 3u);

  // A failed mint is said and asked again on the next call.
  ca::forget_role();
  answer(500, "{}");
  role = ca::current_role();
  ASSERT_TRUE(std::holds_alternative<ca::RoleFailed>(role));
  EXPECT_TRUE(std::get<ca::RoleFailed>(role).message.starts_with("could not mint a JWT: HTTP 500"))
      << std::get<ca::RoleFailed>(role).message;
  answer(200, token_of("eyJyb2xlIjoic3VwZXItYWRtaW4ifQ"));
  EXPECT_TRUE(std::holds_alternative<ca::SuperAdmin>(ca::current_role()));
  EXPECT_EQ(mints(), 5u);

  // Forgetting the sign-in forgets the role with it.
  ca::forget_sign_in();
  role = ca::current_role();
  ASSERT_TRUE(std::holds_alternative<ca::RoleFailed>(role));
  EXPECT_EQ(std::get<ca::RoleFailed>(role).message, "nobody is signed in");
  EXPECT_EQ(mints(), 5u);
}

// Every listener hears each completed sign-in once, in the order they came;
// one that throws does not keep the others from hearing it.
TEST(CloudAuth, ASignInIsAnnouncedToEveryListener) {
  // Listeners stay for the process: what they fill outlives the test.
  static std::vector<std::string> heard;
  ca::listen_signed_in([] { heard.push_back("a"); });
  ca::listen_signed_in([] { throw std::runtime_error("broken listener"); });
  ca::listen_signed_in([] { heard.push_back("b"); });
  ca::announce_signed_in();
  EXPECT_EQ(heard, (std::vector<std::string>{"a", "b"}));
  ca::announce_signed_in();
  EXPECT_EQ(heard.size(), 4u);
}

}  // namespace
