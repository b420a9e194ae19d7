// The workflow in a real folder and the secrets through a fake `gh` first
// on PATH that logs what it was asked.
#include "providers/deploy_cicd/deploy_cicd.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"

namespace rez::deploy_cicd {
namespace {

namespace fs = std::filesystem;

TEST(DeployCicd, BranchNames) {
  const std::pair<std::string, bool> cases[] = {
      {"main", true},      {"feature/a", true}, {"release-1.2", true}, {"rc-2", true},     {" main ", true},
      {"a*b", false},      {std::string(100, 'b'), true},               {std::string(101, 'b'), false},
      {"", false},         {"   ", false},     {"a..b", false},       {"a~1", false},     {"a^", false},
      {"a:b", false},      {"a\\b", false},    {"/a", false},         {"a/", false},      {"a b", false},
      {"main.lock", false}, {"main.locked", true}, {"feat/x-1.2", true}, {"main\nx", false},
      {"50%", false},      {"a#b", false},     {"a[b", false},        {"a?b", false},     {"a\x7f", false},
      {"a\u00a0b", false}, {"a\u3000b", false}, {"a\u0085b", false}, {"caf\u00e9", true},
  };
  for (const auto& [branch, ok] : cases) EXPECT_EQ(valid_branch(branch), ok) << "'" << branch << "'";
}

TEST(DeployCicd, TheWorkflowFile) {
  // The padding has to vanish: left in, it would put stray spaces into the list item of the YAML.
  const std::string text = workflow_text(" main ");
  EXPECT_TRUE(text.starts_with("name: Deploy to Cloudflare\non:\n  push:\n    branches:\n      - main\njobs:\n  deploy:\n"));
  EXPECT_TRUE(text.ends_with("          accountId: ${{ secrets.CLOUDFLARE_ACCOUNT_ID }}\n"));
  EXPECT_NE(text.find("        uses: actions/checkout@v4\n\n      - name: Setup Node.js\n"), std::string::npos);
  std::size_t blanks = 0;
  // The search moves on by one character, not two, so three line feeds in a row count twice and a
  // doubled blank line would break the expected 3.
  for (std::size_t i = text.find("\n\n"); i != std::string::npos; i = text.find("\n\n", i + 1)) ++blanks;
  EXPECT_EQ(blanks, 3u) << "one blank line between each two steps, none elsewhere";
  EXPECT_NE(workflow_text("").find("      - master\n"), std::string::npos);

  testing::TempDir dir;
  auto first = write_workflow(dir.path(), "main");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, dir / ".github/workflows/deploy.yml");
  // Writes over the file of the first call; the text read back must be the new workflow alone,
  // with nothing left of "main".
  auto second = write_workflow(dir.path(), "release");
  ASSERT_TRUE(second);
  EXPECT_EQ(testing::read_file(*second), workflow_text("release"));
  // A file where the folder should be.
  testing::write_file(dir / "blocked/.github", "not a folder");
  // `.github` is a plain file here, so creating the folders fails and the error carries the first
  // of the two prefixes.
  auto blocked = write_workflow(dir / "blocked", "main");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message.starts_with("create .github/workflows: ")) << blocked.error().message;
}

TEST(DeployCicd, SecretsThroughGh) {
  testing::TempDir dir;
  const fs::path bin = dir / "bin";
  const fs::path log = dir / "gh.log";
  // The fake writes each argument followed by '|', then its standard input, then a line feed. Its
  // third argument is the secret's name, and it exits 1 when that equals FAKE_GH_FAIL. The exit
  // comes after the logging, so a failed call is in the log too.
  testing::write_file(bin / "gh",
                      "#!/bin/sh\n"
                      "printf '%s|' \"$@\" >> \"$FAKE_GH_LOG\"\n"
                      "cat >> \"$FAKE_GH_LOG\"\n"
                      "printf '\\n' >> \"$FAKE_GH_LOG\"\n"
                      "[ \"$3\" = \"$FAKE_GH_FAIL\" ] && exit 1\n"
                      "exit 0\n");
  fs::permissions(bin / "gh", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  // The old PATH stays behind the fake's folder because the script itself needs `cat`.
  testing::ScopedEnv path("PATH", bin.string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
  testing::ScopedEnv log_env("FAKE_GH_LOG", log.string());
  const cloudflare::Credentials creds{"tok-1", "acct-2"};

  EXPECT_FALSE(set_repo_secrets("o/r", std::nullopt));
  EXPECT_FALSE(fs::exists(log)) << "no credentials: gh is not run";

  {
    // "none" equals neither secret's name, so both calls exit 0.
    testing::ScopedEnv fail("FAKE_GH_FAIL", "none");
    EXPECT_TRUE(set_repo_secrets("o/r", creds));
  }
  EXPECT_EQ(testing::read_file(log),
            "secret|set|CLOUDFLARE_API_TOKEN|--repo|o/r|tok-1\nsecret|set|CLOUDFLARE_ACCOUNT_ID|--repo|o/r|acct-2\n");
  fs::remove(log);
  {
    testing::ScopedEnv fail("FAKE_GH_FAIL", "CLOUDFLARE_ACCOUNT_ID");
    EXPECT_FALSE(set_repo_secrets("o/r", creds)) << "the second secret failed";
  }
  // Both lines are there although the answer was false: the first secret had been stored before
  // the second failed.
  EXPECT_EQ(testing::read_file(log),
            "secret|set|CLOUDFLARE_API_TOKEN|--repo|o/r|tok-1\nsecret|set|CLOUDFLARE_ACCOUNT_ID|--repo|o/r|acct-2\n");
  // The service's own credentials: here from the environment.
  fs::remove(log);
  {
    testing::ScopedEnv fail("FAKE_GH_FAIL", "none");
    testing::ScopedEnv keychain("REZ_KEYCHAIN", "memory");
    testing::ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
    testing::ScopedEnv token("CLOUDFLARE_API_TOKEN", "env-tok");
    // With the token set and the account id unset the credentials are incomplete, which must count
    // as having none: not even the token is sent.
    testing::ScopedEnv account("CLOUDFLARE_ACCOUNT_ID", std::nullopt);
    EXPECT_FALSE(set_repo_secrets("o/r")) << "no account id: nothing runs";
    EXPECT_FALSE(fs::exists(log));
    testing::ScopedEnv with_account("CLOUDFLARE_ACCOUNT_ID", "env-acct");
    EXPECT_TRUE(set_repo_secrets("o/r"));
  }
  EXPECT_EQ(testing::read_file(log),
            "secret|set|CLOUDFLARE_API_TOKEN|--repo|o/r|env-tok\nsecret|set|CLOUDFLARE_ACCOUNT_ID|--repo|o/r|env-acct\n");
  // This folder was never created, so `gh` cannot be found; the failed start has to come back as
  // false, like a failed run.
  testing::ScopedEnv no_gh("PATH", (dir / "empty").string());
  EXPECT_FALSE(set_repo_secrets("o/r", creds)) << "no gh on PATH";
}

}  // namespace
}  // namespace rez::deploy_cicd
