// The catalogue rows of connected accounts' products: one door per product,
// no vendor token, unavailable until signed in.
#include <gtest/gtest.h>

#include "providers/mcp_oauth/providers.hpp"
#include "seats/materialize/materialize.hpp"

namespace rez::materialize {
namespace {

// Covers the skipped entries, the row's fields and the sign-in notice.
TEST(McpOauthRows, OneDoorRowPerSwitchedOnProduct) {
  EXPECT_TRUE(oauth_rows({}).empty());
  // "gone" is no known product and "nobody" below no known provider, so four products give two
  // rows. They come out as drive, then gmail, although given the other way round.
  mcp_oauth::Account g{"google", "connected", {{"gmail", "read"}, {"drive", "write"}, {"gone", "read"}}};
  auto rows = oauth_rows({g, mcp_oauth::Account{"nobody", "connected", {{"x", "read"}}}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "google-drive");
  EXPECT_EQ(rows[1].id, "google-gmail");
  EXPECT_EQ(rows[0].url, "${REZ_API}/mcp-remote/google-drive");
  EXPECT_EQ(rows[0].headers.at("X-REZ-Token"), "${REZ_API_TOKEN}");
  EXPECT_EQ(rows[0].source, "oauth");
  EXPECT_FALSE(rows[0].unavailable);
  // Only the status changes, so the row must remain and gain its reason.
  g.status = "needs-reconnect";
  EXPECT_EQ(oauth_rows({g})[0].unavailable, "Google Workspace needs you to sign in (Settings > AI > MCP)");
  auto ms = oauth_rows({mcp_oauth::Account{"microsoft", "connected", {{"work-iq", "read"}}}});
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].id, "microsoft-work-iq");
  // The row's URL must not mention a tenant.
  EXPECT_EQ(ms[0].url->find("tenant"), std::string::npos);
}

}  // namespace
}  // namespace rez::materialize
