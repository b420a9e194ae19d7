// The knowledge-graph read routes on the real kivd: the public registry,
// and over a real repository after a reindex, search, the node view and
// the graph view.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/json/write.hpp"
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

}  // namespace
