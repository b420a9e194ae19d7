// A share records who made it on the real program, and one made under an
// agent grant stops answering once that grant is revoked.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "fixture.hpp"

namespace {

namespace kf = rez::kivd_fixture;

// The public chat page of a share: 200 while it answers, else 404.
unsigned widget_status_makers(const kf::Served& s, const std::string& sid, const std::string& token) {
  // The token goes in the query string here, while the ask route further down takes it as a bearer
  // header. A request that gets no response yields 0, which equals neither 200 nor 404, so a dead
  // server cannot pass for an ended share.
  auto page = kf::get(s.port, "/api/public/ask/" + sid + "/widget?t=" + token);
  return page ? page->status : 0;
}

TEST(ShareMakers, AGrantsSharesEndWithItAndTheListNamesEachMaker) {
  kf::Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("PUT", "/api/kg/settings", R"({"autoIndex":false})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  const std::string beta = s.grant_token("beta", R"(["knowledge"])", R"(["p1"])");
  ASSERT_FALSE(beta.empty());
  // The grant looks itself up with its own token to learn the id that the DELETE needs.
  const std::string grant_id = kf::str(kf::call_as(s.port, beta, "GET", "/api/agent-grants/self").json(), "id");
  ASSERT_FALSE(grant_id.empty());

  auto theirs = kf::call_as(s.port, beta, "POST", "/api/projects/p1/kg/shares", R"({"name":"Beta's"})", "mcp");
  ASSERT_EQ(theirs.status, 201u) << theirs.body;
  const std::string sid = kf::str(kf::member(theirs.json(), "share"), "id"), token = kf::str(theirs.json(), "token");
  EXPECT_EQ(kf::str(kf::member(theirs.json(), "share"), "maker"), "agent:beta");
  auto mine = s.call("POST", "/api/projects/p1/kg/shares", R"({"name":"Mine"})");
  ASSERT_EQ(mine.status, 201u) << mine.body;
  const std::string my_sid = kf::str(kf::member(mine.json(), "share"), "id"), my_token = kf::str(mine.json(), "token");
  // Checked before the grant is revoked, so that the later 404 can only mean the revocation took
  // effect and not that the share never answered.
  EXPECT_EQ(widget_status_makers(s, sid, token), 200u);

  ASSERT_EQ(s.call("DELETE", "/api/agent-grants/" + grant_id).status, 200u);
  EXPECT_EQ(widget_status_makers(s, sid, token), 404u);
  // The ask route has to refuse with the sentence it uses for an unknown share or a wrong token,
  // so a reader cannot tell which case applies.
  auto asked = kf::request(s.port, "POST", "/api/public/ask/" + sid, "127.0.0.1", {{"authorization", "Bearer " + token}},
                           R"({"q":"anything"})");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->status, 404u) << asked->body;
  EXPECT_EQ(kf::str(asked->json(), "error"), "no such share, or it needs a valid token");
  // The person's own share is untouched.
  EXPECT_EQ(widget_status_makers(s, my_sid, my_token), 200u);

  auto list = s.call("GET", "/api/projects/p1/kg/shares");
  ASSERT_EQ(list.status, 200u) << list.body;
  // The parsed list is kept in a named value because shares refers into it.
  const rez::json::Value listed = list.json();
  const auto& shares = kf::member(listed, "shares").as_array();
  ASSERT_EQ(shares.size(), 2u) << list.body;
  EXPECT_EQ(kf::str(shares[0], "maker"), "agent:beta");
  // Comparing the written JSON also pins the type: a string "false" would be written with its
  // quotes and fail.
  EXPECT_EQ(rez::json::write(kf::member(shares[0], "enabled")), "false");
  EXPECT_EQ(kf::str(shares[1], "maker"), "person:cli");
  EXPECT_EQ(rez::json::write(kf::member(shares[1], "enabled")), "true");
}

}  // namespace
