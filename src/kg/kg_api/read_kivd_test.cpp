// The knowledge-graph read routes on the real kivd: the public registry,
// and over a real repository after a reindex, search, the node view and
// the graph view.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
using kf::Served;

TEST(KgRegistryKivd, AnsweredWithoutACredential) {
  Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  auto r = kf::get(s.port, "/api/kg/registry");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200u) << r->body;
  auto v = r->json();
  EXPECT_EQ(kf::num(v, "version"), 5);
  ASSERT_TRUE(kf::member(v, "kinds").is_array());
  EXPECT_EQ(kf::member(v, "kinds").as_array().size(), 69u);
  ASSERT_TRUE(kf::member(v, "rels").is_array());
  EXPECT_EQ(kf::member(v, "rels").as_array().size(), 57u);
  EXPECT_EQ(s.call("GET", "/api/kg/registry").body, r->body);
  EXPECT_EQ(s.call("POST", "/api/kg/registry", "{}").status, 405u);
}

// The search's record as rezdev query decodes it: the words of a value, a
// count with its "+", the other fields none.
TEST(KgSearchQueryRezdev, DecodedAsTheRouteDecodesIt) {
  REZ_NEED_REZDEV();
  auto ran = rez::testing::rezdev("query KgSearchQuery 'q=a+b%20c&perNode=%2B7'");
  ASSERT_EQ(ran.code, 0) << ran.err;
  auto v = rez::json::parse(ran.out);
  ASSERT_TRUE(v) << ran.out;
  EXPECT_EQ(kf::str(*v, "q"), "a b c");
  EXPECT_EQ(kf::num(*v, "perNode"), 7);
  EXPECT_TRUE(kf::member(*v, "lens").is_null()) << ran.out;
  auto refused = rez::testing::rezdev("query KgSearchQuery 'q=x&expand=256'");
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("number too large to fit in target type"), std::string::npos) << refused.err;
}

}  // namespace
