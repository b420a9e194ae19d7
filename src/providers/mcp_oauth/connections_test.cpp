// The connections file: where it is, its form on disk, and the changes a save,
// a sign-in, a refusal and a use make.
#include "providers/mcp_oauth/connections.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "providers/mcp_oauth/providers.hpp"

namespace rez::mcp_oauth {
namespace {

namespace fs = std::filesystem;

// The members are built in the order written, so the directory exists before the path made from
// it, and the lookup is the first to go at the end. The cfg directory is not created here, so a
// first save has to make it. Names other than REZ_MCP_OAUTH_FILE read as unset.
struct FileAt {
  rez::testing::TempDir t;
  fs::path file = t / "cfg" / "mcp-oauth.json";
  env::ScopedLookup env{[this](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "REZ_MCP_OAUTH_FILE") return file.string();
    return std::nullopt;
  }};
};

TEST(McpOauthConnections, MissingOrForeignFilesReadAsNoneAndAreLeftAlone) {
  FileAt at;
  EXPECT_EQ(record_path(), at.file);
  EXPECT_TRUE(load_connections().empty());
  // The result has two layers: the outer one says whether the removal ran without error, the inner
  // one holds the removed connection, if there was one.
  auto gone = remove_connection("google");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // Removing nothing must not bring an empty file into being.
  EXPECT_FALSE(fs::exists(at.file));
  fs::create_directories(at.file.parent_path());
  // Three ways to be foreign: JSON that is not an object, an object whose connections member is
  // not a list, and text that is not JSON.
  for (const char* text : {"[1,2]", "{\"connections\":7}", "not json"}) {
    { std::ofstream(at.file) << text; }
    ::chmod(at.file.c_str(), 0600);
    EXPECT_TRUE(load_connections().empty()) << text;
    ASSERT_TRUE(remove_connection("google"));
    // The removal succeeds but must not write, or content it could not read would be lost.
    EXPECT_EQ(rez::testing::read_file(at.file), text);
  }
}

TEST(McpOauthConnections, SaveSignInRefusalUseAndRemoval) {
  FileAt at;
  const McpOauthProvider& google = *find_provider("google");
  auto made = upsert_connection({"google", "abc", std::nullopt, std::nullopt,
                                 std::map<std::string, std::string>{{"gmail", "read"}, {"drive", "write"}}});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->status, "saved");
  EXPECT_EQ(made->created_at, made->updated_at);
  EXPECT_GT(made->created_at, 0u);
  struct stat st {};
  ASSERT_EQ(::stat(at.file.c_str(), &st), 0);
  // The mask keeps the permission bits alone: the owner may read and write, nobody else may do
  // either.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The form on disk: two-space indent, optional members left out.
  const std::string text = rez::testing::read_file(at.file);
  EXPECT_NE(text.find("\n  \"version\": 1"), std::string::npos) << text;
  EXPECT_EQ(text.find("tenant"), std::string::npos) << text;
  EXPECT_EQ(text.find("connectedAt"), std::string::npos) << text;
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  // Collects the member names in the order they were written, so the comparison fixes their order
  // as well as which ones are present.
  for (const auto& [k, _] : v->as_object().find("connections")->as_array()[0].as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "clientId", "products", "status", "grantedScopes", "createdAt",
                                            "updatedAt", "standIn"}));

  // The granted scopes passed here name neither drive nor gmail. The product scopes checked below
  // therefore follow from the provider and the chosen access: write on drive gives two, read on
  // gmail gives one.
  auto signed_in = complete_sign_in("google", {"openid", "email"}, std::string("ann@example.com"), google);
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->status, "connected");
  EXPECT_EQ(signed_in->account, "ann@example.com");
  ASSERT_TRUE(signed_in->connected_at);
  EXPECT_EQ(signed_in->products.at("drive").scopes,
            (std::vector<std::string>{"https://www.googleapis.com/auth/drive.readonly",
                                      "https://www.googleapis.com/auth/drive.file"}));
  EXPECT_EQ(signed_in->products.at("gmail").scopes,
            (std::vector<std::string>{"https://www.googleapis.com/auth/gmail.readonly"}));

  // No granted scopes: the old ones stay, the status moves.
  ASSERT_TRUE(complete_sign_in("google", {}, std::nullopt, google));
  EXPECT_EQ(find_connection("google")->granted_scopes, (std::vector<std::string>{"openid", "email"}));

  // Unchanged access keeps its scopes; products left out are dropped; no
  // products member keeps them.
  auto kept = upsert_connection({"google", std::nullopt, std::nullopt, std::string("my-proj"),
                                 std::map<std::string, std::string>{{"gmail", "read"}}});
  ASSERT_TRUE(kept);
  // The saved map replaces the whole set, so drive goes from the record because only gmail is
  // named.
  EXPECT_EQ(kept->products.size(), 1u);
  EXPECT_EQ(kept->products.at("gmail").scopes.size(), 1u);
  EXPECT_EQ(kept->status, "connected");
  auto same = upsert_connection({"google", std::string("abc"), std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, "connected") << "the same client id keeps the sign-in";
  EXPECT_EQ(same->products.size(), 1u);

  mark_used("google", "gmail");
  // A provider without a connection must leave google's record as it was, which the next line
  // reads.
  mark_used("nobody", "gmail");
  EXPECT_EQ(find_connection("google")->last_used_product, "gmail");
  mark_needs_reconnect("google", "the provider refused the refresh token");
  auto c = find_connection("google");
  EXPECT_EQ(c->status, "needs-reconnect");
  EXPECT_EQ(c->status_note, "the provider refused the refresh token");
  ASSERT_TRUE(complete_sign_in("google", {"openid"}, std::nullopt, google));
  // A finished sign-in clears the note of the earlier refusal along with the status.
  EXPECT_FALSE(find_connection("google")->status_note);

  // Another client id: back to saved, no granted scopes.
  auto other = upsert_connection({"google", std::string("xyz"), std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, "saved");
  EXPECT_TRUE(other->granted_scopes.empty());
  // Only what belonged to the old client's sign-in is reset; the project saved earlier stays.
  EXPECT_EQ(other->project, "my-proj");

  auto removed = remove_connection("google");
  ASSERT_TRUE(removed && *removed);
  // The removal hands back the record as it last stood, here with the second client id.
  EXPECT_EQ((*removed)->client_id, "xyz");
  // The file stays behind with an empty list and no newline at its end.
  EXPECT_EQ(rez::testing::read_file(at.file), "{\n  \"version\": 1,\n  \"connections\": []\n}");
  // A sign-in that finishes after the removal must fail and not bring the connection back.
  auto late = complete_sign_in("google", {"openid"}, std::nullopt, google);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "the connection was removed while you signed in");
  EXPECT_TRUE(load_connections().empty());
}

}  // namespace
}  // namespace rez::mcp_oauth
