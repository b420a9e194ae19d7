// The service host's path check, git diff and Razud run against real
// programs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/testing/testing.hpp"
#include "base/env/env.hpp"
#include "kg/traverse_host/host.hpp"
#include "proc/launch/spawn.hpp"
#include "zid/traverse/test_graph.hpp"

namespace {

using namespace rez;
namespace fs = std::filesystem;

// Accepted values must come back unchanged, refused ones with the exact message. --output=/tmp/x
// also holds slashes but gets the flag message, because the dash is checked before the segments.
TEST(TraverseHost, RepositoryPathsAreCheckedBeforeUse) {
  struct Case {
    const char* value;
    const char* error;  // empty: accepted as it is
  } cases[] = {
      {"src/a.rs", ""},
      {"a/..b/c", ""},
      {"", "that value is empty"},
      {"-x", "'-x' looks like a flag, not a value \u2014 refused"},
      {"--output=/tmp/x", "'--output=/tmp/x' looks like a flag, not a value \u2014 refused"},
      {"../x", "'../x' is not a path inside the repository"},
      {"src/../../x", "'src/../../x' is not a path inside the repository"},
      {"/etc/passwd", "'/etc/passwd' is not a path inside the repository"},
      {"C:\\x", "'C:\\x' is not a path inside the repository"},
  };
  for (const auto& c : cases) {
    auto got = traverse_host::check_repo_path(c.value);
    // An empty expected error marks a value that must pass.
    if (*c.error == 0) {
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(*got, c.value);
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().message, c.error) << c.value;
    }
  }
}

// The identity is given on the command line, so commit does not depend on the machine's git
// settings.
void host_git(const fs::path& repo, std::vector<std::string> args) {
  std::vector<std::string> all{"-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@t"};
  all.insert(all.end(), args.begin(), args.end());
  ASSERT_TRUE(launch::run(launch::Command("git", all)));
}

// Takes one repository through its states in order: no commit yet, one commit, then an edit that
// is not committed. Each diff depends on the step just before it.
TEST(TraverseHost, DiffAgainstHeadABaseAndARepositoryWithoutCommits) {
  rez::testing::TempDir dir;
  const fs::path repo = dir / "r";
  fs::create_directories(repo);
  host_git(repo, {"init", "-q"});
  rez::testing::write_file(repo / "a.txt", "one\n");
  traverse_host::ServiceHost host(dir.path());
  // Staging gives the index an entry to compare with; the diff itself may be empty, since only its
  // success is checked.
  host_git(repo, {"add", "a.txt"});
  auto unborn = host.git_diff(repo, std::nullopt);  // no HEAD yet: the tree against the index
  ASSERT_TRUE(unborn) << unborn.error().message;
  host_git(repo, {"commit", "-qm", "one"});
  rez::testing::write_file(repo / "a.txt", "one\ntwo\n");
  auto head = host.git_diff(repo, std::nullopt);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_NE(head->find("+++ b/a.txt"), std::string::npos);
  EXPECT_NE(head->find("@@ -1,0 +2 @@"), std::string::npos) << *head;
  // Naming HEAD as the base must give the same text as leaving the base out.
  auto based = host.git_diff(repo, std::string("HEAD"));
  ASSERT_TRUE(based);
  EXPECT_EQ(*based, *head);
  auto flag = host.git_diff(repo, std::string("--output=/tmp/x"));
  ASSERT_FALSE(flag);
  EXPECT_EQ(flag.error().message, "'--output=/tmp/x' looks like a flag, not a value \u2014 refused");
  // A base that git cannot resolve is an error; the fallback to the index applies only when no
  // base was given.
  auto unknown = host.git_diff(repo, std::string("no-such-ref"));
  EXPECT_FALSE(unknown);
}

