#include "repo/resolve/repo_report.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::resolve {
namespace {

TEST(RepoReport, StatesOfRepositoryAndWorkingFolder) {
  testing::TempDir t;
  testing::write_file(t / "repo/.git/HEAD", "ref: refs/heads/main\n");
  testing::write_file(t / "plain/readme", "x");
  const std::string repo = (t / "repo").string(), plain = (t / "plain").string(), gone = (t / "gone").string();
  using O = std::optional<std::string>;
  struct Case {
    O repo, wd;
    std::string want;
  } cases[] = {
      {repo, std::nullopt, R"({"state":"ok","path":")" + repo + "\"}"},
      {"  " + repo + " ", gone, R"({"state":"ok","path":")" + repo + "\"}"},
      {plain, repo, R"({"state":"plain","path":")" + plain + "\"}"},
      {gone, repo, R"({"state":"missing","path":")" + gone + "\"}"},
      {"   ", repo, R"({"state":"unset"})"},
      {std::nullopt, plain, R"({"state":"plain","path":")" + plain + "\"}"},
      {std::nullopt, gone, R"({"state":"missing","path":")" + gone + "\"}"},
      {std::nullopt, std::nullopt, R"({"state":"unset"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(repo_report(c.repo, c.wd)), c.want);
}

}  // namespace
}  // namespace rez::resolve
