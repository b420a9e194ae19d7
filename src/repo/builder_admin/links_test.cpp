// The signed-in person's builder repositories through the real control
// plane, the builder a loopback stub.
#include "repo/builder_admin/links.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "app/control_plane/in_process.hpp"
#include "base/env/env.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "repo/builder/builder.hpp"

namespace rez::builder_admin {
namespace {

using testing::HttpStub;

std::mutex g_links_mu;
HttpStub::Reply g_links_reply;

Result<std::optional<std::string>> links_signed_in() { return std::optional<std::string>("jwt-2"); }

TEST(GitArtifactsMine, RowsNewestPushFirstAndTheBuildersRefusals) {
  rez::env::set_process("REZ_STORE_FORMAT", "1");
  HttpStub stub([](const HttpStub::Seen&) {
    std::lock_guard lock(g_links_mu);
    return g_links_reply;
  });
  testing::ScopedEnv url("REZ_BUILDER_URL", "http://127.0.0.1:" + std::to_string(stub.port()));
  control_plane::InProcess plane;
  builder::set_identity_source(nullptr);
  auto out = plane.call("GET", "/api/builder/git-artifacts/mine");
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(out.body, R"({"error":"Sign in to reach the builder."})");

  builder::set_identity_source(&links_signed_in);
  // The checkout of builder project b here, last pushed 2026-06-01 (and 789 ms).
  testing::write_file(plane.root() / "shop" / "project.json",
                      R"({"meta":{"id":"shop","title":"Shop","zevireruProjectId":"b"}})");
  testing::write_file(plane.root() / "shop" / "repo-sync.json", R"({"lastPushedAt":1780272000789})");
  struct Case {
    int status;
    std::string body;
    int answer_status;
    std::string answer;
  } cases[] = {
      {200, R"({"projects":[]})", 200, R"({"repos":[]})"},
      // Local pushes first (the checkout's record, whole seconds), then the
      // platform's updatedAt, then none; equal times by name; a repository
      // of another provider or without an address gives no row.
      {200,
       R"({"projects":[{"id":"a","name":"A","repo":{"provider":"artifacts","url":"https://u:tok@h.example/git/n/a.git"},"updatedAt":"2026-01-01T00:00:00Z"},)"
       R"({"id":"nr","name":"No repo"},{"id":"gh","repo":{"provider":"github","url":"https://github.com/x/y"}},{"id":"e","repo":{"url":""}},)"
       R"({"id":"z","name":"Z","kind":"app","repo":{"url":"https://h.example/git/n/z.git"}},)"
       R"({"id":"c","name":"C","repo":{"url":"https://h.example/git/n/c.git"},"updatedAt":"2026-01-01T00:00:00Z"},)"
       R"({"id":"b","name":"B","repo":{"url":"https://h.example/git/n/b.git","defaultBranch":"main"},"updatedAt":"2020-01-01T00:00:00Z"}]})",
       200,
       R"({"repos":[{"zevireruProjectId":"b","name":"B","kind":null,"provider":"artifacts","url":"https://h.example/git/n/b.git","defaultBranch":"main","lastPush":"2026-06-01T00:00:00Z","lastPushFrom":"local","localProjectId":"shop"},)"
       R"({"zevireruProjectId":"a","name":"A","kind":null,"provider":"artifacts","url":"https://h.example/git/n/a.git","defaultBranch":null,"lastPush":"2026-01-01T00:00:00Z","lastPushFrom":"zevireru","localProjectId":null},)"
       R"({"zevireruProjectId":"c","name":"C","kind":null,"provider":"artifacts","url":"https://h.example/git/n/c.git","defaultBranch":null,"lastPush":"2026-01-01T00:00:00Z","lastPushFrom":"zevireru","localProjectId":null},)"
       R"({"zevireruProjectId":"z","name":"Z","kind":"app","provider":"artifacts","url":"https://h.example/git/n/z.git","defaultBranch":null,"lastPush":null,"lastPushFrom":null,"localProjectId":null}]})"},
      {200, R"({"projects":{}})", 502, R"({"error":"could not read the platform's project list"})"},
      {403, R"({"error":"not yours"})", 403, R"({"error":"not yours"})"},
      {404, R"({"what":1})", 404, R"({"error":"{\"what\":1}"})"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(g_links_mu);
      g_links_reply = HttpStub::Reply{c.status, "application/json", c.body};
    }
    auto a = plane.call("GET", "/api/builder/git-artifacts/mine");
    EXPECT_EQ(a.status, c.answer_status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
  builder::set_identity_source(nullptr);
  EXPECT_EQ(stub.seen().back().header("authorization"), "Bearer jwt-2");
}

}  // namespace
}  // namespace rez::builder_admin
