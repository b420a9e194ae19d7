// What a request to the builder's admin API must pass before it is forwarded.
#include "repo/builder_admin/admin.hpp"

#include <gtest/gtest.h>

namespace rez::builder_admin {
namespace {

TEST(BuilderAdminChecks, PathsNamespaceAndQuery) {
  // One segment sits exactly on the 128-byte limit and the other one byte over it. In the table,
  // templates/1 to /7 makes eight segments, the most allowed, and adding /8 makes nine.
  const std::string seg128(128, 'a'), seg129(129, 'a');
  const struct {
    std::string rest;
    std::string answer;  // the upstream path or the sentence
  } paths[] = {
      {"templates", "/api/admin/templates"},
      {"templates/t-1/publish", "/api/admin/templates/t-1/publish"},
      {"git-artifacts/" + seg128, "/api/admin/git-artifacts/" + seg128},
      {"templates/", "'templates/' is not a builder admin path"},
      {"templates//x", "'templates//x' is not a builder admin path"},
      {"templates/..", "'templates/..' is not a builder admin path"},
      {"templates/a%2Fb", "'templates/a%2Fb' is not a builder admin path"},
      {"templates/" + seg129, "'templates/" + seg129 + "' is not a builder admin path"},
      {"templates/1/2/3/4/5/6/7/8", "'templates/1/2/3/4/5/6/7/8' is not a builder admin path"},
      {"templates/1/2/3/4/5/6/7", "/api/admin/templates/1/2/3/4/5/6/7"},
      {"users/1", "only templates and git-artifacts are forwarded; 'users' is not"},
      {"Templates", "only templates and git-artifacts are forwarded; 'Templates' is not"},
  };
  for (const auto& p : paths) {
    auto got = admin_path(p.rest);
    // Success and refusal share one comparison, so each row holds either the path or the exact
    // sentence.
    EXPECT_EQ(got ? *got : got.error().message, p.answer) << p.rest;
  }
  // Mixed case must still match, and in any segment, not just the first.
  EXPECT_TRUE(names_protected_namespace("DELETE", "git-artifacts/MossGate/x"));
  EXPECT_FALSE(names_protected_namespace("GET", "git-artifacts/MossGate/x"));
  // One letter longer than the protected name: whole segments are compared, not prefixes.
  EXPECT_FALSE(names_protected_namespace("DELETE", "git-artifacts/mossgates"));

  const std::string refused = "the query holds a character the builder admin API does not take";
  // "a=" plus 254 characters is exactly 256 bytes and passes; 255 characters make 257 and are
  // refused. The '?' added to the answer is not counted.
  const struct {
    std::optional<std::string> query;
    std::string answer;
  } queries[] = {
      {std::nullopt, ""},
      {"  ", ""},
      {"status=all", "?status=all"},
      {" status=all&page=2 ", "?status=all&page=2"},
      {"flag", "?flag"},
      {"status=all&", refused},
      {"=x", refused},
      {"a=b=c", refused},
      {"a=%20", refused},
      {"a=" + std::string(254, 'x'), "?a=" + std::string(254, 'x')},
      {"a=" + std::string(255, 'x'), refused},
  };
  for (const auto& q : queries) {
    // The view points into the table's own string, which outlives the call.
    auto got = admin_query(q.query ? std::optional<std::string_view>(*q.query) : std::nullopt);
    EXPECT_EQ(got ? *got : got.error().message, q.answer) << q.query.value_or("<none>");
  }
}

}  // namespace
}  // namespace rez::builder_admin
