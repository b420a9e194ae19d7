// The surface audit of a project's checkout on the real program, and the
// review of one MCP server definition.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::surface_audit {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

TEST(SurfaceAuditOnKivd, AProjectsCheckoutIsAuditedAndAServerReviewed) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  const fs::path repo = s.home.dir.path() / "r1";
  fs::create_directories(repo);
  // The audit works on a project's checkout, so the directory is first made a git repository,
  // before the files to be found are planted in it.
  launch::Command git("git", {"init", "-q", repo.string()});
  ASSERT_TRUE(launch::run(std::move(git)));
  testing::write_file(repo / "CLAUDE.md", "# Rules\nuse the \xe2\x80\x8b tools\n");
  testing::write_file(repo / ".claude/settings.json", R"({"permissions":{"defaultMode":"bypassPermissions"}})");
  testing::write_file(repo / ".mcp.json", R"({"mcpServers":{"p":{"command":"npx","args":["-y","pkg@latest"]}}})");
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})", "ui")->status, 200u);
  // The project was created without a repository, and this call points it at the checkout.
  // json::write quotes and escapes the path, so the body stays valid JSON whatever the temporary
  // directory is called.
  auto meta = s.call("POST", "/api/projects/p1/meta", R"({"repo":)" + json::write(json::Value(repo.string())) + "}");
  ASSERT_EQ(meta.status, 200u) << meta.body;

  auto a = s.call("GET", "/api/projects/p1/surface-audit");
  ASSERT_EQ(a.status, 200u) << a.body;
  const json::Value report = a.json();
  EXPECT_EQ(kf::str(report, "verdict"), "risky");
  std::string rules;
  for (const auto& f : kf::member(report, "findings").as_array()) {
    rules += kf::str(f, "rule") + " ";
    if (kf::str(f, "rule") == "invisible-text") EXPECT_EQ(kf::num(f, "line"), 2);
  }
  // The rule names are joined in the order reported, each with a space after it, so this pins the
  // set, the order and the absence of further findings.
  EXPECT_EQ(rules, "bypass-permissions mutable-tag invisible-text ");
  // The plain file goes first, because create_symlink fails on a name that exists. The expected
  // sentence covers a broken link too, so the check does not depend on /etc/hostname being there.
  fs::remove(repo / "CLAUDE.md");
  fs::create_symlink("/etc/hostname", repo / "CLAUDE.md");
  const json::Value linked = s.call("GET", "/api/projects/p1/surface-audit").json();
  EXPECT_EQ(json::write(kf::member(linked, "notRead")), R"(["CLAUDE.md: a link out of the checkout (or broken), not read"])");
  EXPECT_EQ(s.call("GET", "/api/projects/nope/surface-audit").status, 404u);

  // Here the package has no version at all, a different rule from the @latest tag in the checkout
  // above.
  auto review = s.call("POST", "/api/mcp-servers/review", R"({"command":"npx","args":["-y","pkg"]})");
  EXPECT_EQ(kf::str(kf::member(review.json(), "findings").as_array()[0], "rule"), "no-version") << review.body;
  // A definition with neither a command nor arguments is well-formed JSON of the right kinds, so
  // it gets 400 and not the 422 of the bodies below.
  auto nothing = s.call("POST", "/api/mcp-servers/review", R"({"id":"x","transport":"stdio"})");
  EXPECT_EQ(nothing.status, 400u);
  // The body is an object only; a definition's key of the wrong kind is
  // refused with its reader's sentence.
  for (const auto& [body, want] : {std::pair<std::string, std::string>{"[]", "invalid type: sequence, expected struct ReviewBody"},
                                   {R"({"projectId":"p1","args":null})", "invalid type: unit value, expected a sequence"}}) {
    auto refused = s.call("POST", "/api/mcp-servers/review", body);
    EXPECT_EQ(refused.status, 422u) << body << " " << refused.body;
    EXPECT_NE(refused.body.find(want), std::string::npos) << body << " " << refused.body;
  }
}

}  // namespace
}  // namespace rez::surface_audit
