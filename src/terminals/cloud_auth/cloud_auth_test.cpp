#include "terminals/cloud_auth/cloud_auth.hpp"

#include <gtest/gtest.h>

#include "terminals/cloud_auth/jwt.hpp"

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
  EXPECT_FALSE(ca::backoff_refusing("B", at));  // A's record goes
  EXPECT_FALSE(ca::backoff_refusing("A", 0));
  ca::backoff_clear();
}

}  // namespace
