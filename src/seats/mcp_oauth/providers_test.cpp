// The provider catalogue and the catalogue rows of connected products.
#include "seats/mcp_oauth/providers.hpp"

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
  // One set serves both providers, so entry ids must be unique across the whole catalogue;
  // insert().second is false on a repeat.
  std::set<std::string> ids;
  for (const auto& p : c)
    for (const auto& prod : p.products) EXPECT_TRUE(ids.insert(prod.entry_id(p.id)).second) << prod.id;
  EXPECT_FALSE(c[0].products[7].has_write()) << "people is read only";

  EXPECT_TRUE(catalogue_rows({}).empty());
  // "gone" is not a product and "nobody" below is not a provider. Both are dropped without an
  // error, so four grants leave two rows.
  Account g{"google", "connected", {{"gmail", "read"}, {"drive", "write"}, {"gone", "read"}}};
  auto rows = catalogue_rows({g, Account{"nobody", "connected", {{"x", "read"}}}});
  ASSERT_EQ(rows.size(), 2u);
  // Drive was granted after gmail yet comes first, so rows do not follow the order of the grants.
  EXPECT_EQ(rows[0].id, "google-drive");
  EXPECT_EQ(rows[1].id, "google-gmail");
  EXPECT_EQ(rows[0].url, "${REZ_API}/mcp-remote/google-drive");
  // The placeholder is expected literally, so the row holds no token value.
  EXPECT_EQ(rows[0].headers.at("X-REZ-Token"), "${REZ_API_TOKEN}");
  EXPECT_EQ(rows[0].source, "oauth");
  EXPECT_FALSE(rows[0].unavailable);
  // An account that needs a new sign-in keeps its row, which now carries the reason.
  g.status = "needs-reconnect";
  EXPECT_EQ(catalogue_rows({g})[0].unavailable, "Google Workspace needs you to sign in (Settings > AI > MCP)");
  auto ms = catalogue_rows({Account{"microsoft", "connected", {{"work-iq", "read"}}}});
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].id, "microsoft-work-iq");
  EXPECT_EQ(ms[0].url->find("tenant"), std::string::npos);
}

}  // namespace
}  // namespace rez::mcp_oauth