// Opening creates the kg folder, but only inside a project folder that already exists. Otherwise a
// late request could bring a deleted project's folder back.
TEST(TraverseHost, AGraphIsNeverOpenedForAProjectWhoseFolderIsGone) {
  rez::testing::TempDir dir;
  traverse_host::ServiceHost host(dir.path());
  auto gone = host.open_graph("p1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "no such project: p1");
  EXPECT_FALSE(fs::exists(dir / "p1"));  // nothing made again
  fs::create_directories(dir / "p1");
  auto open = host.open_graph("p1");
  ASSERT_TRUE(open) << open.error().message;
  EXPECT_EQ(open->graph->counts().first, 0u);
  EXPECT_TRUE(fs::is_directory(dir / "p1/kg"));
}

// Callers through the service's host: the second question reuses the
// project's graph; a write to the project's store is seen by the next one,
// by id and by name alike.
TEST(TraverseHost, CallersSeeAWriteToTheProjectsStore) {
  namespace tg = traverse_test;
  rez::testing::TempDir dir;
  tg::fill_store(dir / "c1/kg", {tg::sym("src/a.ts", "run", 1, 2), tg::sym("src/a.ts", "main", 4, 8)},
                 {tg::edge("symbol:src/a.ts#main", "calls", "symbol:src/a.ts#run")});
  traverse_host::ServiceHost host(dir.path());
  // Asks the same question through either field of the request, since a lookup by name and one by
  // id must both notice a write.
  auto callers_of_run = [&](bool by_name) {
    traverse::CallersRequest r;
    if (by_name) r.symbol = "run";
    else r.id = "symbol:src/a.ts#run";
    auto got = traverse::callers("c1", host, r);
    EXPECT_TRUE(got) << (got ? "" : got.error().message);
    std::vector<std::string> ids;
    if (got)
      for (const auto& m : got->matches)
        for (const auto& h : m.hits) ids.push_back(h.node->id);
    return ids;
  };
  const std::vector<std::string> before{"symbol:src/a.ts#main"};
  EXPECT_EQ(callers_of_run(false), before);
  auto a = host.open_graph("c1");
  auto b = host.open_graph("c1");
  ASSERT_TRUE(a && b);
  // The same pointer means the second open reused the graph in memory instead of building it
  // again.
  EXPECT_EQ(a->graph.get(), b->graph.get());
  EXPECT_EQ(callers_of_run(true), before);

  model::Batch write;
  write.nodes.push_back(*json::read<model::Node>(tg::sym("src/b.ts", "boot", 1, 3)));
  write.edges.push_back(*json::read<model::Edge>(tg::edge("symbol:src/b.ts#boot", "calls", "symbol:src/a.ts#run")));
  // The write goes through the store handed out with the graph, the one the project's cache
  // shares, so the next question has to see boot as a second caller.
  ASSERT_TRUE(a->store->apply(write));
  const std::vector<std::string> after{"symbol:src/a.ts#main", "symbol:src/b.ts#boot"};
  for (bool by_name : {false, true}) EXPECT_EQ(callers_of_run(by_name), after) << (by_name ? "by name" : "by id");
  auto c = host.open_graph("c1");
  ASSERT_TRUE(c);
  // a still holds the first graph, so its address cannot have been used again and a different
  // pointer does mean a new graph.
  EXPECT_NE(c->graph.get(), a->graph.get());
  EXPECT_EQ(a->graph->counts().first, 2u);  // the earlier holder keeps its graph
}

TEST(TraverseHost, RazudAnswersOnlyAtItsPinWithItsWiringFile) {
  rez::testing::TempDir dir;
  const fs::path bin = dir / "bin";
  const fs::path repo = dir / "repo";
  fs::create_directories(bin);
  fs::create_directories(repo);
  // The --version branch leaves before the log lines, so argv holds only real runs: first the
  // arguments, then the token, or none if the variable is unset or empty.
  rez::testing::write_file(bin / "razud",
                      "#!/bin/sh\n"
                      "if [ \"$1\" = --version ]; then cat \"" + (dir / "version").string() + "\"; exit 0; fi\n"
                      "echo \"$@\" >> \"" + (dir / "argv").string() + "\"\n"
                      "echo \"${REZ_API_TOKEN:-none}\" >> \"" + (dir / "argv").string() + "\"\n"
                      "echo '{\"file\":\"x\",\"entries\":[]}'\n");
  fs::permissions(bin / "razud", fs::perms::owner_all);
  std::string path = bin.string() + ":" + env::raw("PATH").value_or("/usr/bin:/bin");
  rez::env::set_process("PATH", path.c_str());
  // Set in the test's own environment, so that the fake would print it if run_razud let it
  // through.
  rez::env::set_process("REZ_API_TOKEN", "secret-token");
  traverse_host::ServiceHost host(dir.path());
  // Each refusal breaks one condition only: here the version is right and the wiring file is
  // missing, next the file exists and the version is 0.15.0.
  rez::testing::write_file(dir / "version", "0.16.0\n");
  EXPECT_FALSE(host.run_razud("p1", repo, {"skeleton", "a.ts"}, 20));  // no wiring file
  rez::testing::write_file(repo / "razud/.graph/wiring.json", "{}");
  rez::testing::write_file(dir / "version", "0.15.0\n");
  EXPECT_FALSE(host.run_razud("p1", repo, {"skeleton", "a.ts"}, 20));  // off its pin
  rez::testing::write_file(dir / "version", "0.16.0\n");
  // Both conditions hold now. The line end that cat prints after 0.16.0 must not spoil the
  // comparison with the pin.
  auto got = host.run_razud("p1", repo, {"skeleton", "a.ts"}, 20);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is_object());
  std::ifstream argv(dir / "argv");
  std::string line, token;
  std::getline(argv, line);
  std::getline(argv, token);
  // run_razud puts its two flags after the caller's arguments.
  EXPECT_EQ(line, "skeleton a.ts --json --no-refresh");
  EXPECT_EQ(token, "none");
  rez::env::unset_process("REZ_API_TOKEN");
}

}  // namespace
