// The provider catalogue: its two providers, their products and lookups.
#include "providers/mcp_oauth/providers.hpp"

#include <gtest/gtest.h>

#include <set>

namespace rez::mcp_oauth {
namespace {

TEST(McpOauthProviders, CatalogueAndRows) {
  const auto& c = provider_catalogue();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].id, "google");
  EXPECT_EQ(c[0].products.size(), 10u);
  EXPECT_EQ(c[1].products.size(), 7u);
  std::set<std::string> ids;
  for (const auto& p : c)
    for (const auto& prod : p.products) EXPECT_TRUE(ids.insert(prod.entry_id(p.id)).second) << prod.id;
  EXPECT_FALSE(c[0].products[7].has_write()) << "people is read only";
}

}  // namespace
}  // namespace rez::mcp_oauth
