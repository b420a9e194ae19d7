// The TanStack runner's route on the real program, against a fake npx first
// on PATH that logs its arguments and working folder: the refusals before
// anything runs, and a run in the project's repository whose failing exit
// is still a 200 answer with the tool's output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/json/write.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
namespace kf = kivd_fixture;

TEST(TanstackCliOverHttp, RefusalsAndARunInTheRepository) {
  testing::TempDir fake;
  const fs::path log = fake.path() / "npx.log";
  // The script logs its folder and arguments on one line, writes a different word to each output
  // stream and exits with 2, so each part of the answer can be traced to its source.
  testing::write_file(fake.path() / "npx", "#!/bin/bash\necho \"$PWD $*\" >> '" + log.string() +
                                               "'\necho listed\necho warned >&2\nexit 2\n");
  // The file needs its execute bit to be run as a command found on PATH.
  fs::permissions(fake.path() / "npx", fs::perms::owner_all);
  // The fake's folder stands before the inherited PATH, so npx is found there first while other
  // programs can still be found.
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"PATH", fake.path().string() + ":" + std::string(std::getenv("PATH"))}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"app","title":"App"})").status, 200u);
  // Made without a repository to reach the last refusal; "app" leaves the choice out and gets one,
  // as the .git check at the end shows.
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"bare","title":"Bare","repo":false})").status, 200u);

  struct Refusal {
    const char* project;
    const char* body;
    unsigned status;
    // Null where only the status is compared, as for the unknown project.
    const char* error;
  };
  const Refusal refusals[] = {
      {"app", R"({"subcommand":"add"})", 400, "'add' is not proxied — only create|search-docs run through this tool"},
      {"app", R"({"subcommand":"search-docs"})", 400, "search-docs needs `query`"},
      {"app", R"({"subcommand":"search-docs","query":"  "})", 400, "value must not be empty"},
      {"app", R"({"subcommand":"create","template":"--evil"})", 400, "'--evil' looks like a flag, not a value — refused"},
      {"nobody", R"({"subcommand":"create"})", 404, nullptr},
      {"bare", R"({"subcommand":"create"})", 400,
       "This project has no repository path yet. Set one in the Git tab so the app knows where its code lives."},
  };
  for (const auto& r : refusals) {
    auto a = s.call("POST", std::string("/api/projects/") + r.project + "/tanstack-cli", r.body);
    EXPECT_EQ(a.status, r.status) << r.body << " " << a.body;
    if (r.error) EXPECT_EQ(kf::str(a.json(), "error"), r.error) << r.body;
  }
  // The fake logs whenever it runs, so a missing log proves that no refused request started it.
  // This has to come before the run below, which creates the file.
  EXPECT_FALSE(fs::exists(log)) << testing::read_file(log);

  // In the argument list " loaders " loses its spaces and the limit of 0 is raised to 1. Exit code
  // 2 shows up as "ok" false.
  auto ran = s.call("POST", "/api/projects/app/tanstack-cli",
                    R"({"subcommand":"search-docs","query":" loaders ","library":"router","limit":0})");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  EXPECT_EQ(ran.body,
            R"({"ok":false,"exitCode":2,"stdout":"listed\n","stderr":"warned\n","timedOut":false,)"
            R"("argv":["npx","-y","@tanstack/cli","search-docs","loaders","--library","router","--limit","1","--json"]})");
  const std::string logged = testing::read_file(log);
  // The folder is not known beforehand, so it is cut from the log up to the first space, which
  // works as long as its path has none.
  const std::string folder = logged.substr(0, logged.find(' '));
  EXPECT_EQ(logged, folder + " -y @tanstack/cli search-docs loaders --library router --limit 1 --json\n");
  EXPECT_TRUE(fs::exists(fs::path(folder) / ".git")) << folder;
}

}  // namespace
}  // namespace rez
