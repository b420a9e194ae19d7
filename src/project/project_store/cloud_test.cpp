/*
 * Runs tables of cases against the cloud sign-in step and the document address builder. The
 * identity test installs a different process-wide source for each case and clears it at the end,
 * while the address test needs no shared state.
 */
#include "project/project_store/cloud.hpp"

#include <gtest/gtest.h>

namespace rez::project_store {
namespace {

// These three functions cover the outcomes a source can give: nobody signed in, a token, and a
// failure of its own. The null source in the table is the unset case.
Result<std::optional<std::string>> nobody() { return std::optional<std::string>{}; }
Result<std::optional<std::string>> signed_in() { return std::optional<std::string>{"jwt.a.b"}; }
Result<std::optional<std::string>> keychain_down() {
  return std::unexpected(Error{"the system keychain is locked"});
}

TEST(ProjectCloud, IdentityPassesTheSignInOnOrRefusesNobody) {
  struct Case {
    CloudIdentitySource source;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, false, "sign in to sync this project to the cloud"},
      {&nobody, false, "sign in to sync this project to the cloud"},
      {&keychain_down, false, "the system keychain is locked"},
      {&signed_in, true, "jwt.a.b"},
  };
  for (const auto& c : cases) {
    set_cloud_identity_source(c.source);
    auto who = cloud_identity();
    // This must stop the test on a mismatch, because the next line reads the value or the error
    // according to c.ok.
    ASSERT_EQ(who.has_value(), c.ok) << c.want;
    EXPECT_EQ(c.ok ? *who : who.error().message, c.want);
  }
  // The source outlives this test, so it is put back to unset for whatever runs next in the
  // process.
  set_cloud_identity_source(nullptr);
}

TEST(ProjectCloud, DocumentAddresses) {
  struct Case {
    std::string base, project, kind, id, want;
  };
  // Only a segment that is exactly "." or ".." has its dots encoded. In "../../other/docs/x" the
  // dots stay and each "/" becomes %2F, which keeps the text in one segment. "é" is two bytes in
  // UTF-8, hence %C3%A9.
  const Case cases[] = {
      {"https://p.example", "p1", "tasks", "t-1", "https://p.example/api/zevireru/projects/p1/docs/tasks/t-1"},
      {"https://p.example", "p1", "prd", "", "https://p.example/api/zevireru/projects/p1/docs/prd/_"},
      // The base is used as given: a trailing "/" doubles.
      {"https://p.example/", "p1", "prd", "", "https://p.example//api/zevireru/projects/p1/docs/prd/_"},
      // Texts from outside stay inside their own segment.
      {"https://p.example", "p1", "tasks", "../../other/docs/x",
       "https://p.example/api/zevireru/projects/p1/docs/tasks/..%2F..%2Fother%2Fdocs%2Fx"},
      {"https://p.example", "p1", "tasks", "..", "https://p.example/api/zevireru/projects/p1/docs/tasks/%2E%2E"},
      {"https://p.example", "p1", ".", "a?b#c", "https://p.example/api/zevireru/projects/p1/docs/%2E/a%3Fb%23c"},
      {"https://p.example", "my proj", "notes", "é", "https://p.example/api/zevireru/projects/my%20proj/docs/notes/%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_doc_url(c.base, c.project, c.kind, c.id), c.want) << c.id;
}

}  // namespace
}  // namespace rez::project_store
